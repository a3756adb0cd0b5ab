// The filter's property sets: the camera-control and video-processing items a camera gets
// for the controls it declares, the video-control set, and the sizes and statuses every
// request meets before and inside the handlers.
#include <gtest/gtest.h>

#include <cstring>

#include "property_test_support.h"

namespace {

using namespace proptest;
namespace uvc = camera::uvc;

// Reads the item table the driver built in the device extension in its stored order, so an
// EXPECT_EQ against it checks the order of the items as well as which items are there.
std::vector<ULONG> ItemIds(PDEVICE_EXTENSION pDevExt, ULONG set) {
  std::vector<ULONG> ids;
  const KSPROPERTY_SET& s = pDevExt->m_PropertySets[set];
  for (ULONG i = 0; i < s.PropertiesCount; ++i) ids.push_back(s.PropertyItem[i].PropertyId);
  return ids;
}

// Starts from the default profile and replaces the selector lists of its first two units.
// privacy_through_xu writes 0 into chip capability byte 6 and false writes 1; the cases below show
// that value deciding whether camera-control item 8 appears when no privacy selector is declared.
camera::Profile WithUnits(std::vector<uint8_t> terminal, std::vector<uint8_t> processing, bool privacy_through_xu) {
  camera::Profile p = camera::DefaultProfile();
  p.descriptors.units[0].selectors = std::move(terminal);
  p.descriptors.units[1].selectors = std::move(processing);
  p.chip.capabilities[6] = privacy_through_xu ? 0 : 1;
  return p;
}

TEST_F(PropertyTest, TheItemListsHoldTheDeclaredControlsInSetOrder) {
  struct Case {
    const char* what;
    camera::Profile profile;
    std::vector<ULONG> camera_control;
    std::vector<ULONG> video_procamp;
  };
  const std::vector<uint8_t> all_terminal = {uvc::kCtAeMode,        uvc::kCtExposureAbsolute, uvc::kCtFocusAbsolute,
                                             uvc::kCtFocusAuto,     uvc::kCtIrisAbsolute,     uvc::kCtZoomAbsolute,
                                             uvc::kCtPanTiltAbsolute, uvc::kCtRollAbsolute,   uvc::kCtPrivacy};
  const std::vector<uint8_t> all_processing = {
      uvc::kPuBacklightCompensation, uvc::kPuBrightness, uvc::kPuContrast,  uvc::kPuGain,
      uvc::kPuPowerLineFrequency,    uvc::kPuHue,        uvc::kPuSaturation, uvc::kPuSharpness,
      uvc::kPuGamma,                 uvc::kPuWhiteBalanceTemperature,       uvc::kPuWhiteBalanceComponent};
  // Each expected list gives item ids in the order the set holds them. Nine terminal selectors
  // give eight camera-control items, and eleven processing selectors give ten procamp items. In
  // the pan-and-tilt case a single selector yields two items, 0 and 1. The empty case leaves both
  // sets with no items.
  const Case cases[] = {
      {"every control", WithUnits(all_terminal, all_processing, false),
       {4, 6, 5, 3, 0, 1, 2, 8}, {0, 1, 2, 3, 4, 5, 7, 8, 13, 9}},
      {"privacy through the unit, brightness only", WithUnits({}, {uvc::kPuBrightness}, true), {8}, {0}},
      {"pan and tilt only", WithUnits({uvc::kCtPanTiltAbsolute}, {uvc::kPuGain}, false), {0, 1}, {9}},
      {"none", WithUnits({}, {}, false), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts a camera with its own profile and opens a new filter on it, which is closed
    // again at the end of the iteration.
    ASSERT_NO_FATAL_FAILURE(Open(c.profile));
    PDEVICE_EXTENSION pDevExt = DevExt(*device);
    EXPECT_EQ(ItemIds(pDevExt, PROPERTY_SET_CAMERA_CONTROL), c.camera_control);
    EXPECT_EQ(ItemIds(pDevExt, PROPERTY_SET_VIDEO_PROCAMP), c.video_procamp);
    // An application meets exactly those items.
    for (ULONG id = 0; id <= 13; ++id) {
      // A 40-byte data buffer and a 40-byte property record, the standard control sizes. The check
      // only separates STATUS_NOT_FOUND from any other status, so a listed id passes whatever else
      // its answer is.
      Bytes data = Record(40);
      bool listed = std::find(c.video_procamp.begin(), c.video_procamp.end(), id) != c.video_procamp.end();
      NTSTATUS status = Get(PROPSETID_VIDCAP_VIDEOPROCAMP, id, data, Record(40)).status;
      EXPECT_EQ(status == STATUS_NOT_FOUND, !listed) << "id " << id;
    }
    // Closing here and clearing the handle keeps TearDown from closing this filter a second time.
    // The next case's Open fills the handle again.
    harness::ks::CloseFilter(filter);
    filter = nullptr;
  }
}

TEST_F(PropertyTest, AControlItemDescribesItsSteppedRangeAndDefault) {
  ASSERT_NO_FATAL_FAILURE(Open());
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  // Both the request and the data of a standard control must be at least 40 bytes, and the value
  // it serializes is 4 bytes.
  const KSPROPERTY_ITEM& item = pDevExt->m_PropertySets[PROPERTY_SET_VIDEO_PROCAMP].PropertyItem[0];
  EXPECT_EQ(item.MinProperty, 40u);
  EXPECT_EQ(item.MinData, 40u);
  EXPECT_EQ(item.SerializedSize, 4u);
  CONTROL_RANGE_RECORD* range = ControlRangeRecord(pDevExt, 0);
  ASSERT_NE(range, nullptr);
  Bytes support(200, 0);
  // The 200-byte buffer is larger than the full description, so the reply reports its whole length
  // rather than a truncated one.
  PropertyResult r = harness::ks::BasicSupport(filter, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, 0, {}, support);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // The full reply is laid out as follows: the description, a members header with its stepping
  // range, a second members header, and the default as a LONG. The stepping therefore sits right
  // after the first header, and the default is the last four bytes, read at full - 4.
  const size_t full = sizeof(KSPROPERTY_DESCRIPTION) + 2 * sizeof(KSPROPERTY_MEMBERSHEADER) +
                      sizeof(KSPROPERTY_STEPPING_LONG) + sizeof(LONG);
  ASSERT_EQ(r.bytes, full);
  KSPROPERTY_DESCRIPTION d;
  std::memcpy(&d, support.data(), sizeof(d));
  EXPECT_EQ(d.AccessFlags, ULONG{KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET});
  EXPECT_TRUE(IsEqualGUID(d.PropTypeSet.Set, KSPROPTYPESETID_General));
  EXPECT_EQ(d.PropTypeSet.Id, ULONG{VT_I4});
  KSPROPERTY_STEPPING_LONG stepping;
  std::memcpy(&stepping, support.data() + sizeof(d) + sizeof(KSPROPERTY_MEMBERSHEADER), sizeof(stepping));
  // The reported bounds are held against the driver's stored range record for control 0 rather
  // than constants, so the test follows whatever range the camera declared.
  EXPECT_EQ(stepping.Bounds.SignedMinimum, range->Stepping.Bounds.SignedMinimum);
  EXPECT_EQ(stepping.Bounds.SignedMaximum, range->Stepping.Bounds.SignedMaximum);
  int32_t def = At(support, full - 4);
  EXPECT_EQ(def, pDevExt->m_ControlDefaults[0]);
}

TEST_F(PropertyTest, AStandardControlGetSizesItsAnswerBeforeTouchingTheCamera) {
  ASSERT_NO_FATAL_FAILURE(Open());
  struct Case {
    size_t length;
    NTSTATUS status;
    ULONG bytes;
  };
  // A zero-length buffer is a size query, answered with STATUS_BUFFER_OVERFLOW and the 40 bytes
  // needed. A 39-byte buffer, one byte short, is refused outright and reports nothing written.
  const Case cases[] = {{0, STATUS_BUFFER_OVERFLOW, 40}, {39, STATUS_BUFFER_TOO_SMALL, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes data(c.length, 0);
    PropertyResult r = Get(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, data, Record(40));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes, c.bytes);
  }
  // Open reset the journal, so zero class requests to unit 2 shows that neither sizing answer
  // reached the camera.
  EXPECT_EQ(UnitRequests(2), 0u);
}

TEST_F(PropertyTest, AStandardControlSetOutsideItsRangeIsRefusedAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  struct Case {
    GUID set;
    ULONG id;
    LONG index;
    uint8_t unit;
  };
  // Each case names the set and id an application uses, the index of the driver's range record for
  // that control, and the unit whose requests must stay at zero. That unit is 2 for the procamp
  // controls and 1 for pan, tilt and zoom.
  const Case cases[] = {
      {PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 0, 2},
      {PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY, 8, 2},
      {PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_PAN, 15, 1},
      {PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_TILT, 18, 1},
      {PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_ZOOM, 14, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const CONTROL_RANGE_RECORD* range = ControlRangeRecord(pDevExt, static_cast<ULONG>(c.index));
    ASSERT_NE(range, nullptr);
    // Tries one step below the declared minimum and one step above the declared maximum, so both
    // edges of the range are refused.
    for (LONG value : {range->Stepping.Bounds.SignedMinimum - 1, range->Stepping.Bounds.SignedMaximum + 1}) {
      // Clearing the journal before each attempt makes UnitRequests count only this Set.
      Reset();
      Bytes data = Record(40, kValue, value);
      EXPECT_EQ(Set(c.set, c.id, data, Record(40)).status, STATUS_INVALID_PARAMETER) << value;
      EXPECT_EQ(UnitRequests(c.unit), 0u);
      // Only the power-line control is expected to log the refused value as a debug line.
      if (c.index == CONTROL_INDEX_POWER_LINE) {
        EXPECT_TRUE(harness::nt::HasDebugLine("[AAF]Invalid value: " + std::to_string(value)));
      }
    }
  }
}

TEST_F(PropertyTest, VideoControlCapsAndModeAnswerTheTriggerBits) {
  ASSERT_NO_FATAL_FAILURE(Open());
  struct Case {
    ULONG id;
    size_t length;
    NTSTATUS status;
    ULONG bytes;
  };
  // A zero-length query reports 8 bytes needed, yet 8 and 31 bytes are refused and 32 succeeds.
  // MODE with 48 bytes still reports only 32 written.
  const Case cases[] = {
      {KSPROPERTY_VIDEOCONTROL_CAPS, 0, STATUS_BUFFER_OVERFLOW, 8},
      {KSPROPERTY_VIDEOCONTROL_CAPS, 8, STATUS_BUFFER_TOO_SMALL, 0},
      {KSPROPERTY_VIDEOCONTROL_CAPS, 31, STATUS_BUFFER_TOO_SMALL, 0},
      {KSPROPERTY_VIDEOCONTROL_CAPS, 32, STATUS_SUCCESS, 32},
      {KSPROPERTY_VIDEOCONTROL_MODE, 32, STATUS_SUCCESS, 32},
      {KSPROPERTY_VIDEOCONTROL_MODE, 48, STATUS_SUCCESS, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " " << c.length);
    // The buffer is filled with 0xEE, so a successful answer has to overwrite the flags field at
    // offset 28 for the check below to pass.
    Bytes data(c.length, 0xEE);
    // The 32-byte property record carries the stream index at offset 24.
    Bytes property = Record(32, 24, 1);  // stream 1: every stream answers alike
    PropertyResult r = Get(PROPSETID_VIDCAP_VIDEOCONTROL, c.id, data, property);
    EXPECT_EQ(r.status, c.status);
    if (c.status != STATUS_BUFFER_TOO_SMALL) {
      EXPECT_EQ(r.bytes, c.bytes);
    }
    if (c.status == STATUS_SUCCESS) {
      // Both CAPS and MODE report the external-trigger-enable and trigger bits in the flags field
      // at offset 28.
      EXPECT_EQ(At(data, 28), KS_VideoControlFlag_ExternalTriggerEnable | KS_VideoControlFlag_Trigger);
    }
  }
  // Setting the mode with the trigger bit is accepted. A 16-byte data buffer is refused as too
  // small, and CAPS refuses any set with STATUS_NOT_IMPLEMENTED.
  Bytes mode = Record(32, 28, KS_VideoControlFlag_Trigger);
  EXPECT_EQ(Set(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, mode, Record(32)).status, STATUS_SUCCESS);
  Bytes short_mode(16, 0);
  EXPECT_EQ(Set(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, short_mode, Record(32)).status,
            STATUS_BUFFER_TOO_SMALL);
  Bytes caps = Record(32, 28, 0);
  EXPECT_EQ(Set(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, caps, Record(32)).status,
            STATUS_NOT_IMPLEMENTED);
}

TEST_F(PropertyTest, ActualFrameRateReportsTheNegotiatedAndFastestIntervals) {
  ASSERT_NO_FATAL_FAILURE(Open());
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  // Both intervals are written straight into the device extension, so the reply's numbers can only
  // come from these two fields.
  pDevExt->m_CurrentFrameInterval = 666666;
  pDevExt->m_MinFrameInterval = 333333;
  // The 56-byte reply carries the current interval at offset 40 and the shortest at offset 48,
  // each 8 bytes.
  Bytes data(56, 0);
  PropertyResult r = Get(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, data, Record(56));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 56u);
  LONGLONG actual = 0, fastest = 0;
  std::memcpy(&actual, data.data() + 40, 8);
  std::memcpy(&fastest, data.data() + 48, 8);
  EXPECT_EQ(actual, 666666);
  EXPECT_EQ(fastest, 333333);
}

TEST_F(PropertyTest, FrameRatesListARowsIntervalsLastFirst) {
  ASSERT_NO_FATAL_FAILURE(Open());
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  // Starts the search for the first table row with at least two intervals, so the reversed order
  // checked below is visible; with one interval, first and last would coincide.
  ULONG row = 0;
  while (row < pDevExt->m_VideoRowCount && pDevExt->m_VideoFormats[row].IntervalCount < 2) ++row;
  ASSERT_LT(row, pDevExt->m_VideoRowCount) << "the default camera has a size with several rates";
  const FORMAT_TABLE_ENTRY& entry = pDevExt->m_VideoFormats[row];

  struct Case {
    const char* what;
    ULONG stream;
    ULONG range;
    size_t length;
    NTSTATUS status;
    ULONG bytes;
  };
  // The full answer for stream 0 is 1928 bytes: an 8-byte header (byte size 8n, count n) and room
  // for 240 eight-byte intervals, since 8 + 8 × 240 = 1928. Stream 1 gets the 16-byte answer with
  // one interval of 0. Stream 0 gets the same 16-byte answer when its buffer is even one byte
  // short of 1928.
  const Case cases[] = {
      {"size query, stream 0", 0, row, 0, STATUS_BUFFER_OVERFLOW, 1928},
      {"size query, stream 1", 1, row, 0, STATUS_BUFFER_OVERFLOW, 16},
      {"too short for one rate", 1, row, 15, STATUS_BUFFER_TOO_SMALL, 0},
      {"stream 1: one rate of 0", 1, row, 16, STATUS_SUCCESS, 16},
      {"stream 0 short of the list: one rate of 0", 0, row, 1927, STATUS_SUCCESS, 16},
      {"stream 0: the row's list", 0, row, 1928, STATUS_SUCCESS, 1928},
      {"stream 0, longer buffer", 0, row, 2000, STATUS_SUCCESS, 1928},
      {"a row past the table", 0, pDevExt->m_VideoRowCount, 1928, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The property record carries the stream at offset 24 and the table row at offset 28.
    Bytes property = Record(40, 24, static_cast<int32_t>(c.stream));
    std::memcpy(property.data() + 28, &c.range, 4);
    Bytes data(c.length, 0xEE);
    PropertyResult r = Get(PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, data, property);
    EXPECT_EQ(r.status, c.status);
    // Byte counts are checked only on success and on size-query replies; a refused request may
    // report anything.
    if (c.status == STATUS_SUCCESS || c.status == STATUS_BUFFER_OVERFLOW) {
      EXPECT_EQ(r.bytes, c.bytes);
    }
    if (c.status != STATUS_SUCCESS) continue;
    // The one-rate answer is byte size 8, count 1, then a single interval of 0.
    if (c.bytes == 16) {
      EXPECT_EQ(Bytes(data.begin(), data.begin() + 16), (Bytes{8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
      continue;
    }
    // For example, a row whose intervals are {333333, 666666} must come out as size 16 and count
    // 2, then 666666 followed by 333333.
    const ULONG n = entry.IntervalCount;
    EXPECT_EQ(static_cast<ULONG>(At(data, 0)), 8 * n);
    EXPECT_EQ(static_cast<ULONG>(At(data, 4)), n);
    for (ULONG i = 0; i < n; ++i) {
      LONGLONG interval = 0;
      std::memcpy(&interval, data.data() + 8 + 8 * i, 8);
      EXPECT_EQ(interval, entry.Intervals[n - 1 - i]) << i;
    }
    // The rest of the answer it reports is zero.
    EXPECT_EQ(Bytes(data.begin() + 8 + 8 * n, data.begin() + 1928), Bytes(1928 - 8 - 8 * n, 0));
  }
}

TEST_F(PropertyTest, EveryFixedSetIsOfferedWithItsItemsAndDirections) {
  ASSERT_NO_FATAL_FAILURE(Open());
  struct Case {
    GUID set;
    ULONG id;
    bool get;
    bool set_;
  };
  // Each case names a set, an id in it, and whether its basic-support flags allow GET and SET.
  // Some items are get-only, some set-only, and some allow both.
  const Case cases[] = {
      {PROPSETID_CUSTOM_ASICREGISTER, 0, true, false}, {PROPSETID_CUSTOM_ASICREGISTER, 1, false, true},
      {PROPSETID_CUSTOM_PROP, 3, false, true},         {PROPSETID_CUSTOM_PROP, 12, true, false},
      {PROPSETID_CUSTOM_PROP, 21, true, true},         {PROPSETID_CUSTOM_PROP, 30, true, true},
      {PROPSETID_CUSTOM_DIGITALZOOM, 0, false, true},  {PROPSETID_CUSTOM_DIGITALZOOM, 9, true, false},
      {PROPSETID_CUSTOM_DIGITALZOOM, 17, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Bytes flags(4, 0);
    // A 4-byte buffer takes only the access flags from the basic-support reply.
    ASSERT_EQ(harness::ks::BasicSupport(filter, c.set, c.id, 0, {}, flags).status, STATUS_SUCCESS);
    ULONG access = static_cast<ULONG>(At(flags, 0));
    EXPECT_EQ((access & KSPROPERTY_TYPE_GET) != 0, c.get);
    EXPECT_EQ((access & KSPROPERTY_TYPE_SET) != 0, c.set_);
  }
  // Ids a set does not list, and private items' record sizes.
  Bytes data(304, 0);
  // Id 13 is not listed in the custom set, so even a full-size request meets STATUS_NOT_FOUND.
  EXPECT_EQ(Get(PROPSETID_CUSTOM_PROP, 13, data, Record(304)).status, STATUS_NOT_FOUND);
  Bytes small(303, 0);
  // Item 10 needs 304 data bytes; one byte less is refused.
  EXPECT_EQ(Get(PROPSETID_CUSTOM_PROP, 10, small, Record(304)).status, STATUS_BUFFER_TOO_SMALL);
  Bytes none;
  // An empty data buffer is a size query, and item 30 answers with the 48 bytes it needs.
  PropertyResult query = Get(PROPSETID_CUSTOM_PROP, 30, none, Record(48));
  EXPECT_EQ(query.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(query.bytes, 48u);
  // The filter's automation table lists one set more than PROPERTY_SET_COUNT.
  EXPECT_EQ(DevExt(*device)->m_FilterAutomation.PropertySetsCount, ULONG{PROPERTY_SET_COUNT} + 1);
}

}  // namespace
