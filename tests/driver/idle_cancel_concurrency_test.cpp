// Selective suspend against two callers at once: filter create runs without the device
// lock, so two applications opening the filter while the device sleeps both cancel the idle
// request. The IRP is cancelled and freed once, and both callers come back without waiting
// out the 60-second limit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../support/driver_fixture.h"
#include "camera/virtual_camera.h"

namespace {

constexpr int kRounds = 30;

class IdleCancel : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // Any verifier stop (a double free, an IRP used after it was freed) fails the test.
    harness::nt::SetVerifierHandler([this](const std::string& message) {
      verifier_messages_++;
      ADD_FAILURE() << "verifier: " << message;
    });
    ASSERT_EQ(machine->PlugAndStart(camera_model, &device), STATUS_SUCCESS);
    pDevExt = DevExt(device);
    camera = Camera(device);
  }
  void TearDown() override {
    DriverTest::TearDown();
    harness::nt::SetVerifierHandler(nullptr);
  }

  // Puts the device to sleep through the idle request, as the device worker does.
  void Suspend() {
    pDevExt->m_bIdleAllowed = TRUE;
    ASSERT_EQ(camera->SubmitIdleRequest(), STATUS_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return ReadAcquire(&pDevExt->DevicePowerState) == PowerDeviceD2; }));
    ASSERT_TRUE(machine->Bus().IdleRequestPending(device.pdo));
  }

  // Runs `body(i)` on two kernel threads released together.
  template <class Body>
  void TwoAtOnce(Body body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.push_back(harness::nt::StartKernelThread([&, i] {
        ready++;
        while (ready.load() < 2) std::this_thread::yield();
        body(i);
      }));
    }
    for (std::thread& t : threads) t.join();
  }

  camera::VirtualCamera camera_model;
  host::Device device;
  PDEVICE_EXTENSION pDevExt = nullptr;
  CUsbCamera* camera = nullptr;
  std::atomic<int> verifier_messages_{0};
};

TEST_F(IdleCancel, TwoFiltersOpenedAtOnceWakeTheSleepingDeviceOnce) {
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(Suspend());
    harness::ks::FilterHandle filters[2];
    NTSTATUS opened[2] = {STATUS_PENDING, STATUS_PENDING};
    TwoAtOnce([&](int i) { opened[i] = harness::ks::OpenFilter(device.top, u"GLOBAL", &filters[i]); });
    EXPECT_EQ(opened[0], STATUS_SUCCESS);
    EXPECT_EQ(opened[1], STATUS_SUCCESS);
    EXPECT_TRUE(RunUntil([&] { return ReadAcquire(&pDevExt->DevicePowerState) == PowerDeviceD0; }));
    EXPECT_EQ(camera->m_pIdleIrp, nullptr);
    EXPECT_FALSE(machine->Bus().IdleRequestPending(device.pdo));
    EXPECT_FALSE(machine->Bus().Suspended(device.pdo));
    EXPECT_EQ(pDevExt->m_OpenFilterCount, 2);
    for (int i = 0; i < 2; ++i) {
      if (NT_SUCCESS(opened[i])) harness::ks::CloseFilter(filters[i]);
    }
  }
  EXPECT_EQ(verifier_messages_.load(), 0);
}

TEST_F(IdleCancel, TwoCancellersBothSeeTheRequestEndWithoutWaitingOutTheLimit) {
  pDevExt->m_bIdleAllowed = FALSE;  // the request stays pending: nothing suspends the device
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(camera->SubmitIdleRequest(), STATUS_SUCCESS);
    NTSTATUS results[2] = {STATUS_PENDING, STATUS_PENDING};
    int64_t start = harness::nt::InterruptTime();
    TwoAtOnce([&](int i) { results[i] = camera->CancelIdleRequest(); });
    EXPECT_EQ(results[0], STATUS_SUCCESS);
    EXPECT_EQ(results[1], STATUS_SUCCESS);
    EXPECT_LT(harness::nt::InterruptTime() - start, 600000000);  // neither waited out the 60 s
    EXPECT_EQ(camera->m_pIdleIrp, nullptr);
    EXPECT_EQ(camera->m_IdleCancellers, 0);
    EXPECT_EQ(camera->m_pIdleIrpToFree, nullptr);
    EXPECT_FALSE(machine->Bus().IdleRequestPending(device.pdo));
    pDevExt->DevicePowerState = PowerDeviceD0;
  }
  EXPECT_EQ(verifier_messages_.load(), 0);
}

}  // namespace
