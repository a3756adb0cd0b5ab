// CUsbDevice: synchronous URB submission, control transfers, pipe abort and reset, and
// isochronous requests.
#include "usb_device.h"

namespace {

constexpr LONGLONG kUrbTimeout = -30000000;  // 3 s, relative, in 100 ns

// The IRP stays the caller's: the routine only tells the waiting thread it came back.
NTSTATUS SyncUrbCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS CUsbDevice::SubmitUrbSync(PURB urb) {
  KEVENT event;
  IO_STATUS_BLOCK ioStatus = {};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, m_pLowerDeviceObject, NULL, 0, NULL, 0,
                                           TRUE, &event, &ioStatus);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  // Invoked on every outcome, so the IRP is never freed under a pending IoCancelIrp.
  IoSetCompletionRoutine(irp, SyncUrbCompletion, &event, TRUE, TRUE, TRUE);

  NTSTATUS status = IofCallDriver(m_pLowerDeviceObject, irp);
  bool timedOut = false;
  if (status == STATUS_PENDING) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = kUrbTimeout;
    if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      timedOut = true;
      // The event is not reset: a completion that lands between the time-out and the cancel
      // has set it already, and the cancel then finds nothing to cancel.
      IoCancelIrp(irp);
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
  }
  status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);  // hands the IRP back to the I/O manager, which frees it
  if (timedOut) return STATUS_IO_TIMEOUT;
  // A failed request reports the bus's own status; a URB status that is not an error never
  // turns the failure into a success.
  if (status == STATUS_UNSUCCESSFUL && USBD_ERROR(urb->UrbHeader.Status)) return urb->UrbHeader.Status;
  return status;
}

NTSTATUS CUsbDevice::ControlTransfer(USHORT function, BOOLEAN deviceToHost, UCHAR request, USHORT value,
                                     USHORT index, PVOID buffer, ULONG length) {
  if (!m_pLowerDeviceObject) return STATUS_DEVICE_NOT_CONNECTED;  // no device below: nothing to send to
  PURB urb = AllocateUrb(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb->UrbControlVendorClassRequest;
  r.Hdr.Length = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  r.Hdr.Function = function;
  r.TransferFlags = deviceToHost ? USBD_TRANSFER_DIRECTION_IN : 0;
  r.TransferBuffer = buffer;
  r.TransferBufferLength = length;
  r.Request = request;
  r.Value = value;
  r.Index = index;
  r.RequestTypeReservedBits = 0;
  NTSTATUS status = SubmitUrbSync(urb);
  ExFreePoolWithTag(urb, LUMACAP_TAG_USB);
  return status;
}

NTSTATUS CUsbDevice::AbortPipe(UCHAR interfaceIndex, UCHAR pipeIndex, BOOLEAN abort) {
  if (interfaceIndex >= USB_INTERFACE_SLOTS || !m_pInterfaceInfo[interfaceIndex]) return STATUS_UNSUCCESSFUL;
  PUSBD_PIPE_INFORMATION pipe = PipeOf(interfaceIndex, pipeIndex);
  if (!pipe) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  PURB urb = AllocateUrb(sizeof(struct _URB_PIPE_REQUEST));
  if (urb) {
    urb->UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbPipeRequest.Hdr.Function = abort ? URB_FUNCTION_ABORT_PIPE : URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;
    status = SubmitUrbSync(urb);
    ExFreePoolWithTag(urb, LUMACAP_TAG_USB);
  }
  // A transport-stream reader waiting for data learns that its pipe is gone, whether or not
  // the abort could be sent.
  if (abort && interfaceIndex == TS_STREAMING_INTERFACE) KeSetEvent(&m_SecondStreamEvent, IO_NO_INCREMENT, FALSE);
  return status;
}

BOOLEAN CUsbDevice::IsoPacketsFit(const USBD_PIPE_INFORMATION* pipe, ULONG bufferLength) {
  ULONG packetSize = pipe->MaximumPacketSize;
  return packetSize != 0 && packetSize <= USB_MAX_ISO_PACKET_SIZE && ISO_PACKETS_PER_URB * packetSize <= bufferLength;
}

NTSTATUS CUsbDevice::SubmitIsoTransfer(PIRP irp, PURB urb, PUSBD_PIPE_INFORMATION pipe, BOOLEAN deviceToHost,
                                       PVOID buffer, PMDL mdl, ULONG bufferLength, PIO_COMPLETION_ROUTINE completion,
                                       PVOID context) {
  if (!irp || !urb || !pipe || !completion || !context || (!buffer && !mdl)) return STATUS_INVALID_PARAMETER;
  if (!IsoPacketsFit(pipe, bufferLength)) return STATUS_INVALID_PARAMETER;
  ULONG packetSize = pipe->MaximumPacketSize;
  RtlZeroMemory(urb, ISO_URB_SIZE);
  struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
  iso.Hdr.Length = ISO_URB_SIZE;
  iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  iso.PipeHandle = pipe->PipeHandle;
  iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK |
                      (deviceToHost ? USBD_TRANSFER_DIRECTION_IN : 0);
  iso.TransferBuffer = buffer;
  iso.TransferBufferMDL = mdl;
  iso.TransferBufferLength = ISO_PACKETS_PER_URB * packetSize;
  iso.StartFrame = 0;
  iso.NumberOfPackets = ISO_PACKETS_PER_URB;
  for (ULONG i = 0; i < ISO_PACKETS_PER_URB; ++i) {
    iso.IsoPacket[i].Offset = i * packetSize;
    iso.IsoPacket[i].Length = packetSize;
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, completion, context, TRUE, TRUE, TRUE);
  IoCallDriver(m_pLowerDeviceObject, irp);
  return STATUS_SUCCESS;
}
