// Device power: SetPower before the request goes down when power drops, after the lower
// device completed it when power returns.
#include "ks_test_stack.h"

namespace kstest {
namespace {

using Events = std::vector<std::string>;

// One power scenario: the device states to send, the full expected journal, and the state the
// KSDEVICE must end in.
struct PowerCase {
  const char* name;
  // Sent as device power requests, in this order, once the device has started.
  std::vector<DEVICE_POWER_STATE> states;  // sent in order after start
  Events expected;
  DEVICE_POWER_STATE final_state;
};

class DevicePowerOrderTest : public KsStackTest, public ::testing::WithParamInterface<PowerCase> {};

// Every request must succeed, and the journal is compared whole, including its order.
TEST_P(DevicePowerOrderTest, CallsSetPowerInOrder) {
  AddAndStart();
  for (DEVICE_POWER_STATE s : GetParam().states) EXPECT_EQ(harness::ks::SendDevicePower(pdo_, s), STATUS_SUCCESS);
  EXPECT_EQ(journal, GetParam().expected);
  EXPECT_EQ(device()->DevicePowerState, GetParam().final_state);
}

// A move to a lower-power state calls SetPower and then goes down. A move back up goes down first
// and calls SetPower after, as D3 to D1 in DeeperThenUp shows. A request for the current state
// only goes down.
const PowerCase kPowerCases[] = {
    {"Down", {PowerDeviceD3}, {"SetPower D3 from D0", "lower power D3"}, PowerDeviceD3},
    {"DownAndUp",
     {PowerDeviceD2, PowerDeviceD0},
     {"SetPower D2 from D0", "lower power D2", "lower power D0", "SetPower D0 from D2"},
     PowerDeviceD0},
    {"DeeperThenUp",
     {PowerDeviceD1, PowerDeviceD3, PowerDeviceD1},
     {"SetPower D1 from D0", "lower power D1", "SetPower D3 from D1", "lower power D3", "lower power D1",
      "SetPower D1 from D3"},
     PowerDeviceD1},
    {"SameStateOnlyGoesDown", {PowerDeviceD0}, {"lower power D0"}, PowerDeviceD0},
};
INSTANTIATE_TEST_SUITE_P(Cases, DevicePowerOrderTest, ::testing::ValuesIn(kPowerCases),
                         [](const auto& info) { return std::string(info.param.name); });

class DevicePowerTest : public KsStackTest {};

// The power-up fails below, so SetPower is skipped and DevicePowerState stays D3 rather than being
// set to the requested D0.
TEST_F(DevicePowerTest, PowerUpFailedBelowLeavesTheDeviceInItsLowState) {
  AddAndStart();
  ASSERT_EQ(harness::ks::SendDevicePower(pdo_, PowerDeviceD3), STATUS_SUCCESS);
  journal.clear();
  results["lower power D0"] = STATUS_POWER_STATE_INVALID;
  EXPECT_EQ(harness::ks::SendDevicePower(pdo_, PowerDeviceD0), STATUS_POWER_STATE_INVALID);
  EXPECT_EQ(journal, Events{"lower power D0"});
  EXPECT_EQ(device()->DevicePowerState, PowerDeviceD3);
}

// A system power request only updates SystemPowerState and passes down; no SetPower is called and
// the device state stays D0.
TEST_F(DevicePowerTest, SystemPowerIsRecordedAndGoesDownWithoutSetPower) {
  AddAndStart();
  EXPECT_EQ(harness::ks::SendSystemPower(pdo_, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(journal, Events{"lower power S3"});
  EXPECT_EQ(device()->SystemPowerState, PowerSystemSleeping3);
  EXPECT_EQ(device()->DevicePowerState, PowerDeviceD0);
}

}  // namespace
}  // namespace kstest
