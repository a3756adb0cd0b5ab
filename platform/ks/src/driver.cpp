// The class driver's side of a minidriver's driver object: its dispatch routines, AddDevice
// and unload, and the device descriptor each driver object was initialised with.
#include <algorithm>

#include "ks_internal.h"

namespace {

// One entry per driver object at most, because KsInitializeDriver erases an existing entry before
// adding; every access holds g_drivers_lock.
struct DriverEntry {
  PDRIVER_OBJECT driver;
  const KSDEVICE_DESCRIPTOR* descriptor;
};

std::mutex g_drivers_lock;
std::vector<DriverEntry> g_drivers;

// Cleanup needs no per-handle work here and always succeeds.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp) { return ksk::Complete(irp, STATUS_SUCCESS); }

// Forwarded to the lower device; an FDO without a device record fails instead.
NTSTATUS DispatchSystemControl(PDEVICE_OBJECT fdo, PIRP irp) {
  ksk::Device* device = ksk::DeviceFromFdo(fdo);
  return device ? ksk::PassDown(device, irp) : ksk::Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

struct MajorFunction {
  UCHAR major;
  PDRIVER_DISPATCH dispatch;
};
// Major codes missing from this table keep whatever handler the driver object already had.
constexpr MajorFunction kMajorFunctions[] = {
    {IRP_MJ_CREATE, ksk::DispatchCreate},
    {IRP_MJ_CLOSE, ksk::DispatchClose},
    {IRP_MJ_CLEANUP, DispatchCleanup},
    {IRP_MJ_DEVICE_CONTROL, ksk::DispatchDeviceControl},
    {IRP_MJ_PNP, ksk::DispatchPnp},
    {IRP_MJ_POWER, ksk::DispatchPower},
    {IRP_MJ_SYSTEM_CONTROL, DispatchSystemControl},
};

void DriverUnload(PDRIVER_OBJECT driver) {
  ksk::EndIdleWorkers(driver);
  std::lock_guard lock(g_drivers_lock);
  // Once the entry is gone, DescriptorOf, and through it DeviceFromFdo, return null for this
  // driver's FDOs.
  std::erase_if(g_drivers, [driver](const DriverEntry& e) { return e.driver == driver; });
}

}  // namespace

namespace ksk {

// Linear search under the lock; returns null for a driver that is not registered.
const KSDEVICE_DESCRIPTOR* DescriptorOf(PDRIVER_OBJECT driver) {
  std::lock_guard lock(g_drivers_lock);
  for (const DriverEntry& e : g_drivers) {
    if (e.driver == driver) return e.descriptor;
  }
  return nullptr;
}

}  // namespace ksk

NTSTATUS KsInitializeDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING, const KSDEVICE_DESCRIPTOR* Descriptor) {
  // Factories listed in the device descriptor are not created by this class driver.
  if (!DriverObject || !DriverObject->DriverExtension || !Descriptor || Descriptor->FilterDescriptorsCount != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  for (const MajorFunction& m : kMajorFunctions) DriverObject->MajorFunction[m.major] = m.dispatch;
  DriverObject->DriverExtension->AddDevice = ksk::AddDevice;
  DriverObject->DriverUnload = DriverUnload;
  std::lock_guard lock(g_drivers_lock);
  // Initialising again replaces the descriptor instead of adding a second entry.
  std::erase_if(g_drivers, [DriverObject](const DriverEntry& e) { return e.driver == DriverObject; });
  g_drivers.push_back({DriverObject, Descriptor});
  return STATUS_SUCCESS;
}
