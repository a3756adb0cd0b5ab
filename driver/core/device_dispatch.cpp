// The driver's outermost layer: its entry, the device descriptor and the device-level
// plug-and-play and power callbacks, each a thin body under the device lock.
#include "capture_device.h"
#include "capture_pin.h"

#include <new>

// The most recently added device; the capture pin's format handlers read it.
PDEVICE_EXTENSION g_pDevExt = NULL;

namespace {

// Declared ahead so the dispatch table below can name them.
NTSTATUS DeviceAdd(PKSDEVICE device);
NTSTATUS DeviceStart(PKSDEVICE device, PIRP irp, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated);
NTSTATUS DevicePostStart(PKSDEVICE device);
void DeviceStopRemove(PKSDEVICE device, PIRP irp);
NTSTATUS DeviceQueryCapabilities(PKSDEVICE device, PIRP irp, PDEVICE_CAPABILITIES capabilities);
void DeviceSurpriseRemoval(PKSDEVICE device, PIRP irp);
void DeviceSetPower(PKSDEVICE device, PIRP irp, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from);

// Stop and Remove share one handler; the NULL slots leave those requests to the kernel-streaming
// defaults.
const KSDEVICE_DISPATCH g_DeviceDispatch = {
    DeviceAdd,                // Add
    DeviceStart,              // Start
    DevicePostStart,          // PostStart
    NULL,                     // QueryStop
    NULL,                     // CancelStop
    DeviceStopRemove,         // Stop
    NULL,                     // QueryRemove
    NULL,                     // CancelRemove
    DeviceStopRemove,         // Remove
    DeviceQueryCapabilities,  // QueryCapabilities
    DeviceSurpriseRemoval,    // SurpriseRemoval
    NULL,                     // QueryPower
    DeviceSetPower,           // SetPower
    NULL,                     // QueryInterface
};

// Lists no filter descriptors, so no factory comes with the device; post-start builds one from the
// extension's m_FilterDescriptor.
const KSDEVICE_DESCRIPTOR g_DeviceDescriptor = {&g_DeviceDispatch, 0, NULL, 0, 0};

WCHAR g_GlobalReference[] = u"GLOBAL";

PDEVICE_CONTEXT ContextOf(PKSDEVICE device) {
  return device ? static_cast<PDEVICE_CONTEXT>(device->Context) : NULL;
}

// Yields NULL when the device, its context or its capture device is missing; each handler below
// then does nothing or fails.
CCaptureDevice* CaptureDeviceOf(PKSDEVICE device) {
  PDEVICE_CONTEXT context = ContextOf(device);
  return context ? context->DevExt.m_pCaptureDevice : NULL;
}

// Clearing the pointer after freeing keeps a second call from freeing it again.
void FreeDeviceContextBuffers(PDEVICE_CONTEXT context) {
  if (context->DevExt.m_pStillImageBuffer) {
    ExFreePool(context->DevExt.m_pStillImageBuffer);
    context->DevExt.m_pStillImageBuffer = NULL;
  }
}

void FreeDeviceContext(PVOID item) {
  if (!item) return;
  auto* context = static_cast<PDEVICE_CONTEXT>(item);
  // The driver-wide pointer never outlives the device it names.
  InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_pDevExt), NULL, &context->DevExt);
  FreeDeviceContextBuffers(context);
  ExFreePoolWithTag(context, LUMACAP_TAG_DEVICE);
}

void FreeCaptureDevice(PVOID item) {
  if (!item) return;
  // The object was built with placement new in pool storage, so its destructor is called by hand
  // before the storage goes back to the pool.
  auto* captureDevice = static_cast<CCaptureDevice*>(item);
  captureDevice->~CCaptureDevice();
  ExFreePoolWithTag(captureDevice, LUMACAP_TAG_DEVICE);
}

// The object bag is changed only while the device lock is held.
NTSTATUS AddToBag(PKSDEVICE device, PVOID item, PFNKSFREE free) {
  KsAcquireDevice(device);
  NTSTATUS status = KsAddItemToObjectBag(device->Bag, item, free);
  KsReleaseDevice(device);
  return status;
}

// Both blocks are allocated and zeroed before use, so members the constructor leaves unset start
// at zero; if either allocation fails both are freed.
NTSTATUS DeviceAdd(PKSDEVICE device) {
  auto* context = static_cast<PDEVICE_CONTEXT>(
      ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, sizeof(DEVICE_CONTEXT), LUMACAP_TAG_DEVICE));
  void* storage = ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, sizeof(CCaptureDevice), LUMACAP_TAG_DEVICE);
  if (!context || !storage) {
    if (context) ExFreePoolWithTag(context, LUMACAP_TAG_DEVICE);
    if (storage) ExFreePoolWithTag(storage, LUMACAP_TAG_DEVICE);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(context, sizeof(DEVICE_CONTEXT));
  context->m_pKsDevice = device;
  RtlZeroMemory(storage, sizeof(CCaptureDevice));
  CCaptureDevice* captureDevice = new (storage) CCaptureDevice(device);

  // If the bag refuses the context, the bag owns neither block yet, so both are freed here.
  NTSTATUS status = AddToBag(device, context, FreeDeviceContext);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(context, LUMACAP_TAG_DEVICE);
    FreeCaptureDevice(captureDevice);
    return status;
  }
  device->Context = context;
  // From here the bag owns the context and frees it with the device; a failed add frees only the
  // capture device, and CaptureDeviceOf then returns NULL for this device.
  status = AddToBag(device, captureDevice, FreeCaptureDevice);
  if (!NT_SUCCESS(status)) {
    FreeCaptureDevice(captureDevice);
    return status;
  }
  context->DevExt.m_pCaptureDevice = captureDevice;
  // Set last, only after both adds succeed; a later device replaces it.
  g_pDevExt = &context->DevExt;
  return STATUS_SUCCESS;
}

NTSTATUS StartDevice(PKSDEVICE device) {
  // A repeated start returns success without initializing again.
  if (device->Started) return STATUS_SUCCESS;
  CCaptureDevice* captureDevice = CaptureDeviceOf(device);
  if (!captureDevice) return STATUS_INSUFFICIENT_RESOURCES;
  KsAcquireDevice(device);
  NTSTATUS status = captureDevice->InitializeDevice();
  KsReleaseDevice(device);
  // Any failure of InitializeDevice is reported as STATUS_INSUFFICIENT_RESOURCES.
  return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS PostStartDevice(PKSDEVICE device) {
  CCaptureDevice* captureDevice = CaptureDeviceOf(device);
  if (!captureDevice) return STATUS_INSUFFICIENT_RESOURCES;
  KsAcquireDevice(device);
  // The filter factory is created only after the worker starts; KSCREATE_ITEM_FREEONSTOP has its
  // create item freed when the device stops, and GLOBAL is its reference string.
  NTSTATUS status = captureDevice->StartWorker();
  if (NT_SUCCESS(status)) {
    status = KsCreateFilterFactory(device->FunctionalDeviceObject, &ContextOf(device)->DevExt.m_FilterDescriptor,
                                   g_GlobalReference, NULL, KSCREATE_ITEM_FREEONSTOP, NULL, NULL, NULL);
  }
  KsReleaseDevice(device);
  return status;
}

NTSTATUS DeviceStart(PKSDEVICE device, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) { return StartDevice(device); }

NTSTATUS DevicePostStart(PKSDEVICE device) { return PostStartDevice(device); }

// Serves both the Stop and Remove slots of the dispatch table.
void DeviceStopRemove(PKSDEVICE device, PIRP) {
  CCaptureDevice* captureDevice = CaptureDeviceOf(device);
  if (!captureDevice) return;
  KsAcquireDevice(device);
  captureDevice->UninitializeDevice();
  KsReleaseDevice(device);
}

void DeviceSurpriseRemoval(PKSDEVICE device, PIRP) {
  CCaptureDevice* captureDevice = CaptureDeviceOf(device);
  if (!captureDevice) return;
  KsAcquireDevice(device);
  captureDevice->SurpriseRemoval();
  KsReleaseDevice(device);
}

// Only the target power state reaches the capture device; the previous state is ignored.
void DeviceSetPower(PKSDEVICE device, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE) {
  CCaptureDevice* captureDevice = CaptureDeviceOf(device);
  if (!captureDevice) return;
  KsAcquireDevice(device);
  captureDevice->SetPower(to);
  KsReleaseDevice(device);
}

// Reports the device as removable without warning, matching the SurpriseRemoval handler above; it
// touches no driver state.
NTSTATUS DeviceQueryCapabilities(PKSDEVICE device, PIRP, PDEVICE_CAPABILITIES capabilities) {
  KsAcquireDevice(device);
  capabilities->SurpriseRemovalOK = TRUE;
  KsReleaseDevice(device);
  return STATUS_SUCCESS;
}

}  // namespace

// The capture pin mutex is set up before KsInitializeDriver, since devices and pins can appear
// only after that call.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  InitializeCapturePinMutex();
  return KsInitializeDriver(DriverObject, RegistryPath, &g_DeviceDescriptor);
}
