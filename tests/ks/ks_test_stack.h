// A device stack for the class driver's tests: a stub bus device (the PDO) whose PnP and
// power requests complete at once, and a tiny minidriver whose device and filter dispatch
// record every call in one journal. Scripted results come from `results`.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ks_harness.h>
#include <nt_harness.h>

namespace kstest {

// Each Record call appends here in call order, so tests compare whole sequences against expected
// event lists; SetUp clears it before each test.
inline std::vector<std::string> journal;
// Keys must match the recorded text exactly, prefixes included; for example, results["lower
// START"] makes the stub PDO fail its start request, while "Start" scripts the minidriver's
// callback.
inline std::map<std::string, NTSTATUS> results;  // by journal name; absent means success

// Appends before looking up the result, so a scripted failure still shows in the journal; returns
// the scripted status, or STATUS_SUCCESS when the name has no entry.
inline NTSTATUS Record(const std::string& event) {
  journal.push_back(event);
  auto it = results.find(event);
  return it == results.end() ? STATUS_SUCCESS : it->second;
}

// The map is built once on first use; a minor code missing from it is named "minor " followed by
// its decimal value, so unexpected requests still show up readably in the journal.
inline std::string PnpName(UCHAR minor) {
  static const std::map<UCHAR, std::string> names = {
      {IRP_MN_START_DEVICE, "START"},         {IRP_MN_STOP_DEVICE, "STOP"},
      {IRP_MN_REMOVE_DEVICE, "REMOVE"},       {IRP_MN_SURPRISE_REMOVAL, "SURPRISE"},
      {IRP_MN_QUERY_STOP_DEVICE, "QUERY_STOP"}, {IRP_MN_CANCEL_STOP_DEVICE, "CANCEL_STOP"},
      {IRP_MN_QUERY_REMOVE_DEVICE, "QUERY_REMOVE"}, {IRP_MN_CANCEL_REMOVE_DEVICE, "CANCEL_REMOVE"},
      {IRP_MN_QUERY_CAPABILITIES, "QUERY_CAPABILITIES"}};
  auto it = names.find(minor);
  return it == names.end() ? "minor " + std::to_string(minor) : it->second;
}

// --- The stub bus device ------------------------------------------------------------------------
inline NTSTATUS LowerPnp(PDEVICE_OBJECT, PIRP irp) {
  // Completes every PnP IRP at once with the scripted status and returns that same status, so
  // nothing below the FDO ever stays pending.
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = Record("lower " + PnpName(stack->MinorFunction));
  // Sets DeviceD1 before completion, so a layer reading the capabilities after this call returns
  // can see the bus's answer beside the minidriver's.
  if (stack->MinorFunction == IRP_MN_QUERY_CAPABILITIES) stack->Parameters.DeviceCapabilities.Capabilities->DeviceD1 = 1;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Both power-state enums put an unspecified value at 0, so subtracting 1 turns PowerDeviceD0 into
// "D0" and PowerSystemWorking into "S0".
inline std::string PowerName(const IO_STACK_LOCATION* stack) {
  return stack->Parameters.Power.Type == DevicePowerState
             ? "D" + std::to_string(stack->Parameters.Power.State.DeviceState - 1)
             : "S" + std::to_string(stack->Parameters.Power.State.SystemState - 1);
}

inline NTSTATUS LowerPower(PDEVICE_OBJECT, PIRP irp) {
  NTSTATUS status = Record("lower power " + PowerName(IoGetCurrentIrpStackLocation(irp)));
  // Called before IoCompleteRequest, because the IRP must not be touched once it is completed.
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// --- The test minidriver ---------------------------------------------------------------------------
inline std::string DState(DEVICE_POWER_STATE s) { return "D" + std::to_string(s - 1); }

// A writable array, because the filter-factory call below takes a non-const string pointer.
inline char16_t kGlobal[] = u"GLOBAL";

inline NTSTATUS Add(PKSDEVICE) { return Record("Add"); }
inline NTSTATUS Start(PKSDEVICE device, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
  KsAcquireDevice(device);
  // The device mutex is held around the read of Started, so the journal shows "Start (started)"
  // when a start arrives for a device that is already started.
  NTSTATUS status = Record(device->Started ? "Start (started)" : "Start");
  KsReleaseDevice(device);
  return status;
}
// Null unless a test sets it, in which case PostStart also creates a filter factory; SetUp does
// not reset it.
inline const KSFILTER_DESCRIPTOR* post_start_descriptor = nullptr;
inline NTSTATUS PostStart(PKSDEVICE device) {
  NTSTATUS status = Record("PostStart");
  // A scripted PostStart failure returns before any factory is made.
  if (!NT_SUCCESS(status) || !post_start_descriptor) return status;
  // KSCREATE_ITEM_FREEONSTOP has the class driver drop this create item when the device stops.
  return KsCreateFilterFactory(device->FunctionalDeviceObject, post_start_descriptor, kGlobal, nullptr,
                               KSCREATE_ITEM_FREEONSTOP, nullptr, nullptr, nullptr);
}
inline NTSTATUS QueryStop(PKSDEVICE, PIRP) { return Record("QueryStop"); }
inline void CancelStop(PKSDEVICE, PIRP) { Record("CancelStop"); }
inline void Stop(PKSDEVICE, PIRP) { Record("Stop"); }
inline NTSTATUS QueryRemove(PKSDEVICE, PIRP) { return Record("QueryRemove"); }
inline void CancelRemove(PKSDEVICE, PIRP) { Record("CancelRemove"); }
inline void Remove(PKSDEVICE, PIRP) { Record("Remove"); }
inline NTSTATUS QueryCapabilities(PKSDEVICE, PIRP, PDEVICE_CAPABILITIES caps) {
  // Set before Record, so the flag is set even when the capabilities step is scripted to fail.
  caps->SurpriseRemovalOK = 1;
  return Record("QueryCapabilities");
}
inline void SurpriseRemoval(PKSDEVICE, PIRP) { Record("SurpriseRemoval"); }
inline void SetPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  // For example, to PowerDeviceD3 and from PowerDeviceD0 records "SetPower D3 from D0".
  Record("SetPower " + DState(to) + " from " + DState(from));
}

// Positional, so the order must follow KSDEVICE_DISPATCH; the two nulls are QueryPower and
// QueryInterface.
inline constexpr KSDEVICE_DISPATCH kDeviceDispatch = {
    Add,         Start,        PostStart, QueryStop,         CancelStop,      Stop,    QueryRemove,
    CancelRemove, Remove,      QueryCapabilities, SurpriseRemoval, nullptr, SetPower, nullptr};
// The descriptor lists no filters and has zero version and flags, so filters exist only through
// factories created later.
inline constexpr KSDEVICE_DESCRIPTOR kDeviceDescriptor = {&kDeviceDispatch, 0, nullptr, 0, 0};

// A driver object as the I/O manager makes one for a driver image.
struct DriverObject {
  DRIVER_OBJECT object = {};
  DRIVER_EXTENSION extension = {};
  // Links the object and its extension both ways; KsInitializeDriver fills
  // DriverExtension->AddDevice through this pointer, and AddDevice() below calls it from there.
  DriverObject() {
    object.DriverExtension = &extension;
    extension.DriverObject = &object;
  }
};

// The stack: bus PDO, and the minidriver's FDO once Add() ran.
class KsStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::nt::Reset();
    harness::ks::ClearFaults();
    journal.clear();
    results.clear();
    // Set on the bus driver object, so PnP and power IRPs sent to pdo_ end in LowerPnp and
    // LowerPower.
    bus_.object.MajorFunction[IRP_MJ_PNP] = LowerPnp;
    bus_.object.MajorFunction[IRP_MJ_POWER] = LowerPower;
    // An ASSERT here ends SetUp early and leaves pdo_ null, which TearDown checks before using it.
    ASSERT_EQ(IoCreateDevice(&bus_.object, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo_), STATUS_SUCCESS);
    ASSERT_EQ(KsInitializeDriver(&driver_.object, nullptr, &kDeviceDescriptor), STATUS_SUCCESS);
  }

  void TearDown() override {
    // Removes the FDO only if a test left it attached, so the minidriver's Remove and the bag's
    // free callbacks run before the leak check.
    if (pdo_ && pdo_->AttachedDevice) harness::ks::SendPnp(pdo_, IRP_MN_REMOVE_DEVICE);
    if (pdo_) IoDeleteDevice(pdo_);
    driver_.object.DriverUnload(&driver_.object);
    // Runs after unload, so pool blocks still live from a test, or from its device, show up as a
    // non-empty report.
    EXPECT_EQ(harness::nt::CheckClean(), "");
    EXPECT_EQ(harness::ks::PinWorkerThreads(), 0u);
  }

  // Calls the AddDevice routine that KsInitializeDriver installed, which attaches the minidriver's
  // FDO above pdo_.
  NTSTATUS AddDevice() { return driver_.object.DriverExtension->AddDevice(&driver_.object, pdo_); }
  // Added and started, journal cleared.
  void AddAndStart() {
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
    ASSERT_EQ(harness::ks::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    journal.clear();
  }
  // Null until AddDevice has attached the FDO.
  PDEVICE_OBJECT fdo() const { return pdo_->AttachedDevice; }
  PKSDEVICE device() const { return harness::ks::DeviceOf(fdo()); }

  DriverObject bus_;
  DriverObject driver_;
  PDEVICE_OBJECT pdo_ = nullptr;
};

}  // namespace kstest
