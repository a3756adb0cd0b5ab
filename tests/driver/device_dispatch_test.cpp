// The driver's entry, device callbacks, filter callbacks, device records and the C-runtime shim.
#include <gtest/gtest.h>

#include "../support/driver_fixture.h"
#include "camera/virtual_camera.h"
#include "crt_shim.h"
#include "wdf_harness.h"

namespace {

using harness::nt::LivePool;

// Each test gets its own simulated camera and host device record. `machine->Plug` attaches
// `camera_model`, and `device` then holds the `top` and `pdo` handles that the harness calls take.
class DeviceDispatch : public DriverTest {
 protected:
  camera::VirtualCamera camera_model;
  host::Device device;
};

// Only the Win10 build binds the framework, at version 1.15 with the service's registry path.
// Unloading drops the binding, and `unbind_calls` reads 1 for Win10 and 0 for the legacy build.
TEST_F(DeviceDispatch, EntryBindsTheFrameworkOnlyInTheWindows10Build) {
  harness::wdf::Binding binding = harness::wdf::CurrentBinding();
  EXPECT_EQ(binding.bound, kBuild == host::DriverBuild::Win10);
  if (kBuild == host::DriverBuild::Win10) {
    EXPECT_EQ(binding.version.Major, 1u);
    EXPECT_EQ(binding.version.Minor, 15u);
    EXPECT_EQ(binding.registry_path, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\lumacap");
  }
  machine->UnloadDriver();
  binding = harness::wdf::CurrentBinding();
  EXPECT_FALSE(binding.bound);
  EXPECT_EQ(binding.unbind_calls, kBuild == host::DriverBuild::Win10 ? 1 : 0);
}

// A bind fault armed before the reload makes `LoadDriver` return exactly that status, and nothing
// stays bound afterwards.
TEST_F(DeviceDispatch, AFailedFrameworkBindIsTheEntrysResult) {
  if (kBuild != host::DriverBuild::Win10) GTEST_SKIP() << "the legacy build does not bind the framework";
  // The driver is unloaded first so the next `LoadDriver` runs the entry again with the fault
  // armed.
  machine->UnloadDriver();
  harness::wdf::FailNextBind(STATUS_NOT_FOUND);
  EXPECT_EQ(machine->LoadDriver(kBuild), STATUS_NOT_FOUND);
  EXPECT_FALSE(harness::wdf::CurrentBinding().bound);
}

// After add and start, `g_pDevExt` names the new extension, which holds both the capture device
// and the USB camera. Power is D0 and idle is allowed. The one filter factory has reference GLOBAL
// and points at the extension's own descriptor.
TEST_F(DeviceDispatch, AddStartRemoveLeavesNothingBehind) {
  ASSERT_EQ(machine->PlugAndStart(camera_model, &device), STATUS_SUCCESS);
  PDEVICE_EXTENSION pDevExt = DevExt(device);
  ASSERT_NE(pDevExt, nullptr);
  EXPECT_EQ(g_pDevExt, pDevExt);
  EXPECT_NE(pDevExt->m_pCaptureDevice, nullptr);
  EXPECT_NE(pDevExt->m_pUsbCamera, nullptr);
  EXPECT_EQ(pDevExt->DevicePowerState, PowerDeviceD0);
  EXPECT_TRUE(pDevExt->m_bIdleAllowed);
  auto factories = harness::ks::FilterFactories(harness::ks::DeviceOf(device.top));
  ASSERT_EQ(factories.size(), 1u);
  EXPECT_EQ(factories[0].reference, u"GLOBAL");
  EXPECT_EQ(factories[0].create_flags, static_cast<ULONG>(KSCREATE_ITEM_FREEONSTOP));
  EXPECT_EQ(factories[0].descriptor, &pDevExt->m_FilterDescriptor);

  // Both builds allocate the device records from their own kind of non-paged pool.
  POOL_TYPE expected = kBuild == host::DriverBuild::Win10 ? NonPagedPoolNx : NonPagedPool;
  // Every live block with the device tag must come from the build's pool type: NonPagedPoolNx for
  // Win10, NonPagedPool otherwise.
  for (const auto& block : LivePool()) {
    if (block.tag == LUMACAP_TAG_DEVICE) {
      EXPECT_EQ(block.type, expected);
    }
  }
  // Remove must free every device-tagged block and clear `g_pDevExt`.
  ASSERT_EQ(machine->Remove(device), STATUS_SUCCESS);
  EXPECT_EQ(g_pDevExt, nullptr);  // the driver-wide pointer stops naming a removed device
  for (const auto& block : LivePool()) EXPECT_NE(block.tag, LUMACAP_TAG_DEVICE);
}

// The fault matches both the device tag and one record's exact size, so only that record fails and
// the other still allocates. For example, the first case fails only the `sizeof(DEVICE_CONTEXT)`
// block. Plug must return insufficient resources and leave no device-tagged block behind.
TEST_F(DeviceDispatch, AddFailuresFreeWhatWasAllocated) {
  struct Case {
    const char* what;
    size_t size;
  };
  for (const Case& c : {Case{"device context", sizeof(DEVICE_CONTEXT)}, Case{"capture device", sizeof(CCaptureDevice)}}) {
    SCOPED_TRACE(c.what);
    size_t size = c.size;
    harness::nt::FailAllocationsWhere(
        [size](POOL_TYPE, ULONG tag, size_t bytes) { return tag == LUMACAP_TAG_DEVICE && bytes == size; });
    EXPECT_EQ(machine->Plug(camera_model, &device), STATUS_INSUFFICIENT_RESOURCES);
    // Faults are cleared before the pool is checked, so the next case starts with allocation
    // working.
    harness::nt::ClearPoolFaults();
    for (const auto& block : LivePool()) EXPECT_NE(block.tag, LUMACAP_TAG_DEVICE);
  }
}

// The first insertion (the context) failing frees both records; the second (the capture
// device) failing frees the capture device, and the context goes with the device's bag.
// Either way the device's records are freed once each, and the driver-wide pointer keeps
// naming the device added before.
TEST_F(DeviceDispatch, ObjectBagFailuresReturnTheBagsStatus) {
  // The first device plugs successfully, and its extension must stay in `g_pDevExt` through the
  // failing plugs that follow.
  ASSERT_EQ(machine->Plug(camera_model, &device), STATUS_SUCCESS);
  PDEVICE_EXTENSION first = DevExt(device);
  ASSERT_EQ(g_pDevExt, first);
  // This counts live device-tagged blocks. The count taken after the first plug is the baseline,
  // so a failed plug may neither leak its own records nor free the first device's.
  auto deviceBlocks = [] {
    size_t n = 0;
    for (const auto& block : LivePool()) n += block.tag == LUMACAP_TAG_DEVICE;
    return n;
  };
  const size_t kept = deviceBlocks();
  // `nth` 1 fails the first object-bag insertion and 2 fails the second. Both must surface the
  // injected `STATUS_NO_MEMORY` from `Plug`.
  for (uint64_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    // A fresh model and device on each pass make each failing plug a new device.
    camera::VirtualCamera other_model;
    host::Device other;
    harness::ks::FailNthObjectBagAdd(nth, STATUS_NO_MEMORY);
    EXPECT_EQ(machine->Plug(other_model, &other), STATUS_NO_MEMORY);
    harness::ks::ClearFaults();
    EXPECT_EQ(deviceBlocks(), kept);
    EXPECT_EQ(g_pDevExt, first);
  }
}

// Calling the Start dispatch again on a started device succeeds, keeps the same `CUsbCamera` and
// adds no USB transfer to the journal.
TEST_F(DeviceDispatch, ASecondStartDoesNotRunSetUpAgain) {
  ASSERT_EQ(machine->PlugAndStart(camera_model, &device), STATUS_SUCCESS);
  CUsbCamera* camera = Camera(device);
  size_t transfers = machine->Bus().GetJournal().Transfers().size();
  PKSDEVICE ksDevice = harness::ks::DeviceOf(device.top);
  EXPECT_EQ(ksDevice->Descriptor->Dispatch->Start(ksDevice, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Camera(device), camera);
  EXPECT_EQ(machine->Bus().GetJournal().Transfers().size(), transfers);
}

// SuspendEnable is set and the power state forced to D3 before PostStart runs with thread creation
// failing. PostStart then returns insufficient resources, adds no filter factory and leaves no
// system thread, yet the state still reads D0 afterwards.
TEST_F(DeviceDispatch, AFailedWorkerThreadFailsPostStartWithoutAFactory) {
  ASSERT_EQ(machine->PlugAndStart(camera_model, &device), STATUS_SUCCESS);
  PKSDEVICE ksDevice = harness::ks::DeviceOf(device.top);
  PDEVICE_EXTENSION pDevExt = DevExt(device);
  pDevExt->SuspendEnable = 1;
  pDevExt->DevicePowerState = PowerDeviceD3;
  harness::nt::FailNextThreadCreation();
  size_t factories = harness::ks::FilterFactories(ksDevice).size();
  EXPECT_EQ(ksDevice->Descriptor->Dispatch->PostStart(ksDevice), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(harness::ks::FilterFactories(ksDevice).size(), factories);
  EXPECT_EQ(pDevExt->DevicePowerState, PowerDeviceD0);  // the states are reset all the same
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 0u);
}

// The device is plugged but not started, so the stall hits the select-configuration URB that start
// sends. Start reports insufficient resources rather than the USB status.
TEST_F(DeviceDispatch, StartFailureIsReportedAsInsufficientResources) {
  ASSERT_EQ(machine->Plug(camera_model, &device), STATUS_SUCCESS);
  // The camera refuses its configuration.
  machine->Bus().FailUrbsWhere(
      [](const harness::usb::UrbInfo& info) { return info.function == URB_FUNCTION_SELECT_CONFIGURATION; },
      USBD_STATUS_STALL_PID);
  EXPECT_EQ(machine->Start(device), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(DeviceDispatch, CapabilitiesAllowSurpriseRemoval) {
  ASSERT_EQ(machine->PlugAndStart(camera_model, &device), STATUS_SUCCESS);
  DEVICE_CAPABILITIES capabilities;
  ASSERT_EQ(harness::ks::QueryCapabilities(device.top, &capabilities), STATUS_SUCCESS);
  // The capabilities query on the started device must report surprise removal as allowed.
  EXPECT_TRUE(capabilities.SurpriseRemovalOK);
}

// The stream state is forced to RUN so the test can show that surprise removal marks the capture
// device removed and sets the state to STOP. The extension stays readable until the later Remove.
TEST_F(DeviceDispatch, SurpriseRemovalStopsTheStreamsThenRemoveTearsDown) {
  ASSERT_EQ(machine->PlugAndStart(camera_model, &device), STATUS_SUCCESS);
  CCaptureDevice* captureDevice = DevExt(device)->m_pCaptureDevice;
  DevExt(device)->m_VideoStreamState = KSSTATE_RUN;
  ASSERT_EQ(machine->SurpriseRemove(device), STATUS_SUCCESS);
  EXPECT_TRUE(captureDevice->m_bSurpriseRemoved);
  EXPECT_EQ(DevExt(device)->m_VideoStreamState, KSSTATE_STOP);
  EXPECT_EQ(machine->Remove(device), STATUS_SUCCESS);
}

// --- Filters ----------------------------------------------------------------------------------

class FilterCallbacks : public DeviceDispatch {
 protected:
  // Every filter test starts from a plugged and started device. A fatal failure here keeps the
  // test body from running.
  void SetUp() override {
    DeviceDispatch::SetUp();
    ASSERT_EQ(machine->PlugAndStart(camera_model, &device), STATUS_SUCCESS);
    pDevExt = DevExt(device);
  }
  PDEVICE_EXTENSION pDevExt = nullptr;
};

// Opening a filter in D0 clears `m_bIdleAllowed` and counts the open without any USB transfer.
// Closing it brings the count back to zero.
TEST_F(FilterCallbacks, OpeningInD0OnlyClearsTheIdleFlag) {
  size_t transfers = machine->Bus().GetJournal().Transfers().size();
  harness::ks::FilterHandle filter;
  ASSERT_EQ(harness::ks::OpenFilter(device.top, u"GLOBAL", &filter), STATUS_SUCCESS);
  EXPECT_FALSE(pDevExt->m_bIdleAllowed);
  EXPECT_EQ(pDevExt->m_OpenFilterCount, 1);
  EXPECT_EQ(machine->Bus().GetJournal().Transfers().size(), transfers);
  EXPECT_EQ(harness::ks::CloseFilter(filter), STATUS_SUCCESS);
  EXPECT_EQ(pDevExt->m_OpenFilterCount, 0);
}

// With two filters open, closing the first keeps idle disallowed. Closing the last allows idle
// only when SuspendEnable is 1; the loop checks 0, then 1.
TEST_F(FilterCallbacks, ClosingTheLastFilterAllowsIdleOnlyWithSuspendEnabled) {
  for (ULONG suspend : {0u, 1u}) {
    SCOPED_TRACE(suspend);
    pDevExt->SuspendEnable = suspend;
    harness::ks::FilterHandle first, second;
    ASSERT_EQ(harness::ks::OpenFilter(device.top, u"GLOBAL", &first), STATUS_SUCCESS);
    ASSERT_EQ(harness::ks::OpenFilter(device.top, u"GLOBAL", &second), STATUS_SUCCESS);
    harness::ks::CloseFilter(first);
    EXPECT_FALSE(pDevExt->m_bIdleAllowed);  // one is still open
    harness::ks::CloseFilter(second);
    EXPECT_EQ(pDevExt->m_bIdleAllowed, suspend ? TRUE : FALSE);
  }
}

// An idle request first takes the device to D2 with the bus suspended and the request pending.
// Opening a filter then cancels the request, wakes the device to D0, clears `m_pIdleIrp` and
// leaves `m_IdleTicks` at 1.
TEST_F(FilterCallbacks, OpeningWhileSuspendedCancelsTheIdleRequestAndWakesTheDevice) {
  CUsbCamera* camera = Camera(device);
  ASSERT_EQ(camera->SubmitIdleRequest(), STATUS_SUCCESS);
  ASSERT_TRUE(RunUntil([&] { return pDevExt->DevicePowerState == PowerDeviceD2; }));
  EXPECT_TRUE(machine->Bus().Suspended(device.pdo));
  EXPECT_TRUE(machine->Bus().IdleRequestPending(device.pdo));

  harness::ks::FilterHandle filter;
  ASSERT_EQ(harness::ks::OpenFilter(device.top, u"GLOBAL", &filter), STATUS_SUCCESS);
  EXPECT_TRUE(RunUntil([&] { return pDevExt->DevicePowerState == PowerDeviceD0; }));
  EXPECT_FALSE(machine->Bus().Suspended(device.pdo));
  EXPECT_FALSE(machine->Bus().IdleRequestPending(device.pdo));
  EXPECT_EQ(camera->m_pIdleIrp, nullptr);
  EXPECT_EQ(camera->m_IdleTicks, 1u);
  EXPECT_FALSE(pDevExt->m_bIdleAllowed);
  harness::ks::CloseFilter(filter);
}

// The get slot holds `FilterPropertySet` and the set slot holds `FilterPropertyGet`. Both requests
// failing with `STATUS_UNSUCCESSFUL` shows each handler refuses the other direction.
TEST_F(FilterCallbacks, PropertyRequestsNeedTheirOwnDirection) {
  // One item whose handlers are swapped: a GET reaches the set handler and the reverse.
  static KSPROPERTY_ITEM item = {};
  item.PropertyId = 1;
  item.GetPropertyHandler = reinterpret_cast<PFNKSHANDLER>(FilterPropertySet);
  item.SetPropertyHandler = reinterpret_cast<PFNKSHANDLER>(FilterPropertyGet);
  item.MinProperty = sizeof(KSPROPERTY);
  item.MinData = sizeof(ULONG);
  static const GUID set = {0x1234, 0x5678, 0x9abc, {1, 2, 3, 4, 5, 6, 7, 8}};
  pDevExt->m_PropertySets[0] = KSPROPERTY_SET{&set, 1, &item, 0, nullptr};
  pDevExt->m_FilterAutomation.PropertySetsCount = 1;

  harness::ks::FilterHandle filter;
  ASSERT_EQ(harness::ks::OpenFilter(device.top, u"GLOBAL", &filter), STATUS_SUCCESS);
  ULONG value = 0;
  EXPECT_EQ(harness::ks::GetProperty(filter, set, 1, 0, {}, harness::ks::DataBytes(value)).status,
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(harness::ks::SetProperty(filter, set, 1, 0, {}, harness::ks::DataBytes(value)).status,
            STATUS_UNSUCCESSFUL);
  harness::ks::CloseFilter(filter);
  // Setting the count back to zero means the extension no longer lists the test's set.
  pDevExt->m_FilterAutomation.PropertySetsCount = 0;
}

// --- Records and the C-runtime shim ------------------------------------------------------------

TEST(DeviceRecords, ResolutionIndexIsTheFirstExactMatch) {
  // `ResolutionIndex` returns the first exact width and height match, or -1. For example, 640x480
  // gives 12 and 160x120 gives 0, while 1920x1200 and a negative height both give -1.
  struct Case {
    LONG width, height, index;
  };
  for (const Case& c : {Case{640, 480, 12}, Case{320, 184, 4}, Case{1280, 960, 21}, Case{1920, 1200, -1},
                        Case{640, -480, -1}, Case{160, 120, 0}, Case{2048, 1536, 25}}) {
    EXPECT_EQ(ResolutionIndex(c.width, c.height), c.index) << c.width << "x" << c.height;
  }
}

class CrtShim : public DriverTest {};

// This marks `reached` before `DrvExit(7)`, so the test can see the thread ran up to the exit
// call.
void ExitingThread(PVOID context) {
  *static_cast<int*>(context) = 1;
  DrvExit(7);
}

// `DrvMalloc(0)` still returns a paged-pool block with the CRT tag and size 0. `DrvFree` accepts
// null, and `DrvCallocRealloc` returns null for a null pointer or a zero size.
TEST_F(CrtShim, AllocatesPagedPoolAndEndsOnlyTheCallingThread) {
  void* block = DrvMalloc(0);
  ASSERT_NE(block, nullptr);
  auto live = LivePool();
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back().type, PagedPool);
  EXPECT_EQ(live.back().tag, static_cast<ULONG>(LUMACAP_TAG_CRT));
  EXPECT_EQ(live.back().size, 0u);
  DrvFree(block);
  DrvFree(nullptr);
  EXPECT_EQ(DrvCallocRealloc(nullptr, 16), nullptr);
  EXPECT_EQ(DrvCallocRealloc(&block, 0), nullptr);

  int reached = 0;
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ExitingThread, &reached),
            STATUS_SUCCESS);
  PVOID thread;
  // The thread object is referenced before its handle is closed so the wait below still has an
  // object. The test carrying on past the wait shows `DrvExit` ended only that thread.
  ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
  ZwClose(handle);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  EXPECT_EQ(reached, 1);
}

}  // namespace
