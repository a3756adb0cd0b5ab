// Devices: AddDevice, the device mutex, and plug-and-play requests on the FDO, calling the
// minidriver's device dispatch in the order ks.h describes.
#include <nt_harness.h>

#include "ks_internal.h"

namespace ksk {

// Returns the descriptor's own dispatch table, or a static value-initialised table whose callbacks
// are all null when the descriptor has none, so callers test single callbacks without first
// testing the table pointer.
const KSDEVICE_DISPATCH* DispatchOf(const KSDEVICE_DESCRIPTOR* descriptor) {
  static constexpr KSDEVICE_DISPATCH kNone = {};
  return descriptor->Dispatch ? descriptor->Dispatch : &kNone;
}

const KSDEVICE_DISPATCH* DispatchOf(Device* device) { return DispatchOf(device->object.ks.Descriptor); }

namespace {

// Completion routine for ForwardAndWait: it wakes the waiting thread and returns
// STATUS_MORE_PROCESSING_REQUIRED, so the I/O manager stops completing the IRP and the caller
// still owns it and must complete it itself.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Makes the bag first and the pooled record second, freeing the bag if the record fails; a null
// result tells AddDevice to delete the FDO. The device begins in the working system state and D0.
Device* NewDevice(PDEVICE_OBJECT fdo, PDEVICE_OBJECT pdo, const KSDEVICE_DESCRIPTOR* descriptor) {
  KSOBJECT_BAG bag = CreateBag();
  if (!bag) return nullptr;
  auto* device = PoolNew<Device>(kDeviceTag);
  if (!device) {
    FreeBag(bag);
    return nullptr;
  }
  // Both device and owner point at this record, so HeaderOf(&ks) leads back to it for
  // KsAcquireDevice, KsReleaseDevice and KsGetDevice.
  device->object.header = {ObjectType::Device, device, device};
  KSDEVICE& ks = device->object.ks;
  // Zeroes every KSDEVICE field first, so Started and NextDeviceObject begin FALSE and null until
  // set elsewhere.
  ks = {};
  ks.Descriptor = descriptor;
  ks.Bag = bag;
  ks.FunctionalDeviceObject = fdo;
  ks.PhysicalDeviceObject = pdo;
  ks.SystemPowerState = PowerSystemWorking;
  ks.DevicePowerState = PowerDeviceD0;
  KeInitializeMutex(&device->mutex, 0);
  *static_cast<Device**>(fdo->DeviceExtension) = device;
  return device;
}

// Factories first: their descriptors may live in the device's bag.
void DestroyDevice(Device* device) {
  // Kept aside because the record holding it is freed before IoDeleteDevice needs the FDO.
  PDEVICE_OBJECT fdo = device->object.ks.FunctionalDeviceObject;
  // The PnP manager removes a device only once its handles are closed.
  if (DeleteFactories(device, false) != 0) harness::nt::VerifierReport("KS device removed while filters are open");
  FreeBag(device->object.ks.Bag);
  // NextDeviceObject can be null when attaching failed in AddDevice, and detaching happens only
  // when it is set.
  if (device->object.ks.NextDeviceObject) IoDetachDevice(device->object.ks.NextDeviceObject);
  *static_cast<Device**>(fdo->DeviceExtension) = nullptr;
  // The extension was cleared just above, so DeviceFromFdo on this FDO yields null instead of the
  // freed record.
  PoolDelete(device, kDeviceTag);
  IoDeleteDevice(fdo);
}

// The device stops: Stop, then the factories made to go at stop.
void StopDevice(Device* device, PIRP irp) {
  // Stop is skipped for a device that is not started, so a STOP followed by REMOVE calls the
  // minidriver's Stop once.
  if (!device->object.ks.Started) return;
  if (DispatchOf(device)->Stop) DispatchOf(device)->Stop(&device->object.ks, irp);
  // Only factories created with KSCREATE_ITEM_FREEONSTOP go; the rest stay listed for the next
  // start.
  DeleteFactories(device, true);
  device->object.ks.Started = FALSE;
}

// Start runs on every START_DEVICE, but PostStart runs only when Start succeeds on a stopped
// device. For example, a second START on a started device returns Start's status without calling
// PostStart.
NTSTATUS StartDevice(Device* device, PIRP irp) {
  const KSDEVICE_DISPATCH* dispatch = DispatchOf(device);
  bool was_started = device->object.ks.Started;
  NTSTATUS status = dispatch->Start ? dispatch->Start(&device->object.ks, irp, nullptr, nullptr) : STATUS_SUCCESS;
  if (!NT_SUCCESS(status) || was_started) return status;
  device->object.ks.Started = TRUE;
  return dispatch->PostStart ? dispatch->PostStart(&device->object.ks) : STATUS_SUCCESS;
}

// The lower stack starts first, and the minidriver starts only if it succeeded; either way the IRP
// is completed here.
NTSTATUS PnpStart(Device* device, PIRP irp) {
  NTSTATUS status = ForwardAndWait(device, irp);
  if (NT_SUCCESS(status)) status = StartDevice(device, irp);
  return Complete(irp, status);
}

NTSTATUS PnpStop(Device* device, PIRP irp) {
  StopDevice(device, irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(device, irp);
}

// Order: Stop if started, then Remove, then pass down, then destroy. DestroyDevice must follow
// PassDown because PassDown needs NextDeviceObject, which DestroyDevice detaches.
NTSTATUS PnpRemove(Device* device, PIRP irp) {
  StopDevice(device, irp);
  if (DispatchOf(device)->Remove) DispatchOf(device)->Remove(&device->object.ks, irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = PassDown(device, irp);
  DestroyDevice(device);
  return status;
}

// Only notifies the minidriver; stopping and destroying are left to the REMOVE_DEVICE that
// follows.
NTSTATUS PnpSurpriseRemoval(Device* device, PIRP irp) {
  if (DispatchOf(device)->SurpriseRemoval) DispatchOf(device)->SurpriseRemoval(&device->object.ks, irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(device, irp);
}

// Lower drivers fill the capabilities first, so QueryCapabilities sees and may change their
// values; its status replaces the lower one.
NTSTATUS PnpQueryCapabilities(Device* device, PIRP irp) {
  NTSTATUS status = ForwardAndWait(device, irp);
  PFNKSDEVICEQUERYCAPABILITIES query = DispatchOf(device)->QueryCapabilities;
  if (NT_SUCCESS(status) && query) {
    status = query(&device->object.ks, irp, IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities);
  }
  return Complete(irp, status);
}

// QUERY_STOP and QUERY_REMOVE: the minidriver may refuse before the request goes down.
NTSTATUS PnpQuery(Device* device, PIRP irp, PFNKSDEVICEIRP query) {
  // A missing callback counts as consent.
  NTSTATUS status = query ? query(&device->object.ks, irp) : STATUS_SUCCESS;
  // A refusal is completed here with the minidriver's status, and the lower device never sees the
  // request.
  if (!NT_SUCCESS(status)) return Complete(irp, status);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(device, irp);
}

// CANCEL_STOP and CANCEL_REMOVE: the minidriver hears of it once the lower device has.
NTSTATUS PnpCancel(Device* device, PIRP irp, PFNKSDEVICEIRPVOID cancel) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = ForwardAndWait(device, irp);
  // The callback runs whatever status the lower device returned.
  if (cancel) cancel(&device->object.ks, irp);
  return Complete(irp, status);
}

}  // namespace

// Valid only for a pointer to the ks member of a KsObject; the static_asserts prove that the
// header ends exactly where ks begins for each of the four object kinds, so stepping back
// sizeof(ObjectHeader) bytes reaches it.
ObjectHeader* HeaderOf(const void* public_record) {
  static_assert(offsetof(KsObject<KSDEVICE>, ks) == sizeof(ObjectHeader));
  static_assert(offsetof(KsObject<KSFILTERFACTORY>, ks) == sizeof(ObjectHeader));
  static_assert(offsetof(KsObject<KSFILTER>, ks) == sizeof(ObjectHeader));
  static_assert(offsetof(KsObject<KSPIN>, ks) == sizeof(ObjectHeader));
  return reinterpret_cast<ObjectHeader*>(const_cast<char*>(static_cast<const char*>(public_record)) -
                                         sizeof(ObjectHeader));
}

Device* DeviceFromFdo(PDEVICE_OBJECT fdo) {
  // Returns null for a null FDO, a non-KS device type, a missing extension, or a driver with no
  // registered descriptor, such as after DriverUnload erased its entry.
  if (!fdo || fdo->DeviceType != FILE_DEVICE_KS || !fdo->DeviceExtension || !DescriptorOf(fdo->DriverObject)) {
    return nullptr;
  }
  return *static_cast<Device**>(fdo->DeviceExtension);
}

// Returns the status it stored, so dispatch routines can end with return Complete(...); the IRP
// must not be touched afterwards.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Reuses the current stack location for the lower driver; after the call the IRP belongs to the
// lower stack.
NTSTATUS PassDown(Device* device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device->object.ks.NextDeviceObject, irp);
}

// Forwards synchronously: the completion routine is set for success, error and cancel, and the
// thread waits only when the lower driver pends. The caller must then complete the IRP itself.
NTSTATUS ForwardAndWait(Device* device, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
  // Without STATUS_PENDING the completion routine has already run, so waiting is not needed.
  if (IoCallDriver(device->object.ks.NextDeviceObject, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  return irp->IoStatus.Status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  const KSDEVICE_DESCRIPTOR* descriptor = DescriptorOf(driver);
  // A driver object that never went through KsInitializeDriver has no descriptor.
  if (!descriptor) return STATUS_INVALID_DEVICE_REQUEST;
  PDEVICE_OBJECT fdo = nullptr;
  // The extension holds only the Device pointer that NewDevice stores.
  NTSTATUS status = IoCreateDevice(driver, sizeof(Device*), nullptr, FILE_DEVICE_KS,
                                   FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  Device* device = NewDevice(fdo, pdo, descriptor);
  if (!device) {
    IoDeleteDevice(fdo);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  device->object.ks.NextDeviceObject = IoAttachDeviceToDeviceStack(fdo, pdo);
  const KSDEVICE_DISPATCH* dispatch = DispatchOf(descriptor);
  // On failure DestroyDevice detaches, frees the record and deletes the FDO.
  status = dispatch->Add ? dispatch->Add(&device->object.ks) : STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) {
    DestroyDevice(device);
    return status;
  }
  // Cleared only after Add succeeds, so the FDO is not marked initialised before setup finishes.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  Device* device = DeviceFromFdo(fdo);
  // An FDO whose record is gone fails the request instead of passing it down.
  if (!device) return Complete(irp, STATUS_NO_SUCH_DEVICE);
  const KSDEVICE_DISPATCH* dispatch = DispatchOf(device);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: return PnpStart(device, irp);
    case IRP_MN_STOP_DEVICE: return PnpStop(device, irp);
    case IRP_MN_REMOVE_DEVICE: return PnpRemove(device, irp);
    case IRP_MN_SURPRISE_REMOVAL: return PnpSurpriseRemoval(device, irp);
    case IRP_MN_QUERY_CAPABILITIES: return PnpQueryCapabilities(device, irp);
    case IRP_MN_QUERY_STOP_DEVICE: return PnpQuery(device, irp, dispatch->QueryStop);
    case IRP_MN_QUERY_REMOVE_DEVICE: return PnpQuery(device, irp, dispatch->QueryRemove);
    case IRP_MN_CANCEL_STOP_DEVICE: return PnpCancel(device, irp, dispatch->CancelStop);
    case IRP_MN_CANCEL_REMOVE_DEVICE: return PnpCancel(device, irp, dispatch->CancelRemove);
    // Minor codes not listed above go down unchanged.
    default: return PassDown(device, irp);
  }
}

}  // namespace ksk

void KsAcquireDevice(PKSDEVICE Device) {
  auto* device = static_cast<ksk::Device*>(ksk::HeaderOf(Device)->owner);
  KeWaitForSingleObject(&device->mutex, Executive, KernelMode, FALSE, nullptr);
}

void KsReleaseDevice(PKSDEVICE Device) {
  auto* device = static_cast<ksk::Device*>(ksk::HeaderOf(Device)->owner);
  KeReleaseMutex(&device->mutex, FALSE);
}

PKSDEVICE KsGetDeviceForDeviceObject(PDEVICE_OBJECT FunctionalDeviceObject) {
  ksk::Device* device = ksk::DeviceFromFdo(FunctionalDeviceObject);
  return device ? &device->object.ks : nullptr;
}

// Any KS object's header names its device, so a device passed in yields itself.
PKSDEVICE KsGetDevice(PVOID Object) { return &ksk::HeaderOf(Object)->device->object.ks; }
