// The PDO's dispatch: which requests the bus takes and where each URB goes.
#include "bus_core.h"
#include "urb_control.h"

namespace harness::usb::detail {

namespace {

struct UrbRoute {
  USHORT function;
  Op op;
  size_t min_length;  // of the URB header's Length
};

// URBs other than control transfers (those are routed by urb_control.h).
constexpr UrbRoute kUrbRoutes[] = {
    {URB_FUNCTION_SELECT_CONFIGURATION, Op::SelectConfiguration, offsetof(struct _URB_SELECT_CONFIGURATION, Interface)},
    {URB_FUNCTION_SELECT_INTERFACE, Op::SelectInterface,
     offsetof(struct _URB_SELECT_INTERFACE, Interface) + offsetof(USBD_INTERFACE_INFORMATION, Pipes)},
    {URB_FUNCTION_ABORT_PIPE, Op::AbortPipe, sizeof(struct _URB_PIPE_REQUEST)},
    {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Op::ResetPipe, sizeof(struct _URB_PIPE_REQUEST)},
    {URB_FUNCTION_ISOCH_TRANSFER, Op::Isochronous, offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket)},
};

std::optional<UrbRoute> RouteOf(USHORT function) {
  for (const UrbRoute& route : kUrbRoutes) {
    if (route.function == function) return route;
  }
  if (IsControlFunction(function)) return UrbRoute{function, Op::Control, sizeof(struct _URB_CONTROL_TRANSFER)};
  return std::nullopt;
}

}  // namespace

NTSTATUS CompleteNow(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void BusCore::InstallDispatch(DRIVER_OBJECT& driver) {
  struct Entry {
    UCHAR major;
    PDRIVER_DISPATCH handler;
  };
  static constexpr Entry kTable[] = {
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, &BusCore::DispatchInternalControl},
      {IRP_MJ_PNP, &BusCore::DispatchPnp},
      {IRP_MJ_POWER, &BusCore::DispatchPower},
  };
  for (PDRIVER_DISPATCH& handler : driver.MajorFunction) handler = &BusCore::DispatchOther;
  for (const Entry& entry : kTable) driver.MajorFunction[entry.major] = entry.handler;
}

NTSTATUS BusCore::DispatchOther(PDEVICE_OBJECT, PIRP irp) { return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST); }

NTSTATUS BusCore::DispatchInternalControl(PDEVICE_OBJECT pdo, PIRP irp) {
  Device& dev = DeviceOf(pdo);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
      auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
      return urb ? dev.bus->SubmitUrb(dev, irp, urb) : CompleteNow(irp, STATUS_INVALID_PARAMETER);
    }
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
      return dev.bus->SubmitIdle(dev, irp);
    default:
      return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS BusCore::SubmitUrb(Device& dev, PIRP irp, PURB urb) {
  IoMarkIrpPending(irp);
  FaultDecision fault = faults_.Check(dev.pdo, *urb);
  Pending p;
  p.irp = irp;
  p.urb = urb;
  p.submitted = Now();
  std::optional<usbsim::detail::UsbmonEvent> submission;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  AdmitLocked(dev, std::move(p), fault, &submission);
  Ready ready{};
  bool now = irql == PASSIVE_LEVEL && TakeEp0NowLocked(dev, irp, &ready);
  KeReleaseSpinLock(&lock_, irql);
  if (submission) pcap_.Write(*submission);
  if (now) {
    Execute(ready);
    WakeIfNeeded(dev);
  } else {
    Wake();
  }
  return STATUS_PENDING;
}

// A request that reached an idle default pipe with nothing else of its device waiting is
// carried out by the submitting thread, as a controller that answers at once: the caller
// is at PASSIVE_LEVEL and holds no spin lock, so its completion routine may run here.
bool BusCore::TakeEp0NowLocked(Device& dev, PIRP irp, Ready* ready) {
  bool alone = dev.ep0.size() == 1 && dev.ep0.front().irp == irp && !dev.ep0_busy && dev.finished.empty() &&
               dev.host_ops.empty() && dev.timed.empty() && !stopping_;
  if (!alone || !Disarm(irp)) return false;  // a cancel on its way takes it on the bus thread
  ready->dev = &dev;
  ready->p = std::move(dev.ep0.front());
  ready->source = Ready::kEp0;
  dev.ep0.erase(dev.ep0.begin());
  dev.ep0_busy = true;
  dev.executing++;
  return true;
}

// After a request ran on the submitting thread: the bus thread hears of what it must act on
// (a request that completes later, one queued meanwhile, the idle timer, the bus stopping).
void BusCore::WakeIfNeeded(Device& dev) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  bool needed = stopping_ || dev.idle || !dev.ep0.empty() || !dev.timed.empty() || !dev.finished.empty() ||
                !dev.host_ops.empty();
  KeReleaseSpinLock(&lock_, irql);
  if (needed) Wake();
}

void BusCore::AdmitLocked(Device& dev, Pending p, const FaultDecision& fault,
                          std::optional<usbsim::detail::UsbmonEvent>* submission) {
  dev.idle_since = -1;
  std::optional<UrbRoute> route = RouteOf(p.urb->UrbHeader.Function);
  if (!route) return FinishLocked(dev, std::move(p), USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
  if (p.urb->UrbHeader.Length < route->min_length) {
    return FinishLocked(dev, std::move(p), USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  }
  if (fault.kind == FaultDecision::kFail) return FinishLocked(dev, std::move(p), fault.usbd_status, fault.irp_status);
  if (fault.kind == FaultDecision::kHold) {
    p.op = route->op;  // an isochronous request that ends reports no packets
    Queue(dev, dev.held, std::move(p));
    return;
  }
  if (dev.gone) return FinishLocked(dev, std::move(p), USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
  if (dev.suspended && route->op != Op::AbortPipe) {
    return FinishLocked(dev, std::move(p), USBD_STATUS_DEV_NOT_RESPONDING, STATUS_POWER_STATE_INVALID);
  }
  switch (route->op) {
    case Op::AbortPipe:
      p.op = Op::AbortPipe;
      dev.host_ops.push_back(std::move(p));
      return;
    case Op::Isochronous: {
      USBD_STATUS status = AdmitIsoLocked(dev, p, submission);
      if (USBD_ERROR(status)) FinishLocked(dev, std::move(p), status, IrpStatusFor(status));
      return;
    }
    default:
      p.op = route->op;
      Queue(dev, dev.ep0, std::move(p));
      return;
  }
}

}  // namespace harness::usb::detail
