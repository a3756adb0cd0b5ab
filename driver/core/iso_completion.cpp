// The isochronous completion routine (DISPATCH_LEVEL, no locks, no allocations): each good
// packet goes to the payload parser, which cuts frames into the frame slots by the payload
// header's frame identifier, or, for a transport stream the camera makes itself, into the
// transport-stream ring; then the same IRP and URB go down again.
#include "capture_device.h"

namespace {

constexpr ULONG kSlotHeaderLength = 12;
constexpr UCHAR kShortHeaderLength = 2;
constexpr UCHAR kHeaderFid = 0x01;
constexpr UCHAR kHeaderStill = 0x20;

bool IsTsContext(CUsbCamera* camera, const ISO_TRANSFER_CONTEXT* context) {
  return context->PinIndex != 0 && static_cast<LONG>(context->PinIndex) == camera->m_pDevExt->m_TsPinIndex;
}

// The request's stream no longer runs (its running capture pin keeps it going regardless).
bool StreamStopped(CUsbCamera* camera, const ISO_TRANSFER_CONTEXT* context) {
  if (ReadAcquire(camera->CaptureActiveFlag(context->PinIndex))) return false;
  PDEVICE_EXTENSION pDevExt = camera->m_pDevExt;
  if (context->PinIndex == 0) return ReadAcquire(&pDevExt->m_VideoStreamState) != KSSTATE_RUN;
  if (IsTsContext(camera, context)) return ReadAcquire(&pDevExt->m_TsStreamState) != KSSTATE_RUN;
  return false;
}

// The packet lies inside the request's transfer buffer. (TransferBufferLength comes back as the
// bytes received, the sum of the packets' lengths, not the end of the last packet.)
bool PacketFits(ULONG bufferSize, const USBD_ISO_PACKET_DESCRIPTOR& packet) {
  return packet.Offset <= bufferSize && packet.Length <= bufferSize - packet.Offset;
}

// A camera-side transport-stream packet: the bytes after a 2- or 12-byte header go to the
// ring. Returns the bytes appended.
ULONG AppendTsPacket(CUsbCamera* camera, PUCHAR data, ULONG length) {
  UCHAR header = data[0];
  if (length < header || (header != kSlotHeaderLength && header != kShortHeaderLength) || length <= header) return 0;
  camera->AppendTsRing(data + header, length - header);
  return length - header;
}

// Hands every good packet of a completed request on; returns the bytes put in the ring.
ULONG ConsumePackets(CUsbCamera* camera, const ISO_TRANSFER_CONTEXT* context, bool tsRing) {
  const struct _URB_ISOCH_TRANSFER& iso = context->Urb->UrbIsochronousTransfer;
  ULONG packets = iso.NumberOfPackets < ISO_PACKETS_PER_URB ? iso.NumberOfPackets : ISO_PACKETS_PER_URB;
  ULONG ringBytes = 0;
  const ULONG bufferSize = camera->IsoTransferBufferSize();
  for (ULONG i = 0; i < packets; ++i) {
    const USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
    if (packet.Length == 0 || !USBD_SUCCESS(packet.Status) || !PacketFits(bufferSize, packet)) continue;
    PUCHAR data = context->TransferBuffer + packet.Offset;
    if (tsRing) {
      ringBytes += AppendTsPacket(camera, data, packet.Length);
    } else {
      camera->ParsePayload(data, packet.Length, context->PinIndex, 0);
    }
  }
  return ringBytes;
}

// Wakes the transport-stream reader once the ring holds more than one read.
void AccountTsBytes(CUsbCamera* camera, ULONG bytes) {
  LONG fill = camera->AddTsFill(bytes, FALSE);  // privacy is read as the bytes are added
  ULONG tsPin = static_cast<ULONG>(camera->m_pDevExt->m_TsPinIndex);
  if (tsPin < PIN_COUNT && static_cast<ULONG>(fill) > static_cast<ULONG>(ReadAcquire(reinterpret_cast<LONG*>(&camera->m_ReadSize[tsPin])))) {
    KeSetEvent(&camera->m_SecondStreamEvent, IO_NO_INCREMENT, FALSE);
  }
}

// The same request goes down again on its own pipe.
NTSTATUS Resubmit(CUsbCamera* camera, PISO_TRANSFER_CONTEXT context, bool tsContext) {
  USBD_PIPE_INFORMATION pipe;
  NTSTATUS status = camera->GetPipeInformation(tsContext ? TS_STREAMING_INTERFACE : VIDEO_STREAMING_INTERFACE, 0, &pipe);
  if (!NT_SUCCESS(status)) return status;
  return camera->SubmitIsoTransfer(context->Irp, context->Urb, &pipe, TRUE, context->TransferBuffer, NULL,
                                   camera->IsoTransferBufferSize(), CUsbCamera::IsoCompletionRoutine, context);
}

// The request stays idle until the next start; the pending count is the last thing touched.
NTSTATUS FinishRequest(CUsbCamera* camera, PISO_TRANSFER_CONTEXT context, PIRP irp) {
  irp->PendingReturned = FALSE;
  LONG* pending = context->PinIndex == 0 ? &camera->m_VideoIsoPending : &camera->m_SecondIsoPending;
  InterlockedExchange(&camera->m_IsoInFlight[context - camera->m_IsoContext], 0);
  InterlockedDecrement(pending);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS CUsbCamera::IsoCompletionRoutine(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* iso = static_cast<PISO_TRANSFER_CONTEXT>(context);
  CUsbCamera* camera = iso->Owner;
  const struct _URB_ISOCH_TRANSFER& urb = iso->Urb->UrbIsochronousTransfer;
  bool tsContext = IsTsContext(camera, iso);
  NTSTATUS irpStatus = irp->IoStatus.Status;
  // A request whose every packet was lost on the wire goes down again unread.
  bool allPacketsLost = irpStatus == STATUS_UNSUCCESSFUL && urb.Hdr.Status == USBD_STATUS_ISOCH_REQUEST_FAILED;
  if (!NT_SUCCESS(irpStatus) && !allPacketsLost) return FinishRequest(camera, iso, irp);
  if (!allPacketsLost) {
    if (!USBD_SUCCESS(urb.Hdr.Status) || urb.ErrorCount == urb.NumberOfPackets) return FinishRequest(camera, iso, irp);
    if (StreamStopped(camera, iso)) return FinishRequest(camera, iso, irp);
    bool tsRing = tsContext && !camera->m_bTsMuxOn;
    ULONG ringBytes = ConsumePackets(camera, iso, tsRing);
    if (tsRing) AccountTsBytes(camera, ringBytes);
  }
  if (!NT_SUCCESS(Resubmit(camera, iso, tsContext))) return FinishRequest(camera, iso, irp);
  irp->PendingReturned = FALSE;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CUsbCamera::ParsePayload(PUCHAR data, ULONG length, ULONG pinIndex, ULONG) {
  if (!data || length == 0) return STATUS_INVALID_PARAMETER;
  ULONG header = data[0];
  if (length < header || header != kSlotHeaderLength) return STATUS_INVALID_PARAMETER;
  ULONG payload = length - kSlotHeaderLength;
  UCHAR fid = data[1] & kHeaderFid;

  ULONG stream;
  UCHAR* storedFid;
  PFRAME_SLOT* fillSlot;
  if (pinIndex == 0) {
    stream = FRAME_STREAM_VIDEO;
    storedFid = &m_VideoFid;
    fillSlot = &m_pVideoFillSlot;
  } else if (static_cast<LONG>(pinIndex) == m_pDevExt->m_TsPinIndex) {
    stream = FRAME_STREAM_SECOND;
    storedFid = &m_TsFid;
    fillSlot = &m_pSecondFillSlot;
  } else {
    return STATUS_SUCCESS;
  }

  if (fid != *storedFid) {  // the first packet of the next frame: the one collected is complete
    *storedFid = fid;
    // The camera's still image (its answer to the still trigger) is no video frame: it is
    // not collected, and the slot it would have filled takes the next video frame instead.
    bool afterStill = stream == FRAME_STREAM_VIDEO && m_bVideoStillFrame;
    if (stream == FRAME_STREAM_VIDEO) m_bVideoStillFrame = (data[1] & kHeaderStill) != 0;
    if (!afterStill || !*fillSlot) {
      ReleaseFrameSlot(FRAME_SLOT_FILL, stream);
      *fillSlot = AcquireFrameSlot(FRAME_SLOT_FILL, stream);
    }
    if (*fillSlot) BeginSlotFrame(*fillSlot);
  }
  if (stream == FRAME_STREAM_VIDEO && m_bVideoStillFrame) return STATUS_SUCCESS;
  PFRAME_SLOT slot = *fillSlot;
  if (!slot || !slot->Buffer || payload == 0 || payload > m_FrameBufferSize) return STATUS_SUCCESS;
  // A frame that outgrows the buffer is dropped and collection starts again here.
  if (slot->Length + payload > m_FrameBufferSize) slot->Length = 0;
  RtlCopyMemory(slot->Buffer + slot->Length, data + kSlotHeaderLength, payload);
  slot->Length += payload;
  // Once a byte of the frame came while privacy was on, the frame shows that time's scene,
  // whenever it is read or multiplexed.
  if (PrivacyOn(m_pDevExt)) slot->PrivacyTime = TRUE;
  return STATUS_SUCCESS;
}
