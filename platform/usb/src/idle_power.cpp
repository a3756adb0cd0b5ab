// Selective suspend (the idle notification), device power and PnP requests to the PDO.
#include <algorithm>

#include "bus_core.h"

namespace harness::usb::detail {

namespace {

// The idle notification's USB_IDLE_CALLBACK_INFO arrives in Type3InputBuffer, and the IRP is read
// again from there when the callback is due.
PUSB_IDLE_CALLBACK_INFO IdleInfo(PIRP irp) {
  return static_cast<PUSB_IDLE_CALLBACK_INFO>(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer);
}

// PnP requests the PDO accepts; any other is completed with the status it came with.
constexpr UCHAR kAcceptedPnp[] = {
    IRP_MN_START_DEVICE,       IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE,     IRP_MN_CANCEL_REMOVE_DEVICE,
    IRP_MN_STOP_DEVICE,        IRP_MN_QUERY_STOP_DEVICE,   IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_QUERY_CAPABILITIES,
    IRP_MN_SURPRISE_REMOVAL,
};

// System state -> device state, as a USB port reports it.
constexpr DEVICE_POWER_STATE kDeviceStates[PowerSystemMaximum] = {
    PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD2, PowerDeviceD2, PowerDeviceD2, PowerDeviceD3, PowerDeviceD3,
};

NTSTATUS FillCapabilities(const Device& dev, PDEVICE_CAPABILITIES caps) {
  if (!caps) return STATUS_INVALID_PARAMETER;
  // D1 is reported unsupported and D2 supported, matching kDeviceStates, which maps sleeping
  // system states to D2.
  caps->DeviceD1 = 0;
  caps->DeviceD2 = 1;
  caps->Removable = 1;
  caps->SurpriseRemovalOK = 1;
  caps->UniqueID = 0;
  // The port number serves as both the bus address and the UI number.
  caps->Address = dev.port;
  caps->UINumber = dev.port;
  std::copy(std::begin(kDeviceStates), std::end(kDeviceStates), caps->DeviceState);
  caps->SystemWake = PowerSystemUnspecified;
  caps->DeviceWake = PowerDeviceUnspecified;
  caps->D1Latency = 0;
  caps->D2Latency = 100;
  caps->D3Latency = 100;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS BusCore::SubmitIdle(Device& dev, PIRP irp) {
  // The IRP is marked pending before anything else, so STATUS_PENDING is the right return on every
  // path, including those that finish it at once.
  IoMarkIrpPending(irp);
  PUSB_IDLE_CALLBACK_INFO info = IdleInfo(irp);
  Pending p;
  p.irp = irp;
  p.op = Op::Idle;
  p.submitted = Now();
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  if (!info || !info->IdleCallback) {
    FinishLocked(dev, std::move(p), USBD_STATUS_SUCCESS, STATUS_INVALID_PARAMETER);
  } else if (dev.gone) {
    FinishLocked(dev, std::move(p), USBD_STATUS_SUCCESS, STATUS_DEVICE_NOT_CONNECTED);
  } else if (dev.idle) {
    FinishLocked(dev, std::move(p), USBD_STATUS_SUCCESS, STATUS_DEVICE_BUSY);
  } else if (!Arm(irp)) {
    FinishLocked(dev, std::move(p), USBD_STATUS_SUCCESS, STATUS_CANCELLED);
  } else {
    dev.idle = std::move(p);
    dev.idle_notified = false;
    // Resetting idle_since makes NotifyIdle start the idle delay on its next pass.
    dev.idle_since = -1;
  }
  KeReleaseSpinLock(&lock_, irql);
  Wake();
  return STATUS_PENDING;
}

// Calls the idle callback of one device that has waited idle long enough; true when it did.
bool BusCore::NotifyIdle(int64_t now, int64_t* deadline) {
  USB_IDLE_CALLBACK callback = nullptr;
  PVOID context = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  for (auto& d : devices_) {
    Device& dev = *d;
    // A cancelling notification, or one whose callback has already run, gets no callback.
    if (!dev.idle || dev.idle->cancelling || dev.idle_notified) continue;
    if (Busy(dev)) {
      // Any activity restarts the wait, so the delay counts only uninterrupted idle time.
      dev.idle_since = -1;
      continue;
    }
    if (dev.idle_since < 0) dev.idle_since = now;
    int64_t due = dev.idle_since + dev.idle_delay;
    // With idle_since 1000, idle_delay 500 and now 1200, due is 1500, so the device waits and
    // deadline falls to 1500 if that is earlier.
    if (due > now) {
      *deadline = std::min(*deadline, due);
      continue;
    }
    PUSB_IDLE_CALLBACK_INFO info = IdleInfo(dev.idle->irp);
    callback = info->IdleCallback;
    context = info->IdleContext;
    dev.idle_notified = true;
    // At most one callback is chosen per call; a caller that wants the others calls again while
    // this returns true.
    break;
  }
  KeReleaseSpinLock(&lock_, irql);
  if (!callback) return false;
  // The callback runs after the spin lock is released, so the driver's code runs without the bus
  // lock held.
  callback(context);
  return true;
}

void BusCore::SetDevicePower(Device& dev, DEVICE_POWER_STATE state) {
  bool suspend = state != PowerDeviceD0;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  bool change = dev.suspended != suspend;
  // Suspending marks the device before the model hears of it, so AdmitLocked refuses new requests
  // while the model suspends.
  if (change && suspend) dev.suspended = true;
  KeReleaseSpinLock(&lock_, irql);
  if (!change) return;
  {
    // The model is told outside the spin lock, under model_mutex, and may already be gone.
    std::lock_guard<std::mutex> model(dev.model_mutex);
    if (dev.model) dev.model->Suspend(suspend);
  }
  if (suspend) return;
  KeAcquireSpinLock(&lock_, &irql);
  // Resuming clears suspended only after the model has resumed, so no request reaches a model
  // still suspended; Wake then lets the bus thread go on with waiting work.
  dev.suspended = false;
  KeReleaseSpinLock(&lock_, irql);
  Wake();
}

NTSTATUS BusCore::DispatchPower(PDEVICE_OBJECT pdo, PIRP irp) {
  Device& dev = DeviceOf(pdo);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  // Set and query power both succeed, but only a device power set changes the device; other power
  // minors keep the status they came with.
  if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
      dev.bus->SetDevicePower(dev, stack->Parameters.Power.State.DeviceState);
    }
    status = STATUS_SUCCESS;
  }
  // PoStartNextPowerIrp comes before the IRP is completed.
  PoStartNextPowerIrp(irp);
  return CompleteNow(irp, status);
}

NTSTATUS BusCore::DispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) {
  Device& dev = DeviceOf(pdo);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  UCHAR minor = stack->MinorFunction;
  NTSTATUS status = irp->IoStatus.Status;
  if (std::find(std::begin(kAcceptedPnp), std::end(kAcceptedPnp), minor) != std::end(kAcceptedPnp)) {
    status = minor == IRP_MN_QUERY_CAPABILITIES ? FillCapabilities(dev, stack->Parameters.DeviceCapabilities.Capabilities)
                                                : STATUS_SUCCESS;
  }
  // The device is removed before the remove request completes.
  if (minor == IRP_MN_REMOVE_DEVICE) dev.bus->RemoveDevice(dev);
  return CompleteNow(irp, status);
}

}  // namespace harness::usb::detail
