// The device worker on the virtual clock: its 5 s time-outs (only while it has housekeeping),
// the instance entries retried until written, selective suspend asked for on a time-out while
// no filter is open, the camera woken by a filter open and, after a long idle time, on the
// 97th time-out since the idle request completed.
#include "started_camera.h"

namespace {

constexpr LONGLONG kTimeoutMs = 5000;
constexpr ULONG kTimeoutsBeforeWake = 97;

// The state the idle callback puts the camera in on this (WDM 6.0 or later) platform.
constexpr LONG kSuspendedState = PowerDeviceD2;

class DeviceWorker : public StartedCameraTest {
 protected:
  // Starts a camera with the DefaultSettings switches that run the worker.
  void StartWith(ULONG suspend, ULONG autoStart) {
    harness::nt::RegistrySetDword(NextDriverKey() + u"\\DefaultSettings", u"SuspendEnable", suspend);
    harness::nt::RegistrySetDword(NextDriverKey() + u"\\DefaultSettings", u"AutoStartEnable", autoStart);
    Start();
    pDevExt = DevExt(*device);
  }

  // Lets `ms` of virtual time pass; the driver's threads and the bus run meanwhile.
  static void Pass(LONGLONG ms) {
    LARGE_INTEGER pause;
    pause.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
  }

  bool Suspended() const {
    return pDevExt->DevicePowerState == kSuspendedState && machine->Bus().IdleRequestPending(device->pdo);
  }

  // From post-start to just after the first time-out, which finds no filter open.
  void SuspendOnFirstTimeout() {
    Pass(kTimeoutMs - 100);
    ASSERT_EQ(pDevExt->DevicePowerState, PowerDeviceD0);
    ASSERT_FALSE(machine->Bus().IdleRequestPending(device->pdo));
    Pass(200);
    ASSERT_TRUE(RunUntil([&] { return Suspended(); }));
  }

  PDEVICE_EXTENSION pDevExt = nullptr;
};

TEST_F(DeviceWorker, AsksForSelectiveSuspendOnATimeoutWhileNoFilterIsOpen) {
  StartWith(1, 0);
  SuspendOnFirstTimeout();
  EXPECT_TRUE(machine->Bus().Suspended(device->pdo));
  EXPECT_EQ(camera->m_IdleTicks, 0u);  // the idle request is pending, not completed
}

TEST_F(DeviceWorker, AZoomChangeHoldsTheHousekeepingBack) {
  StartWith(1, 0);
  camera->m_bZoomBusy = 1;
  Pass(3 * kTimeoutMs + 100);
  EXPECT_EQ(pDevExt->DevicePowerState, PowerDeviceD0);
  EXPECT_FALSE(machine->Bus().IdleRequestPending(device->pdo));
  camera->m_bZoomBusy = 0;
  Pass(kTimeoutMs);
  EXPECT_TRUE(RunUntil([&] { return Suspended(); }));
}

TEST_F(DeviceWorker, OpeningAFilterWakesTheCameraAndKeepsItAwakeUntilTheLastClose) {
  StartWith(1, 0);
  SuspendOnFirstTimeout();
  harness::ks::FilterHandle filter;
  ASSERT_EQ(harness::ks::OpenFilter(device->top, u"GLOBAL", &filter), STATUS_SUCCESS);
  EXPECT_TRUE(RunUntil([&] { return pDevExt->DevicePowerState == PowerDeviceD0; }));
  EXPECT_FALSE(machine->Bus().Suspended(device->pdo));
  // Time-outs while the filter is open ask for nothing.
  Pass(4 * kTimeoutMs);
  EXPECT_EQ(pDevExt->DevicePowerState, PowerDeviceD0);
  EXPECT_FALSE(machine->Bus().IdleRequestPending(device->pdo));
  // Closed again: the next time-out suspends the camera once more.
  harness::ks::CloseFilter(filter);
  Pass(kTimeoutMs + 100);
  EXPECT_TRUE(RunUntil([&] { return Suspended(); }));
}

TEST_F(DeviceWorker, WakesTheCameraOnThe97thTimeoutAfterTheIdleRequestCompleted) {
  StartWith(1, 0);
  SuspendOnFirstTimeout();
  // The idle request completes while the camera stays suspended: the idle count starts.
  ASSERT_EQ(camera->CancelIdleRequest(), STATUS_SUCCESS);
  ASSERT_EQ(camera->m_IdleTicks, 1u);
  ASSERT_EQ(pDevExt->DevicePowerState, kSuspendedState);
  Pass((kTimeoutsBeforeWake - 1) * kTimeoutMs + 100);
  EXPECT_EQ(pDevExt->DevicePowerState, kSuspendedState);
  EXPECT_EQ(camera->m_IdleTicks, kTimeoutsBeforeWake);
  Pass(kTimeoutMs);
  EXPECT_EQ(pDevExt->DevicePowerState, PowerDeviceD0);
  EXPECT_FALSE(machine->Bus().Suspended(device->pdo));
}

TEST_F(DeviceWorker, RetriesTheInstanceEntriesEveryTimeoutThenWaitsWithoutOne) {
  harness::nt::FailRegistryWrite(u"InstanceIndex", STATUS_ACCESS_DENIED);
  StartWith(0, 1);
  ASSERT_FALSE(camera->m_bInstanceIndexWritten);
  Pass(2 * kTimeoutMs + 100);  // two retries, both refused
  EXPECT_FALSE(camera->m_bInstanceIndexWritten);
  harness::nt::ClearRegistryFaults();
  Pass(kTimeoutMs - 200);
  EXPECT_FALSE(camera->m_bInstanceIndexWritten);  // nothing happens between time-outs
  Pass(200);
  EXPECT_TRUE(RunUntil([&] { return camera->m_bInstanceIndexWritten != 0; }, 10));
  // Written, and no suspend handling: the worker now waits without a time-out, so a switch
  // turned on meanwhile is seen only once something wakes it.
  pDevExt->SuspendEnable = 1;
  Pass(4 * kTimeoutMs);
  EXPECT_FALSE(machine->Bus().IdleRequestPending(device->pdo));
  KeReleaseSemaphore(&camera->m_WorkerSemaphore, IO_NO_INCREMENT, 1, FALSE);
  Pass(kTimeoutMs + 100);
  EXPECT_TRUE(RunUntil([&] { return Suspended(); }));
}

}  // namespace
