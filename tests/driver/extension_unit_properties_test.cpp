// The extension-unit pass-through: a unit's controls by its GUID and selector, with the
// control's own bytes; the first unit also as the node's property set.
#include <gtest/gtest.h>

#include "property_test_support.h"

namespace {

using namespace proptest;
namespace uvc = camera::uvc;

// Builds a camera profile with the maker's extension unit plus a second one, opens a filter, and
// checks how the driver exposes each unit's controls as KS property sets. Each set is keyed by the
// unit's GUID, with the selector as the property id. The filter gets one set per unit with
// controls on top of PROPERTY_SET_COUNT, while node 0 gets only the first such unit. TransfersTo
// filters the bus journal for class-interface requests to one unit, so each test can count how
// many USB requests a get or set produced and inspect their setup fields.
constexpr uint8_t kSecondUnit = 4;
constexpr uvc::Guid kSecondGuid = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                   0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};

// Copies the 16 descriptor bytes straight into a GUID, so its multi-byte fields take the bytes in
// host order.
GUID AsGuid(const uvc::Guid& bytes) {
  GUID g;
  std::memcpy(&g, bytes.data(), sizeof(g));
  return g;
}

camera::Profile TwoUnits() {
  camera::Profile p = camera::DefaultProfile();
  // Unit 4 declares selectors 1 and 2 in its last field, the field a later test clears. The
  // simulated camera gives each selector a 2-byte control ranging from 0 to 0xFFFF.
  p.descriptors.units.push_back({camera::UnitType::Extension, kSecondUnit, 3, kSecondGuid, {1, 2}});
  for (uint8_t selector : {1, 2}) {
    p.controls.push_back({.unit = kSecondUnit, .selector = selector, .length = 2, .min = {0}, .max = {0xFFFF}});
  }
  return p;
}

class PassThroughTest : public PropertyTest {
 protected:
  std::vector<harness::usb::TransferRecord> TransfersTo(uint8_t unit_id) {
    std::vector<harness::usb::TransferRecord> out;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      // The unit ID sits in the high byte of wIndex, so unit 4 matches 0x0400.
      if (t.function == URB_FUNCTION_CLASS_INTERFACE && t.setup.wIndex == (unit_id << 8)) out.push_back(t);
    }
    return out;
  }
};

TEST_F(PassThroughTest, EveryUnitWithControlsIsASetAndOnlyTheFirstIsTheNodes) {
  ASSERT_NO_FATAL_FAILURE(Open(TwoUnits()));
  // Two units with controls add two sets beyond the fixed ones.
  EXPECT_EQ(DevExt(*device)->m_FilterAutomation.PropertySetsCount, ULONG{PROPERTY_SET_COUNT} + 2);
  const GUID maker = AsGuid(uvc::kGuidMakerXu);
  const GUID second = AsGuid(kSecondGuid);
  Bytes data(7, 0);
  // Selector 6 of the maker's unit: as a filter property and as node 0's.
  EXPECT_EQ(Get(maker, 6, data).status, STATUS_SUCCESS);
  Bytes node_data(7, 0);
  // The same maker selector can also be reached as a topology property of node 0, which answers
  // all 7 bytes.
  PropertyResult node = harness::ks::GetProperty(filter, maker, 6, KSPROPERTY_TYPE_TOPOLOGY, harness::ks::NodeProperty(0), node_data);
  EXPECT_EQ(node.status, STATUS_SUCCESS);
  EXPECT_EQ(node.bytes, 7u);
  Bytes two(2, 0);
  EXPECT_EQ(Get(second, 1, two).status, STATUS_SUCCESS);
  // The second unit's set belongs to the filter only, so asking node 0 for it finds nothing.
  EXPECT_EQ(harness::ks::GetProperty(filter, second, 1, KSPROPERTY_TYPE_TOPOLOGY, harness::ks::NodeProperty(0), two).status,
            STATUS_NOT_FOUND);
  // A selector the unit does not declare has no item.
  EXPECT_EQ(Get(second, 3, two).status, STATUS_NOT_FOUND);
}

// A unit that offers no control is no property set, on the filter or on the node: the node
// carries the first unit that offers one, and has no set when none does.
TEST_F(PassThroughTest, AUnitWithoutControlsIsNoSetOfTheFilterOrTheNode) {
  struct Case {
    const char* what;
    bool secondHasControls;
    ULONG filterSets;
    ULONG nodeSets;
  };
  const GUID maker = AsGuid(uvc::kGuidMakerXu);
  const GUID second = AsGuid(kSecondGuid);
  for (const Case& c : {Case{"no unit offers a control", false, PROPERTY_SET_COUNT, 0},
                        Case{"only the second unit offers controls", true, PROPERTY_SET_COUNT + 1, 1}}) {
    SCOPED_TRACE(c.what);
    camera::Profile profile = TwoUnits();
    for (camera::UnitConfig& unit : profile.descriptors.units) {
      // Clearing the maker unit's selectors leaves it without controls. In the first case the
      // second unit is stripped as well.
      if (unit.type == camera::UnitType::Extension && unit.id != kSecondUnit) unit.selectors.clear();
      if (unit.id == kSecondUnit && !c.secondHasControls) unit.selectors.clear();
    }
    ASSERT_NO_FATAL_FAILURE(Open(profile));
    EXPECT_EQ(DevExt(*device)->m_FilterAutomation.PropertySetsCount, c.filterSets);
    EXPECT_EQ(DevExt(*device)->m_NodeAutomation.PropertySetsCount, c.nodeSets);
    // A set-support query on node 0 asks whether the node carries the set, without sending any
    // control data.
    KSP_NODE query{};
    query.Property.Set = maker;
    query.Property.Flags = KSPROPERTY_TYPE_SETSUPPORT | KSPROPERTY_TYPE_TOPOLOGY;
    // The maker unit has no controls here, so it is never the node's set.
    EXPECT_EQ(harness::ks::Property(filter, &query, sizeof(query), nullptr, 0).status, STATUS_NOT_FOUND);
    query.Property.Set = second;
    EXPECT_EQ(harness::ks::Property(filter, &query, sizeof(query), nullptr, 0).status,
              c.secondHasControls ? STATUS_SUCCESS : STATUS_NOT_FOUND);
    // Dropping the topology flag asks the filter itself, which must agree with the node in both
    // cases.
    query.Property.Flags = KSPROPERTY_TYPE_SETSUPPORT;
    EXPECT_EQ(harness::ks::Property(filter, &query.Property, sizeof(query.Property), nullptr, 0).status,
              c.secondHasControls ? STATUS_SUCCESS : STATUS_NOT_FOUND);
    Bytes two(2, 0);
    EXPECT_EQ(harness::ks::GetProperty(filter, second, 1, KSPROPERTY_TYPE_TOPOLOGY, harness::ks::NodeProperty(0), two)
                  .status,
              c.secondHasControls ? STATUS_SUCCESS : STATUS_NOT_FOUND);
    // Each case opens its own filter, so the handle is closed and cleared before the next Open.
    harness::ks::CloseFilter(filter);
    filter = nullptr;
  }
}

TEST_F(PassThroughTest, AGetSizesItsAnswerByTheControlsLength) {
  ASSERT_NO_FATAL_FAILURE(Open(TwoUnits()));
  const GUID second = AsGuid(kSecondGuid);
  Bytes set_value{0x34, 0x12};
  ASSERT_EQ(Set(second, 2, set_value).status, STATUS_SUCCESS);
  struct Case {
    size_t length;
    NTSTATUS status;
    ULONG bytes;
    size_t requests;
  };
  // A zero-length buffer is a size query that answers 2 bytes with STATUS_BUFFER_OVERFLOW, and one
  // byte is too small. Any buffer of 2 bytes or more gets one GET_CUR of exactly 2 bytes, and the
  // rest of a larger buffer is left untouched.
  const Case cases[] = {
      {0, STATUS_BUFFER_OVERFLOW, 2, 0},
      {1, STATUS_BUFFER_TOO_SMALL, 2, 0},
      {2, STATUS_SUCCESS, 2, 1},
      {8, STATUS_SUCCESS, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Reset();
    Bytes data(c.length, 0xEE);
    PropertyResult r = Get(second, 2, data);
    EXPECT_EQ(r.status, c.status);
    if (c.status != STATUS_BUFFER_TOO_SMALL) {
      EXPECT_EQ(r.bytes, c.bytes);
    }
    auto sent = TransfersTo(kSecondUnit);
    ASSERT_EQ(sent.size(), c.requests);
    if (c.requests) {
      EXPECT_EQ(sent[0].setup.bRequest, UVC_GET_CUR);
      // wValue holds the selector in its high byte, so selector 2 gives 0x0200.
      EXPECT_EQ(sent[0].setup.wValue, 0x0200);
      EXPECT_EQ(sent[0].setup.wLength, 2);
      EXPECT_EQ(Bytes(data.begin(), data.begin() + 2), (Bytes{0x34, 0x12}));
      EXPECT_EQ(Bytes(data.begin() + 2, data.end()), Bytes(c.length - 2, 0xEE));
    }
  }
}

TEST_F(PassThroughTest, ASetSendsTheControlsBytesAndRefusesAShortBuffer) {
  ASSERT_NO_FATAL_FAILURE(Open(TwoUnits()));
  const GUID second = AsGuid(kSecondGuid);
  Bytes one{0x01};
  // One byte is short of the control's 2-byte length, so nothing reaches the bus.
  EXPECT_EQ(Set(second, 1, one).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(TransfersTo(kSecondUnit).empty());
  Bytes three{0xAB, 0xCD, 0xEF};
  ASSERT_EQ(Set(second, 1, three).status, STATUS_SUCCESS);
  auto sent = TransfersTo(kSecondUnit);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].setup.bRequest, UVC_SET_CUR);
  EXPECT_EQ(sent[0].setup.wValue, 0x0100);
  // A longer buffer is cut to the control's length: only 0xAB and 0xCD go out, and the camera
  // stores them as 0xCDAB.
  EXPECT_EQ(sent[0].data, (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(camera_model->ControlValue(kSecondUnit, 1), (std::vector<int64_t>{0xCDAB}));
}

TEST_F(PassThroughTest, FailuresAnswerTheirStatus) {
  ASSERT_NO_FATAL_FAILURE(Open(TwoUnits()));
  const GUID second = AsGuid(kSecondGuid);
  // The camera stalls: the request's status comes back, the buffer keeps its bytes.
  camera_model->AddRequestFault({.index = uint16_t(kSecondUnit << 8), .handshake = usbsim::Handshake::Stall});
  Bytes data(2, 0xEE);
  EXPECT_FALSE(NT_SUCCESS(Get(second, 1, data).status));
  EXPECT_FALSE(NT_SUCCESS(Set(second, 1, data).status));
  camera_model->ClearFaults();
  // No transfer buffer: a get answers a size, a set runs out of resources; nothing is sent.
  Reset();
  // Only the 2-byte allocation under the USB tag fails, which takes away the transfer buffer.
  harness::nt::FailAllocationsWhere([](POOL_TYPE, ULONG tag, size_t size) { return tag == LUMACAP_TAG_USB && size == 2; });
  PropertyResult get = Get(second, 1, data);
  // The get then falls back to reporting the needed size, just as a zero-length query does.
  EXPECT_EQ(get.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(get.bytes, 2u);
  EXPECT_EQ(Set(second, 1, data).status, STATUS_INSUFFICIENT_RESOURCES);
  harness::nt::ClearPoolFaults();
  EXPECT_TRUE(TransfersTo(kSecondUnit).empty());
}

}  // namespace
