// Devices: AddDevice and plug-and-play requests reaching the minidriver in the platform's order.
#include "ks_test_stack.h"

namespace kstest {
namespace {

using Events = std::vector<std::string>;

// Fixture with no extra members; each test starts from the stack that KsStackTest builds, with
// only the PDO present until AddDevice runs.
class DevicePnpTest : public KsStackTest {};

// A successful Add must leave exactly one "Add" in the journal, an FDO of the KS device type, and
// a KSDEVICE that points back at both objects; the last check shows the KSDEVICE is reached
// through the FDO and never through the PDO.
TEST_F(DevicePnpTest, AddCreatesTheFdoOnThePdoAndCallsAdd) {
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  EXPECT_EQ(journal, Events{"Add"});
  ASSERT_NE(fdo(), nullptr);
  EXPECT_EQ(fdo()->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_KS));
  // The initializing flag has to be cleared by the time Add returns, or the device object would
  // still count as being set up.
  EXPECT_EQ(fdo()->Flags & DO_DEVICE_INITIALIZING, 0u);
  PKSDEVICE ks = device();
  ASSERT_NE(ks, nullptr);
  EXPECT_EQ(ks->Descriptor, &kDeviceDescriptor);
  EXPECT_EQ(ks->FunctionalDeviceObject, fdo());
  EXPECT_EQ(ks->PhysicalDeviceObject, pdo_);
  // NextDeviceObject equals the PDO because the FDO is attached straight onto it, with nothing in
  // between.
  EXPECT_EQ(ks->NextDeviceObject, pdo_);
  EXPECT_NE(ks->Bag, nullptr);
  EXPECT_EQ(ks->Context, nullptr);
  EXPECT_FALSE(ks->Started);
  EXPECT_EQ(ks->DevicePowerState, PowerDeviceD0);
  EXPECT_EQ(KsGetDeviceForDeviceObject(fdo()), ks);
  EXPECT_EQ(KsGetDevice(ks), ks);
  EXPECT_EQ(harness::ks::DeviceOf(pdo_), nullptr);
}

// Bag free callback; recording here lets a test see when, and whether, the bag was emptied.
void FreeCounted(PVOID item) {
  Record("free item");
  ExFreePool(item);
}

// Add replacement that puts an item in the device's bag under the device mutex and then fails, so
// the cleanup after a failed Add must free that item.
NTSTATUS AddThatFailsAfterFillingTheBag(PKSDEVICE device) {
  KsAcquireDevice(device);
  KsAddItemToObjectBag(device->Bag, ExAllocatePoolWithTag(NonPagedPoolNx, 16, 'tseT'), FreeCounted);
  KsReleaseDevice(device);
  return STATUS_INSUFFICIENT_RESOURCES;
}

TEST_F(DevicePnpTest, FailedAddFreesTheBagAndDeletesTheFdo) {
  // Copies the shared dispatch and swaps only Add; re-initializing the driver makes AddDevice use
  // this descriptor.
  KSDEVICE_DISPATCH dispatch = kDeviceDispatch;
  dispatch.Add = AddThatFailsAfterFillingTheBag;
  KSDEVICE_DESCRIPTOR descriptor = {&dispatch, 0, nullptr, 0, 0};
  ASSERT_EQ(KsInitializeDriver(&driver_.object, nullptr, &descriptor), STATUS_SUCCESS);
  EXPECT_EQ(AddDevice(), STATUS_INSUFFICIENT_RESOURCES);
  // Only "free item" appears because the replacement Add records nothing itself.
  EXPECT_EQ(journal, Events{"free item"});
  // A failed Add must both detach the FDO from the PDO and delete it from the driver's device
  // list.
  EXPECT_EQ(pdo_->AttachedDevice, nullptr);
  EXPECT_EQ(driver_.object.DeviceObject, nullptr);
}

// The FDO, the device's bag and the device record each come from pool.
TEST_F(DevicePnpTest, AddWithoutPoolFailsAndLeavesNothing) {
  // Each pass fails one of the three allocations in turn; a live pool of 1 means only the PDO
  // survived, and the empty journal shows the minidriver's Add is never reached.
  for (uint64_t nth = 1; nth <= 3; ++nth) {
    harness::nt::FailNthAllocation(nth);
    EXPECT_EQ(AddDevice(), STATUS_INSUFFICIENT_RESOURCES) << nth;
    EXPECT_EQ(pdo_->AttachedDevice, nullptr);
    EXPECT_EQ(harness::nt::LivePool().size(), 1u);  // the PDO
    // Cleared each pass so that the next iteration fails only its own nth allocation.
    harness::nt::ClearPoolFaults();
  }
  EXPECT_TRUE(journal.empty());
}

struct OrderCase {
  const char* name;
  // Minor codes sent in order once Add has succeeded.
  std::vector<UCHAR> requests;  // after Add
  Events expected;
};

class DevicePnpOrderTest : public KsStackTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(DevicePnpOrderTest, CallsTheMinidriverInOrder) {
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  // Cleared after Add so each expected list starts with the first request's events.
  journal.clear();
  for (UCHAR minor : GetParam().requests) EXPECT_EQ(harness::ks::SendPnp(pdo_, minor), STATUS_SUCCESS) << PnpName(minor);
  EXPECT_EQ(journal, GetParam().expected);
}

// "lower X" marks the request passing down. Start goes down before Start and PostStart, and Stop
// runs before STOP goes down. Removing a started device calls Stop without a lower STOP. Queries
// reach the minidriver first, while cancels go down first.
const OrderCase kOrderCases[] = {
    {"StartStopRemove",
     {IRP_MN_START_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_REMOVE_DEVICE},
     {"lower START", "Start", "PostStart", "Stop", "lower STOP", "Remove", "lower REMOVE"}},
    {"RemoveOfAStartedDeviceStopsItFirst",
     {IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE},
     {"lower START", "Start", "PostStart", "Stop", "Remove", "lower REMOVE"}},
    {"SurpriseRemovalThenRemove",
     {IRP_MN_START_DEVICE, IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE},
     {"lower START", "Start", "PostStart", "SurpriseRemoval", "lower SURPRISE", "Stop", "Remove", "lower REMOVE"}},
    {"RemoveWithoutStart", {IRP_MN_REMOVE_DEVICE}, {"Remove", "lower REMOVE"}},
    {"RestartAfterStop",
     {IRP_MN_START_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE},
     {"lower START", "Start", "PostStart", "Stop", "lower STOP", "lower START", "Start", "PostStart"}},
    {"StartOfAStartedDeviceSkipsPostStart",
     {IRP_MN_START_DEVICE, IRP_MN_START_DEVICE},
     {"lower START", "Start", "PostStart", "lower START", "Start (started)"}},
    {"StopOfAStoppedDeviceOnlyGoesDown",
     {IRP_MN_START_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_STOP_DEVICE},
     {"lower START", "Start", "PostStart", "Stop", "lower STOP", "lower STOP"}},
    {"QueryAndCancel",
     {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
     {"QueryStop", "lower QUERY_STOP", "lower CANCEL_STOP", "CancelStop", "QueryRemove", "lower QUERY_REMOVE",
      "lower CANCEL_REMOVE", "CancelRemove"}},
};
// Names each instance after its case so a failure reports which sequence broke.
INSTANTIATE_TEST_SUITE_P(Cases, DevicePnpOrderTest, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Started is set by a successful start and cleared again by stop.
TEST_F(DevicePnpTest, StartedFlagFollowsStartAndStop) {
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  ASSERT_EQ(harness::ks::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_TRUE(device()->Started);
  ASSERT_EQ(harness::ks::SendPnp(pdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_FALSE(device()->Started);
}

struct StartFailureCase {
  const char* name;
  // Key into results; the call recorded under this name returns the scripted error.
  const char* failing;  // journal name whose call fails
  // Whether Started is still set after the failed start, which decides whether remove calls Stop.
  bool started_after;
  Events start_events;
  Events remove_events;
};

class StartFailureTest : public KsStackTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailureTest, FailsTheStartRequest) {
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  journal.clear();
  // The results map is looked up by journal name, so this fails exactly one step of the start.
  results[GetParam().failing] = STATUS_DEVICE_CONFIGURATION_ERROR;
  EXPECT_EQ(harness::ks::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(journal, GetParam().start_events);
  EXPECT_EQ(static_cast<bool>(device()->Started), GetParam().started_after);
  journal.clear();
  EXPECT_EQ(harness::ks::SendPnp(pdo_, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(journal, GetParam().remove_events);
}

// Only a PostStart failure comes after Started is set, so only that case has remove call Stop
// first.
const StartFailureCase kStartFailures[] = {
    {"LowerDevice", "lower START", false, {"lower START"}, {"Remove", "lower REMOVE"}},
    {"Start", "Start", false, {"lower START", "Start"}, {"Remove", "lower REMOVE"}},
    {"PostStart", "PostStart", true, {"lower START", "Start", "PostStart"}, {"Stop", "Remove", "lower REMOVE"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, StartFailureTest, ::testing::ValuesIn(kStartFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused QueryStop is completed with the minidriver's status and never passed down.
TEST_F(DevicePnpTest, RefusedQueryStopDoesNotGoDown) {
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  journal.clear();
  results["QueryStop"] = STATUS_DEVICE_BUSY;
  EXPECT_EQ(harness::ks::SendPnp(pdo_, IRP_MN_QUERY_STOP_DEVICE), STATUS_DEVICE_BUSY);
  EXPECT_EQ(journal, Events{"QueryStop"});
}

// Capabilities travel to the lower device first and reach the minidriver only afterwards.
TEST_F(DevicePnpTest, QueryCapabilitiesReachesTheMinidriverAfterTheLowerDevice) {
  AddAndStart();
  DEVICE_CAPABILITIES caps;
  EXPECT_EQ(harness::ks::QueryCapabilities(pdo_, &caps), STATUS_SUCCESS);
  EXPECT_EQ(journal, (Events{"lower QUERY_CAPABILITIES", "QueryCapabilities"}));
  // SurpriseRemovalOK is 0 in the next test, where the minidriver is skipped, so its 1 here comes
  // from the QueryCapabilities step.
  EXPECT_EQ(caps.DeviceD1, 1u);
  EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
}

TEST_F(DevicePnpTest, QueryCapabilitiesFailedBelowSkipsTheMinidriver) {
  AddAndStart();
  results["lower QUERY_CAPABILITIES"] = STATUS_UNSUCCESSFUL;
  DEVICE_CAPABILITIES caps;
  EXPECT_EQ(harness::ks::QueryCapabilities(pdo_, &caps), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(journal, Events{"lower QUERY_CAPABILITIES"});
  EXPECT_EQ(caps.SurpriseRemovalOK, 0u);
}

TEST_F(DevicePnpTest, OtherRequestsGoDownUntouched) {
  AddAndStart();
  // 0x13 is 19 in decimal, which is how the journal prints an unhandled minor code that passed
  // down without reaching the minidriver.
  constexpr UCHAR kQueryId = 0x13;
  EXPECT_EQ(harness::ks::SendPnp(pdo_, kQueryId), STATUS_SUCCESS);
  EXPECT_EQ(journal, Events{"lower minor 19"});
}

// Remove of a started device must leave the PDO with nothing attached and no device object left in
// the driver.
TEST_F(DevicePnpTest, RemoveDeletesTheFdo) {
  AddAndStart();
  EXPECT_EQ(harness::ks::SendPnp(pdo_, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(pdo_->AttachedDevice, nullptr);
  EXPECT_EQ(driver_.object.DeviceObject, nullptr);
}

}  // namespace
}  // namespace kstest
