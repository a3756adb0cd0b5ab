// The filter's create and close callbacks (open-filter counting for selective suspend) and
// the two handlers every property item of the filter, its pins and its node uses.
#include "capture_device.h"

namespace {

// Per-filter context: FilterCreate allocates it, the filter's object bag owns it, and FreePoolItem
// frees it when the bag is cleaned up.
typedef struct _FILTER_CONTEXT {
  PKSFILTER m_pKsFilter;
  PKSDEVICE m_pKsDevice;
} FILTER_CONTEXT, *PFILTER_CONTEXT;

// The bag's free callback. It ignores a null item.
void FreePoolItem(PVOID item) {
  if (item) ExFreePool(item);
}

NTSTATUS FilterCreate(PKSFILTER filter, PIRP) {
  auto* context = static_cast<PFILTER_CONTEXT>(
      ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, sizeof(FILTER_CONTEXT), LUMACAP_TAG_DEVICE));
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  context->m_pKsFilter = filter;
  context->m_pKsDevice = KsGetDevice(filter);
  NTSTATUS status = KsAddItemToObjectBag(filter->Bag, context, FreePoolItem);
  // The bag did not take the context, so it is freed here. The filter's Context stays unset.
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(context, LUMACAP_TAG_DEVICE);
    return status;
  }
  // Context is set only after the bag owns it. FilterClose and CaptureDeviceOfRequest reach the
  // device extension through it.
  filter->Context = context;
  PDEVICE_EXTENSION pDevExt = DeviceExtensionOf(context->m_pKsDevice);
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  // A new user wakes a device that selective suspend put to sleep.
  // Filter create runs without the device lock: the flags are read and written atomically.
  LONG open = InterlockedIncrement(&pDevExt->m_OpenFilterCount);
  if (open > 0 && ReadUCharAcquire(&pDevExt->m_bIdleAllowed) && ReadAcquire(&pDevExt->DevicePowerState) != PowerDeviceD0 &&
      pDevExt->m_pUsbCamera) {
    pDevExt->m_pUsbCamera->CancelIdleRequest();
    pDevExt->m_pUsbCamera->RequestDevicePower(PowerDeviceD0, FALSE);
  }
  // While this flag is FALSE, WorkerIdlePass returns early and submits no idle request.
  WriteUCharRelease(&pDevExt->m_bIdleAllowed, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS FilterClose(PKSFILTER filter, PIRP) {
  auto* context = static_cast<PFILTER_CONTEXT>(filter->Context);
  PDEVICE_EXTENSION pDevExt = context ? DeviceExtensionOf(context->m_pKsDevice) : NULL;
  if (!pDevExt) return STATUS_SUCCESS;
  LONG open = InterlockedDecrement(&pDevExt->m_OpenFilterCount);
  // Idle is allowed again only when the last filter closes, the device is in D0, and suspend is
  // enabled. For example, a count going from 2 to 1 leaves idle off. Going from 1 to 0 turns it
  // on, and the worker's next time-out pass submits the idle request.
  if (pDevExt->DevicePowerState == PowerDeviceD0 && open == 0 && !pDevExt->m_bIdleAllowed && pDevExt->SuspendEnable) {
    pDevExt->m_bIdleAllowed = TRUE;
  }
  return STATUS_SUCCESS;
}

// Follows the chain IRP, filter, context, device extension, capture device. Any missing link gives
// NULL.
CCaptureDevice* CaptureDeviceOfRequest(PIRP irp) {
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  auto* context = filter ? static_cast<PFILTER_CONTEXT>(filter->Context) : NULL;
  PDEVICE_EXTENSION pDevExt = context ? DeviceExtensionOf(context->m_pKsDevice) : NULL;
  return pDevExt ? pDevExt->m_pCaptureDevice : NULL;
}

}  // namespace

// Create and close only. There are no process or reset callbacks.
extern const KSFILTER_DISPATCH g_FilterDispatch = {FilterCreate, FilterClose, NULL, NULL};

NTSTATUS FilterPropertyGet(PIRP irp, PKSPROPERTY property, PVOID data) {
  CCaptureDevice* captureDevice = CaptureDeviceOfRequest(irp);
  // A request without the GET flag is refused before it reaches the capture device.
  if (!captureDevice || !(property->Flags & KSPROPERTY_TYPE_GET)) return STATUS_UNSUCCESSFUL;
  return captureDevice->GetDeviceProperty(irp, property, data);
}

NTSTATUS FilterPropertySet(PIRP irp, PKSPROPERTY property, PVOID data) {
  CCaptureDevice* captureDevice = CaptureDeviceOfRequest(irp);
  if (!captureDevice || !(property->Flags & KSPROPERTY_TYPE_SET)) return STATUS_UNSUCCESSFUL;
  return captureDevice->SetDeviceProperty(irp, property, data);
}
