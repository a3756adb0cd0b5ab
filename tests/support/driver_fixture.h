// A machine with one driver build loaded, for tests of the driver through its real entry
// points. Each test file runs once per build; kBuild says which one this is.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "capture_device.h"
#include "driver_build.h"
#include "host/machine.h"
#include "ks_harness.h"
#include "nt_harness.h"
#include "scratch.h"

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::MachineOptions options;
    options.state_folder = ScratchFolder("state");
    std::filesystem::remove_all(options.state_folder);
    machine = std::make_unique<host::Machine>(options);
    ASSERT_EQ(machine->LoadDriver(kBuild), STATUS_SUCCESS);
  }

  void TearDown() override {
    machine.reset();
    EXPECT_EQ(harness::nt::CheckClean(), "");
    EXPECT_EQ(harness::ks::PinWorkerThreads(), 0u);
    std::error_code ignored;
    std::filesystem::remove_all(ScratchRoot(), ignored);
  }

  static PDEVICE_EXTENSION DevExt(const host::Device& device) {
    return DeviceExtensionOf(harness::ks::DeviceOf(FunctionalDevice(device)));
  }
  static CUsbCamera* Camera(const host::Device& device) { return DevExt(device)->m_pUsbCamera; }
  static PDEVICE_OBJECT FunctionalDevice(const host::Device& device) { return device.top; }

  // Lets the bus thread and the driver's threads run until `done` holds (virtual clock: at most
  // `steps` pauses of 1 ms).
  template <class Predicate>
  static bool RunUntil(Predicate done, int steps = 10000) {
    for (int i = 0; i < steps; ++i) {
      if (done()) return true;
      LARGE_INTEGER pause;
      pause.QuadPart = -10000;
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    return done();
  }

  // Runs both actions on two kernel threads released together, letting the virtual clock
  // move while they run.
  static void AtOnce(const std::function<void()>& first, const std::function<void()>& second) {
    std::atomic<int> ready{0};
    std::atomic<int> done{0};
    auto run = [&](const std::function<void()>& action) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      action();
      done.fetch_add(1);
    };
    std::thread a = harness::nt::StartKernelThread([&] { run(first); });
    std::thread b = harness::nt::StartKernelThread([&] { run(second); });
    EXPECT_TRUE(RunUntil([&] { return done.load() == 2; }));  // the virtual clock moves only while this thread waits
    a.join();
    b.join();
  }

  std::unique_ptr<host::Machine> machine;
};
