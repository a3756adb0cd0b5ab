// Pins on the control path: create with a connect request and its checks, data intersection,
// the state walk, property requests on a pin, object-bag edits of a pin's descriptor, and
// closing pins and filters.
#include "ks_pin_driver.h"

namespace kstest {
namespace {

using Events = std::vector<std::string>;
using harness::ks::PinHandle;

TEST_F(PinTest, CreateSetsTheFormatThenCreatesAndCloseFreesThePin) {
  KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat();
  // Opens the capture pin with VideoFormat() as the connection format.
  PinHandle handle = OpenPin();
  PKSPIN pin = harness::ks::PinOf(handle);
  ASSERT_NE(pin, nullptr);
  // Points into kPins itself, because this pin's create does not edit its descriptor.
  EXPECT_EQ(pin->Descriptor, &kPins[kCapturePin]);
  EXPECT_EQ(pin->Id, kCapturePin);
  EXPECT_EQ(pin->DataFlow, KSPIN_DATAFLOW_OUT);
  EXPECT_EQ(pin->Communication, KSPIN_COMMUNICATION_BOTH);
  EXPECT_EQ(pin->DeviceState, KSSTATE_STOP);
  EXPECT_EQ(std::memcmp(pin->ConnectionFormat, &format, sizeof(format)), 0);
  EXPECT_EQ(KsGetDevice(pin), device());
  EXPECT_EQ(harness::ks::ObjectBagCount(pin->Bag), 2u);  // the format and the driver's context

  EXPECT_EQ(Close(handle), STATUS_SUCCESS);
  // The format is set before Create, "(new)" marking the format given at creation, and Close comes
  // before the context is freed.
  EXPECT_EQ(PinJournal(), (Events{"SetDataFormat 0 (new)", "Create 0", "Close 0", "free pin context"}));
}

// A connect request with one fault each.
struct BadConnect {
  const char* name;
  void (*spoil)(std::vector<uint8_t>&);
  NTSTATUS status;
};
// ConnectBytes lays out KSPIN_CONNECT first with the data format right after it, which these two
// helpers rely on.
KSPIN_CONNECT* ConnectOf(std::vector<uint8_t>& bytes) { return reinterpret_cast<KSPIN_CONNECT*>(bytes.data()); }
KSDATAFORMAT* FormatOf(std::vector<uint8_t>& bytes) {
  return reinterpret_cast<KSDATAFORMAT*>(bytes.data() + sizeof(KSPIN_CONNECT));
}
// PinId 2 is one past the two pins; a non-null PinToHandle asks to connect to another pin;
// FormatCut leaves FormatSize one byte more than is sent; FormatSizeTooSmall is below the
// KSDATAFORMAT header; the last two formats are valid but match no range.
const BadConnect kBadConnects[] = {
    {"PinPastThePins", [](std::vector<uint8_t>& b) { ConnectOf(b)->PinId = 2; }, STATUS_INVALID_PARAMETER},
    {"ToAnotherPin", [](std::vector<uint8_t>& b) { ConnectOf(b)->PinToHandle = &b; }, STATUS_INVALID_PARAMETER},
    {"NoFormat", [](std::vector<uint8_t>& b) { b.resize(sizeof(KSPIN_CONNECT)); }, STATUS_INVALID_PARAMETER},
    {"FormatCut", [](std::vector<uint8_t>& b) { b.resize(b.size() - 1); }, STATUS_INVALID_PARAMETER},
    {"FormatSizeTooSmall", [](std::vector<uint8_t>& b) { FormatOf(b)->FormatSize = sizeof(KSDATAFORMAT) - 1; },
     STATUS_INVALID_PARAMETER},
    {"OtherSubformat", [](std::vector<uint8_t>& b) { FormatOf(b)->SubFormat = MEDIASUBTYPE_MJPG; }, STATUS_NO_MATCH},
    {"OtherSpecifier", [](std::vector<uint8_t>& b) { FormatOf(b)->Specifier = KSDATAFORMAT_SPECIFIER_NONE; },
     STATUS_NO_MATCH},
};

TEST_F(PinTest, BadConnectRequestsAreRefusedBeforeTheMinidriverHearsOfThem) {
  KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat();
  for (const BadConnect& bad : kBadConnects) {
    // Rebuilt on every pass, because spoil changes the bytes in place.
    std::vector<uint8_t> bytes = harness::ks::ConnectBytes(kCapturePin, &format.DataFormat, sizeof(format));
    bad.spoil(bytes);
    PinHandle pin = nullptr;
    EXPECT_EQ(harness::ks::CreatePinFromBytes(filter_, bytes, &pin), bad.status) << bad.name;
  }
  // An empty journal shows every refusal came before SetDataFormat reached the minidriver.
  EXPECT_TRUE(PinJournal().empty());
}

TEST_F(PinTest, RefusedFormatOrCreateFreesThePin) {
  for (const char* refusal : {"SetDataFormat 0 (new)", "Create 0"}) {
    pin_journal.clear();
    // Replaces the whole map, so only one step is refused on each pass.
    results = {{refusal, STATUS_NO_MATCH}};
    PinHandle pin = nullptr;
    EXPECT_EQ(Open(kCapturePin, &pin), STATUS_NO_MATCH) << refusal;
    EXPECT_EQ(CountNotes("Close 0"), 0u);
  }
  // Each pass clears the journal, so this is the second pass only: the format is accepted, Create
  // is refused, and the context is freed without Close.
  EXPECT_EQ(PinJournal(), (Events{"SetDataFormat 0 (new)", "Create 0", "free pin context"}));
}

TEST_F(PinTest, InstancesPossibleLimitsOpenPinsOfAType) {
  PinHandle first = OpenPin(kCapturePin);
  PinHandle again = nullptr;
  // A second capture pin is refused while the first is open.
  EXPECT_EQ(Open(kCapturePin, &again), STATUS_INSUFFICIENT_RESOURCES);
  OpenPin(kAskedPin);  // another type has its own count
  EXPECT_EQ(Close(first), STATUS_SUCCESS);
  EXPECT_EQ(Open(kCapturePin, &again), STATUS_SUCCESS);
}

TEST_F(PinTest, CreateWithoutPoolLeavesNothing) {
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  // Fails the 1st, 2nd and later allocations in turn until the open succeeds; each failing pass
  // must leave nothing behind for TearDown's check, and the cap of 20 ends a loop that never
  // succeeds.
  for (uint64_t nth = 1; status == STATUS_INSUFFICIENT_RESOURCES; ++nth) {
    ASSERT_LT(nth, 20u);
    harness::nt::FailNthAllocation(nth);
    PinHandle pin = nullptr;
    status = Open(kCapturePin, &pin);
    // Cleared after each pass, so a fault the open never reached cannot spill into the next pass.
    harness::nt::ClearPoolFaults();
  }
  EXPECT_EQ(status, STATUS_SUCCESS);
}

// --- Data intersection ------------------------------------------------------------------------------
class IntersectionTest : public PinTest {
 protected:
  // Builds a KSP_PIN followed by the range list; a data_size of 0 passes a null buffer, which asks
  // only for the size.
  harness::ks::PropertyResult Ask(ULONG pin_id, std::vector<const KSDATARANGE*> ranges, ULONG data_size) {
    property_ = harness::ks::IntersectionProperty(pin_id, ranges);
    answer_.assign(data_size, 0);
    return harness::ks::Property(filter_, property_.data(), static_cast<ULONG>(property_.size()),
                                 data_size ? answer_.data() : nullptr, data_size);
  }
  std::vector<uint8_t> property_;
  std::vector<uint8_t> answer_;
};

TEST_F(IntersectionTest, TheFirstMatchingRangeGivesTheFormat) {
  KS_DATARANGE_VIDEO other_type = VideoRange(kWidth, kHeight, MEDIASUBTYPE_MJPG);
  KS_DATARANGE_VIDEO other_size = VideoRange(kWidth * 2, kHeight * 2);
  KS_DATARANGE_VIDEO wanted = VideoRange(kWidth, kHeight);
  const KSDATARANGE* ranges[] = {&other_type.DataRange, &other_size.DataRange, &wanted.DataRange};
  std::vector<uint8_t> format;
  // Intersect queries the size and then fetches the format, so the handler is called twice per
  // range it reaches.
  EXPECT_EQ(harness::ks::Intersect(filter_, kCapturePin, ranges, &format), STATUS_SUCCESS);
  ASSERT_EQ(format.size(), sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  KS_DATAFORMAT_VIDEOINFOHEADER expected = VideoFormat();
  EXPECT_EQ(std::memcmp(format.data(), &expected, sizeof(expected)), 0);
  // Size query and answer: the other type never reaches the handler, the other size does.
  EXPECT_EQ(PinJournal(), (Events{"Intersect 0", "Intersect 0", "Intersect 0", "Intersect 0"}));
}

struct IntersectionCase {
  const char* name;
  ULONG pin_id;
  LONG width;
  ULONG data_size;
  NTSTATUS status;
  ULONG bytes;
};
constexpr ULONG kFormatBytes = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
// SizeQuery gets STATUS_BUFFER_OVERFLOW with the size needed; ShortBuffer, one byte short, gets
// nothing; Whole, with 8 spare bytes, reports exactly the format size; a width 2 larger matches no
// range; pin 2 is past the pins.
const IntersectionCase kIntersectionCases[] = {
    {"SizeQuery", kCapturePin, kWidth, 0, STATUS_BUFFER_OVERFLOW, kFormatBytes},
    {"ShortBuffer", kCapturePin, kWidth, kFormatBytes - 1, STATUS_BUFFER_TOO_SMALL, 0},
    {"Whole", kAskedPin, kWidth, kFormatBytes + 8, STATUS_SUCCESS, kFormatBytes},
    {"NoMatch", kCapturePin, kWidth + 2, kFormatBytes, STATUS_NO_MATCH, 0},
    {"PinPastThePins", 2, kWidth, kFormatBytes, STATUS_INVALID_PARAMETER, 0},
};

TEST_F(IntersectionTest, AnswersBySizeMatchAndPin) {
  for (const IntersectionCase& c : kIntersectionCases) {
    KS_DATARANGE_VIDEO range = VideoRange(c.width, kHeight);
    harness::ks::PropertyResult result = Ask(c.pin_id, {&range.DataRange}, c.data_size);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.bytes, c.bytes) << c.name;
  }
}

// The KSMULTIPLE_ITEM header follows the KSP_PIN, and the first range follows that header.
KSMULTIPLE_ITEM* ListOf(std::vector<uint8_t>& property) {
  return reinterpret_cast<KSMULTIPLE_ITEM*>(property.data() + sizeof(KSP_PIN));
}
KSDATARANGE* FirstRangeOf(std::vector<uint8_t>& property) { return reinterpret_cast<KSDATARANGE*>(ListOf(property) + 1); }

struct BadList {
  const char* name;
  void (*spoil)(std::vector<uint8_t>&);
};
// Each row breaks one size rule: Size past the property's bytes, Size 4 below the header, a Count
// of 2 with one range, a FormatSize of 8 below KSDATARANGE, or a range running past the list.
const BadList kBadLists[] = {
    {"SizePastTheRecord", [](std::vector<uint8_t>& p) { ListOf(p)->Size += 8; }},
    {"SizeBelowItsHeader", [](std::vector<uint8_t>& p) { ListOf(p)->Size = 4; }},
    {"MoreRangesThanBytes", [](std::vector<uint8_t>& p) { ListOf(p)->Count = 2; }},
    {"RangeBelowItsHeader", [](std::vector<uint8_t>& p) { FirstRangeOf(p)->FormatSize = 8; }},
    {"RangePastTheList", [](std::vector<uint8_t>& p) { FirstRangeOf(p)->FormatSize += 8; }},
};

TEST_F(IntersectionTest, RangeListsThatDoNotFitAreRefused) {
  // An MJPG range never reaches the handler, so an intact list would simply walk past it; any
  // STATUS_INVALID_PARAMETER comes from the spoiled sizes.
  KS_DATARANGE_VIDEO range = VideoRange(kWidth, kHeight, MEDIASUBTYPE_MJPG);  // no handler call: walks on
  for (const BadList& bad : kBadLists) {
    std::vector<uint8_t> property =
        harness::ks::IntersectionProperty(kCapturePin, std::vector<const KSDATARANGE*>{&range.DataRange});
    bad.spoil(property);
    uint8_t data[kFormatBytes];
    EXPECT_EQ(harness::ks::Property(filter_, property.data(), static_cast<ULONG>(property.size()), data, sizeof(data))
                  .status,
              STATUS_INVALID_PARAMETER)
        << bad.name;
  }
}

// --- States -------------------------------------------------------------------------------------------
TEST_F(PinTest, StatesAreWalkedOneStepAtATime) {
  PinHandle pin = OpenPin();
  pin_journal.clear();
  // STOP to RUN takes three steps through ACQUIRE and PAUSE, each a SetDeviceState call; setting
  // the state the pin is already in calls nothing, giving eight entries in all.
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  KSSTATE state = KSSTATE_STOP;
  EXPECT_EQ(harness::ks::GetPinState(pin, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_RUN);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);  // no step at all
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(PinJournal(), (Events{"SetDeviceState ACQUIRE from STOP", "SetDeviceState PAUSE from ACQUIRE",
                                  "SetDeviceState RUN from PAUSE", "SetDeviceState PAUSE from RUN",
                                  "SetDeviceState ACQUIRE from PAUSE", "SetDeviceState PAUSE from ACQUIRE",
                                  "SetDeviceState ACQUIRE from PAUSE", "SetDeviceState STOP from ACQUIRE"}));
  // ClientState follows the last state asked for.
  EXPECT_EQ(harness::ks::PinOf(pin)->ClientState, KSSTATE_STOP);
}

TEST_F(PinTest, AFailingStepEndsTheWalkWhereItStands) {
  PinHandle pin = OpenPin();
  PKSPIN ks = harness::ks::PinOf(pin);
  pin_journal.clear();
  // The second step of the walk fails, so the pin stays in ACQUIRE and the error is returned; the
  // next RUN tries that step again from ACQUIRE.
  results["SetDeviceState PAUSE from ACQUIRE"] = STATUS_SHARING_VIOLATION;
  EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(ks->DeviceState, KSSTATE_ACQUIRE);
  results.clear();
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // Going down from RUN, PAUSE succeeds and ACQUIRE fails, so the pin stays in PAUSE.
  results["SetDeviceState ACQUIRE from PAUSE"] = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ks->DeviceState, KSSTATE_PAUSE);
  EXPECT_EQ(PinJournal(), (Events{"SetDeviceState ACQUIRE from STOP", "SetDeviceState PAUSE from ACQUIRE",
                                  "SetDeviceState PAUSE from ACQUIRE", "SetDeviceState RUN from PAUSE",
                                  "SetDeviceState PAUSE from RUN", "SetDeviceState ACQUIRE from PAUSE"}));
  // One past KSSTATE_RUN is not a state and is refused.
  ULONG bad = KSSTATE_RUN + 1;
  EXPECT_EQ(harness::ks::SetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, 0, {},
                                     harness::ks::DataBytes(bad))
                .status,
            STATUS_INVALID_PARAMETER);
}

TEST_F(PinTest, CloseWalksARunningPinDownWhateverTheStepsAnswer) {
  PinHandle pin = OpenPin();
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  pin_journal.clear();
  // Close keeps walking despite this failure, returns success, then calls Close and frees the
  // context.
  results["SetDeviceState PAUSE from RUN"] = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(Close(pin), STATUS_SUCCESS);
  EXPECT_EQ(PinJournal(), (Events{"SetDeviceState PAUSE from RUN", "SetDeviceState ACQUIRE from PAUSE",
                                  "SetDeviceState STOP from ACQUIRE", "Close 0", "free pin context"}));
}

TEST_F(PinTest, AFormatChangeIsTheMinidriversToRefuse) {
  PinHandle pin = OpenPin();
  PKSPIN ks = harness::ks::PinOf(pin);
  pin_journal.clear();
  // Sends only the first `size` bytes of a copy, so a test can send a format cut short.
  auto set = [pin](KS_DATAFORMAT_VIDEOINFOHEADER format, ULONG size) {
    return harness::ks::SetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, 0, {},
                                    std::span<uint8_t>(reinterpret_cast<uint8_t*>(&format), size))
        .status;
  };
  KS_DATAFORMAT_VIDEOINFOHEADER smaller = VideoFormat(kWidth / 2, kHeight / 2);
  // The smaller format is accepted and replaces ConnectionFormat.
  EXPECT_EQ(set(smaller, sizeof(smaller)), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(ks->ConnectionFormat, &smaller, sizeof(smaller)), 0);
  // The minidriver refuses this change, so the smaller format stays.
  results["SetDataFormat 0 (change)"] = STATUS_INVALID_DEVICE_STATE;
  EXPECT_EQ(set(VideoFormat(), sizeof(smaller)), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(std::memcmp(ks->ConnectionFormat, &smaller, sizeof(smaller)), 0);
  KS_DATAFORMAT_VIDEOINFOHEADER mjpg = VideoFormat();
  mjpg.DataFormat.SubFormat = MEDIASUBTYPE_MJPG;
  // A format matching no range and one a byte short are both refused before the minidriver is
  // called, which is why the journal has only two change entries.
  EXPECT_EQ(set(mjpg, sizeof(mjpg)), STATUS_NO_MATCH);
  EXPECT_EQ(set(smaller, sizeof(smaller) - 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PinJournal(), (Events{"SetDataFormat 0 (change)", "SetDataFormat 0 (change)"}));
  // Still two items after a replacement, so the old format left the bag when the new one came in.
  EXPECT_EQ(harness::ks::ObjectBagCount(ks->Bag), 2u);  // one format, and the driver's context
}

TEST_F(PinTest, AFilterClosedBeforeItsPinsClosesThemAndIsReported) {
  std::vector<std::string> reports;
  // Collects verifier messages; closing the filter while the pin is open closes the pin once and
  // makes one report.
  harness::nt::SetVerifierHandler([&](const std::string& message) { reports.push_back(message); });
  PinHandle pin = OpenPin();
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(harness::ks::CloseFilter(filter_), STATUS_SUCCESS);
  // Cleared because the handle is now closed.
  filter_ = nullptr;
  EXPECT_EQ(reports, (Events{"KS filter closed while pins are open"}));
  EXPECT_EQ(CountNotes("Close 0"), 1u);
  EXPECT_EQ(Close(pin), STATUS_SUCCESS);  // finds nothing left to close
  EXPECT_EQ(CountNotes("Close 0"), 1u);
  harness::nt::SetVerifierHandler(nullptr);
}

// --- Pin properties ------------------------------------------------------------------------------------
TEST_F(PinTest, PinRequestsReachThePinTableBesideTheClassItems) {
  PinHandle pin = OpenPin();
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped = {};
  EXPECT_EQ(harness::ks::GetProperty(pin, PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, 0, {},
                                     harness::ks::DataBytes(dropped))
                .status,
            STATUS_SUCCESS);
  // These values come from the pin's own property table: DropCount 3 and AverageFrameSize
  // kImageSize.
  EXPECT_EQ(dropped.DropCount, 3);
  EXPECT_EQ(dropped.AverageFrameSize, kImageSize);
  // One set, two owners: STATE is the class driver's, ALLOCATORFRAMING_EX the pin's.
  KSALLOCATOR_FRAMING_EX framing = {};
  EXPECT_EQ(harness::ks::GetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX, 0, {},
                                     harness::ks::DataBytes(framing))
                .status,
            STATUS_SUCCESS);
  // From kFraming, which allows 2 frames.
  EXPECT_EQ(framing.FramingItem[0].Frames, 2u);
  KSSTATE state = KSSTATE_RUN;
  EXPECT_EQ(harness::ks::GetPinState(pin, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_STOP);
  // A get of DATAFORMAT finds no handler, and the journal's last entry is still GetFraming, so it
  // never reached the pin's handlers.
  EXPECT_EQ(harness::ks::GetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, 0, {},
                                     harness::ks::DataBytes(framing))
                .status,
            STATUS_NOT_FOUND);
  EXPECT_EQ(PinJournal().back(), "GetFraming 0");
}

TEST_F(PinTest, PinAndFilterItemsStayWithTheirObjects) {
  PinHandle pin = OpenPin();
  KSSTATE state = KSSTATE_STOP;
  // Connection state is a pin item, so the filter has no handler for it; likewise the intersection
  // below is a filter item the pin does not handle.
  EXPECT_EQ(harness::ks::GetProperty(filter_, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, 0, {},
                                     harness::ks::DataBytes(state))
                .status,
            STATUS_NOT_FOUND);
  KS_DATARANGE_VIDEO range = VideoRange(kWidth, kHeight);
  std::vector<uint8_t> property =
      harness::ks::IntersectionProperty(kCapturePin, std::vector<const KSDATARANGE*>{&range.DataRange});
  uint8_t data[kFormatBytes];
  EXPECT_EQ(harness::ks::Property(pin, property.data(), static_cast<ULONG>(property.size()), data, sizeof(data)).status,
            STATUS_NOT_FOUND);
}

// --- Object-bag edits of a pin's descriptor ---------------------------------------------------------------
NTSTATUS EditingCreate(PKSPIN pin, PIRP irp) {
  // Copies the descriptor into the pin's bag before writing anything, so the const_cast writes go
  // into the pin's private copy, never into the shared kPins or kFraming tables.
  NTSTATUS status = PinCreate(pin, irp);
  if (!NT_SUCCESS(status)) return status;
  status = KsEdit(pin, &pin->Descriptor, 'tdEP');
  if (!NT_SUCCESS(status)) return status;
  auto* descriptor = const_cast<KSPIN_DESCRIPTOR_EX*>(pin->Descriptor);
  // Copies the framing the copied descriptor still points at, then sets Frames to 4 in that copy
  // alone.
  status = _KsEdit(pin->Bag, (PVOID*)(&descriptor->AllocatorFraming), sizeof(KSALLOCATOR_FRAMING_EX),
                   sizeof(KSALLOCATOR_FRAMING_EX), 'tdEP');
  if (NT_SUCCESS(status)) const_cast<KSALLOCATOR_FRAMING_EX*>(descriptor->AllocatorFraming)->FramingItem[0].Frames = 4;
  return status;
}
// Like the normal pin dispatch except for create.
const KSPIN_DISPATCH kEditingDispatch = {EditingCreate, PinClose,          PinProcess, nullptr, PinSetDataFormat,
                                         PinSetDeviceState, nullptr, nullptr, nullptr, nullptr};

TEST_F(PinTest, EditedDescriptorIsThePinsOwnAndGoesWithIt) {
  // Copies of kPins and kPinFilter, so changing the dispatch of pin 0 leaves the shared tables
  // alone.
  static KSPIN_DESCRIPTOR_EX pins[2] = {kPins[0], kPins[1]};
  pins[0].Dispatch = &kEditingDispatch;
  static KSFILTER_DESCRIPTOR descriptor = kPinFilter;
  descriptor.PinDescriptors = pins;
  // Registers the factory on the fixture's FDO under "EDIT", the name OpenFilter uses below.
  ASSERT_EQ(KsCreateFilterFactory(fdo(), &descriptor, const_cast<PWSTR>(u"EDIT"), nullptr, 0, nullptr, nullptr,
                                  nullptr),
            STATUS_SUCCESS);
  harness::ks::FilterHandle filter = nullptr;
  ASSERT_EQ(harness::ks::OpenFilter(pdo_, u"EDIT", &filter), STATUS_SUCCESS);
  KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat();
  PinHandle pin = nullptr;
  ASSERT_EQ(harness::ks::CreatePin(filter, kCapturePin, &format.DataFormat, sizeof(format), &pin), STATUS_SUCCESS);
  PKSPIN ks = harness::ks::PinOf(pin);
  // The pin's descriptor is the edited copy, and it keeps the dispatch it was copied with.
  EXPECT_NE(ks->Descriptor, &pins[0]);
  EXPECT_EQ(ks->Descriptor->Dispatch, &kEditingDispatch);
  EXPECT_EQ(harness::ks::ObjectBagCount(ks->Bag), 4u);  // format, context, descriptor, framing
  KSALLOCATOR_FRAMING_EX framing = {};
  EXPECT_EQ(harness::ks::GetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX, 0, {},
                                     harness::ks::DataBytes(framing))
                .status,
            STATUS_SUCCESS);
  // The pin reports its own 4 frames while kFraming still says 2.
  EXPECT_EQ(framing.FramingItem[0].Frames, 4u);
  EXPECT_EQ(kFraming.FramingItem[0].Frames, 2u);
  // The pin is closed before its filter.
  EXPECT_EQ(harness::ks::ClosePin(pin), STATUS_SUCCESS);
  EXPECT_EQ(harness::ks::CloseFilter(filter), STATUS_SUCCESS);
}

}  // namespace
}  // namespace kstest
