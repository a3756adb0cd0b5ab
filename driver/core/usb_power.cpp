// CUsbDevice: device power requests and USB selective suspend (the idle request).
#include "usb_device.h"

namespace {

constexpr LONGLONG kIdleCancelWait = -600000000;  // 60 s, relative, in 100 ns

struct PowerWait {
  KEVENT event;
  NTSTATUS status;
};

void PowerRequestComplete(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus) {
  auto* wait = static_cast<PowerWait*>(context);
  wait->status = ioStatus->Status;
  KeSetEvent(&wait->event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

BOOLEAN IsLegacyWdm() { return !IoIsWdmVersionAvailable(6, 0); }

NTSTATUS CUsbDevice::RequestDevicePower(DEVICE_POWER_STATE state, BOOLEAN wait) {
  POWER_STATE powerState;
  powerState.DeviceState = state;
  if (!wait) return PoRequestPowerIrp(m_pLowerDeviceObject, IRP_MN_SET_POWER, powerState, NULL, NULL, NULL);
  PowerWait request;
  request.status = STATUS_SUCCESS;
  KeInitializeEvent(&request.event, NotificationEvent, FALSE);
  NTSTATUS status =
      PoRequestPowerIrp(m_pLowerDeviceObject, IRP_MN_SET_POWER, powerState, PowerRequestComplete, &request, NULL);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&request.event, Executive, KernelMode, FALSE, NULL);
    status = request.status;
  }
  return status;
}

NTSTATUS CUsbDevice::SubmitIdleRequest() {
  PIRP irp = IoAllocateIrp(m_pLowerDeviceObject->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pIdleIrp), irp, NULL) != NULL) {
    IoFreeIrp(irp);  // one idle request at a time
    return STATUS_UNSUCCESSFUL;
  }
  if (InterlockedCompareExchange(&m_pDevExt->DevicePowerState, 0, PowerDeviceD0) != PowerDeviceD0) {
    DbgPrint("Invalid device power state (%d)\n", m_pDevExt->DevicePowerState);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pIdleIrp), NULL);
    IoFreeIrp(irp);
    return STATUS_UNSUCCESSFUL;
  }
  m_IdleCallbackInfo.IdleCallback = IdleCallback;
  m_IdleCallbackInfo.IdleContext = this;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
  next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
  next->Parameters.DeviceIoControl.Type3InputBuffer = &m_IdleCallbackInfo;
  m_IdleTicks = 0;
  KeInitializeEvent(&m_IdleEvent, SynchronizationEvent, FALSE);
  IoSetCompletionRoutine(irp, IdleRequestCompletion, this, TRUE, TRUE, TRUE);
  IoCallDriver(m_pLowerDeviceObject, irp);
  return STATUS_SUCCESS;
}

void CUsbDevice::IdleCallback(PVOID context) {
  auto* device = static_cast<CUsbDevice*>(context);
  PDEVICE_EXTENSION pDevExt = device->m_pDevExt;
  if (!pDevExt || !pDevExt->m_bStartDone || !pDevExt->m_bIdleAllowed || pDevExt->DevicePowerState != 0) return;
  device->RequestDevicePower(IsLegacyWdm() ? PowerDeviceD3 : PowerDeviceD2, TRUE);
}

// The IRP is freed here unless callers of CancelIdleRequest are cancelling it right now;
// then the last of them frees it once every IoCancelIrp on it has returned.
NTSTATUS CUsbDevice::IdleRequestCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* device = static_cast<CUsbDevice*>(context);
  KIRQL irql;
  KeAcquireSpinLock(&device->m_IdleLock, &irql);
  InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&device->m_pIdleIrp), NULL);
  BOOLEAN cancelling = device->m_IdleCancellers > 0;
  if (cancelling) device->m_pIdleIrpToFree = irp;
  KeReleaseSpinLock(&device->m_IdleLock, irql);
  if (!cancelling) IoFreeIrp(irp);
  device->m_IdleTicks = 1;
  KeSetEvent(&device->m_IdleEvent, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Several callers may cancel at once (filter create runs without the device lock). Each one
// that finds the IRP counts itself in m_IdleCancellers until its wait has ended; the event is
// reinitialised only by the first, each woken caller passes the wake-up on to the next, and
// the last one out frees an IRP whose completion ran meanwhile.
NTSTATUS CUsbDevice::CancelIdleRequest() {
  KIRQL irql;
  KeAcquireSpinLock(&m_IdleLock, &irql);
  PIRP irp = m_pIdleIrp;
  if (irp && m_IdleCancellers++ == 0) KeInitializeEvent(&m_IdleEvent, SynchronizationEvent, FALSE);
  KeReleaseSpinLock(&m_IdleLock, irql);
  if (!irp) return STATUS_SUCCESS;

  IoCancelIrp(irp);
  LARGE_INTEGER timeout;
  timeout.QuadPart = kIdleCancelWait;
  NTSTATUS status = KeWaitForSingleObject(&m_IdleEvent, Executive, KernelMode, FALSE, &timeout);

  KeAcquireSpinLock(&m_IdleLock, &irql);
  LONG others = --m_IdleCancellers;
  PIRP completed = m_pIdleIrpToFree;
  if (others == 0) m_pIdleIrpToFree = NULL;
  KeReleaseSpinLock(&m_IdleLock, irql);
  if (others == 0) {
    if (completed) IoFreeIrp(completed);
  } else if (completed) {
    KeSetEvent(&m_IdleEvent, IO_NO_INCREMENT, FALSE);
  }
  return status;
}
