// Isochronous IN requests: admission and scheduling on the pipe, filling the packets from
// the device model when the last one ends, and pipe aborts.
#include <algorithm>

#include "bus_core.h"

namespace harness::usb::detail {

using usbsim::detail::PcapWriter;
using usbsim::detail::UsbmonEvent;

namespace {

// CheckPackets refuses requests with more packets than this.
constexpr ULONG kMaxPackets = 1024;

PUSBD_ISO_PACKET_DESCRIPTOR Packets(URB& urb) { return urb.UrbIsochronousTransfer.IsoPacket; }

// Packet i may hold the bytes up to the next packet's offset (the last: up to the end of
// the buffer).
uint32_t PacketSpan(URB& urb, ULONG i) {
  auto& t = urb.UrbIsochronousTransfer;
  // With offsets 0, 192 and 384 in a 600-byte buffer, the spans are 192, 192 and 216.
  ULONG end = i + 1 < t.NumberOfPackets ? Packets(urb)[i + 1].Offset : t.TransferBufferLength;
  return end - Packets(urb)[i].Offset;
}

// The stack's check before a request runs: a buffer that holds TransferBufferLength bytes,
// packets in rising offset order inside it, and a packet length (where the caller gives one)
// within the buffer and no longer than the pipe's maximum packet size.
USBD_STATUS CheckPackets(URB& urb, uint32_t max_packet) {
  auto& t = urb.UrbIsochronousTransfer;
  if (t.NumberOfPackets == 0 || t.NumberOfPackets > kMaxPackets) return USBD_STATUS_INVALID_PARAMETER;
  // The URB must be long enough for the header up to IsoPacket plus one descriptor per packet
  // before any packet is read.
  size_t needed = offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + t.NumberOfPackets * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
  if (urb.UrbHeader.Length < needed) return USBD_STATUS_INVALID_PARAMETER;
  if (!TransferBuffer(t.TransferBuffer, t.TransferBufferMDL) || t.TransferBufferLength == 0) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  // When only an MDL is given, it must cover TransferBufferLength bytes.
  if (!t.TransferBuffer && t.TransferBufferMDL->ByteCount < t.TransferBufferLength) return USBD_STATUS_INVALID_PARAMETER;
  for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
    const USBD_ISO_PACKET_DESCRIPTOR& packet = Packets(urb)[i];
    // Offsets must rise strictly, so no two packets start at the same byte.
    if (packet.Offset >= t.TransferBufferLength || (i > 0 && packet.Offset <= Packets(urb)[i - 1].Offset)) {
      return USBD_STATUS_INVALID_PARAMETER;
    }
    // The subtraction cannot wrap because the offset was just checked to be below
    // TransferBufferLength.
    if (packet.Length > max_packet || packet.Length > t.TransferBufferLength - packet.Offset) {
      return USBD_STATUS_INVALID_PARAMETER;
    }
  }
  return USBD_STATUS_SUCCESS;
}

UsbmonEvent IsoEvent(const Device& dev, const Pending& p, char kind) {
  auto& t = p.urb->UrbIsochronousTransfer;
  UsbmonEvent event;
  // The URB's address is the event id, which pairs a request's submission and completion events.
  event.id = reinterpret_cast<uint64_t>(p.urb);
  event.kind = kind;
  event.transfer_type = usbsim::detail::kUsbmonIso;
  event.endpoint = p.iso.endpoint;
  event.device = dev.address;
  event.interval = static_cast<int32_t>(p.iso.period);
  event.start_frame = static_cast<int32_t>(t.StartFrame);
  event.transfer_flags = t.TransferFlags;
  event.time = BusCore::Now();
  return event;
}

UsbmonEvent SubmissionEvent(const Device& dev, Pending& p) {
  UsbmonEvent event = IsoEvent(dev, p, 'S');
  event.status = PcapWriter::Errno(USBD_STATUS_PENDING);
  event.length = p.urb->UrbIsochronousTransfer.TransferBufferLength;
  for (ULONG i = 0; i < p.urb->UrbIsochronousTransfer.NumberOfPackets; ++i) {
    // Every packet is written with -EXDEV and its whole span as its length, since nothing has been
    // received yet.
    event.iso.push_back({-EXDEV, Packets(*p.urb)[i].Offset, PacketSpan(*p.urb, i)});
  }
  return event;
}

// The completion event: the packets' outcome and the data up to the last byte received.
UsbmonEvent CompletionEvent(const Device& dev, Pending& p, const uint8_t* buffer) {
  UsbmonEvent event = IsoEvent(dev, p, 'C');
  auto& t = p.urb->UrbIsochronousTransfer;
  event.status = PcapWriter::Errno(t.Hdr.Status);
  event.error_count = static_cast<int32_t>(t.ErrorCount);
  uint32_t end = 0;
  for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
    const USBD_ISO_PACKET_DESCRIPTOR& packet = Packets(*p.urb)[i];
    event.iso.push_back({PcapWriter::Errno(packet.Status), packet.Offset, packet.Length});
    // Empty packets do not extend the range: packets (0, 100), (192, 0) and (384, 50) give end
    // 434, and the gaps inside it are written too.
    if (packet.Length) end = std::max(end, packet.Offset + packet.Length);
  }
  event.length = end;
  event.captured = end;
  event.data = buffer;
  return event;
}

}  // namespace

USBD_STATUS BusCore::AdmitIsoLocked(Device& dev, Pending& p, std::optional<UsbmonEvent>* submission) {
  auto& t = p.urb->UrbIsochronousTransfer;
  Pipe* pipe = FindPipeLocked(dev, t.PipeHandle);
  if (!pipe || pipe->type != UsbdPipeTypeIsochronous) return USBD_STATUS_INVALID_PIPE_HANDLE;
  if (!USB_ENDPOINT_DIRECTION_IN(pipe->endpoint)) return USBD_STATUS_NOT_SUPPORTED;
  USBD_STATUS status = CheckPackets(*p.urb, pipe->max_packet);
  if (USBD_ERROR(status)) return status;

  uint64_t per_frame = dev.SlotsPerFrame();
  // Slots are counted in units of Now(): with SlotLength 125 and 8 slots per frame, a submission
  // at 2500 lies in frame 2, so next_frame is slot 24, the first slot of frame 3.
  uint64_t next_frame = (static_cast<uint64_t>(p.submitted) / (dev.SlotLength() * per_frame) + 1) * per_frame;
  // A pipe with queued requests continues from where the last one ends, so consecutive requests
  // stay back to back.
  uint64_t start = pipe->queue.empty() ? next_frame : pipe->next_slot;
  if (!(t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP)) {
    uint64_t asked = static_cast<uint64_t>(t.StartFrame) * per_frame;
    // A requested start frame earlier than both the pipe's continuation and the next frame is
    // refused.
    if (asked < std::max(start, next_frame)) return USBD_STATUS_BAD_START_FRAME;
    start = asked;
  }
  uint64_t end = start + static_cast<uint64_t>(t.NumberOfPackets) * pipe->period;
  p.op = Op::Isochronous;
  p.iso = {pipe->endpoint, pipe->period, pipe->max_packet, start};
  // The request is due when its last slot ends: starting at slot 24 with 8 packets and period 1,
  // end is 32 and due is 4000.
  p.due = static_cast<int64_t>(end) * dev.SlotLength();
  // Whether capture was open is kept per request, so a completion event is written only for a
  // request whose submission event was written.
  p.on_wire = pcap_.IsOpen();
  // StartFrame is written back in frames, dividing the start slot by the slots per frame.
  t.StartFrame = static_cast<ULONG>(start / per_frame);
  t.ErrorCount = 0;
  pipe->next_slot = end;
  if (p.on_wire) *submission = SubmissionEvent(dev, p);
  Queue(dev, pipe->queue, std::move(p));
  return USBD_STATUS_SUCCESS;
}

void BusCore::FailIsoPackets(PURB urb, USBD_STATUS status) {
  auto& t = urb->UrbIsochronousTransfer;
  // Every packet counts as an error, and no bytes are reported as transferred.
  t.ErrorCount = t.NumberOfPackets;
  t.TransferBufferLength = 0;
  for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
    Packets(*urb)[i].Length = 0;
    Packets(*urb)[i].Status = status;
  }
}

void BusCore::CompleteIso(Device& dev, Pending p) {
  auto& t = p.urb->UrbIsochronousTransfer;
  uint8_t* buffer = TransferBuffer(t.TransferBuffer, t.TransferBufferMDL);
  ULONG errors = 0;
  uint32_t bytes = 0;
  bool gone = false;
  {
    std::lock_guard<std::mutex> model(dev.model_mutex);
    gone = dev.model == nullptr;
    // model_mutex is held for the whole loop, so the model cannot go away between packets; a model
    // already gone fails every packet.
    for (ULONG i = 0; i < t.NumberOfPackets && !gone; ++i) {
      USBD_ISO_PACKET_DESCRIPTOR& packet = Packets(*p.urb)[i];
      // A packet receives at most its span and at most the pipe's maximum packet size.
      uint32_t room = std::min(PacketSpan(*p.urb, i), p.iso.max_packet);
      // Packet i is asked for at slot start_slot plus i periods, cut to 32 bits.
      auto frame = static_cast<uint32_t>(p.iso.start_slot + static_cast<uint64_t>(i) * p.iso.period);
      usbsim::IsoPacketResult result = dev.model->IsochIn(p.iso.endpoint, frame, buffer + packet.Offset, room);
      // A failed packet reports no bytes and USBD_STATUS_CRC, and a longer result from the model
      // is cut to room.
      packet.Length = result.error ? 0 : std::min(result.length, room);
      packet.Status = result.error ? USBD_STATUS_CRC : USBD_STATUS_SUCCESS;
      errors += result.error ? 1 : 0;
      bytes += packet.Length;
    }
  }
  if (gone) {
    SetStatus(p, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    FailIsoPackets(p.urb, USBD_STATUS_DEVICE_GONE);
    return Complete(dev, std::move(p));
  }
  t.ErrorCount = errors;
  t.TransferBufferLength = bytes;
  // The request fails only when every packet failed: 4 packets with 1 error still succeed, with
  // ErrorCount 1.
  USBD_STATUS status = errors == t.NumberOfPackets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
  SetStatus(p, status, status == USBD_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);

  TransferRecord record = NewRecord(dev, p, TransferType::Isochronous, p.iso.endpoint);
  record.status = status;
  record.irp_status = p.irp->IoStatus.Status;
  record.packets = t.NumberOfPackets;
  record.bytes = bytes;
  record.error_packets = errors;
  // The record holds the start slot, cut to 32 bits, not the frame number written back into the
  // URB.
  record.start_frame = static_cast<uint32_t>(p.iso.start_slot);
  record.completed = Now();
  // Capture may have been closed since submission, so it is checked again here.
  if (p.on_wire && pcap_.IsOpen()) pcap_.Write(CompletionEvent(dev, p, buffer));
  journal_.Record(std::move(record));
  CompleteIrp(dev, p.irp);
}

// The pipe's requests (held ones too) end cancelled, in order, and the abort after them.
void BusCore::RunAbort(Device& dev, Pending p) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  Pipe* pipe = FindPipeLocked(dev, p.urb->UrbPipeRequest.PipeHandle);
  if (pipe) {
    // Queued requests end before held ones, each group in its own order.
    DrainLocked(dev, pipe->queue, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    DrainHeldLocked(dev, pipe->handle, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    // The queue is now empty, so the next request on this pipe is scheduled from the frame after
    // its own submission.
    pipe->next_slot = 0;
  }
  USBD_STATUS status = pipe ? USBD_STATUS_SUCCESS : USBD_STATUS_INVALID_PIPE_HANDLE;
  SetStatus(p, status, IrpStatusFor(status));
  // The status, the drop in executing and the move to finished happen under one lock hold, so
  // anyone reading finished sees the abort with its status already set.
  dev.executing--;
  dev.finished.push_back(std::move(p));
  KeReleaseSpinLock(&lock_, irql);
}

}  // namespace harness::usb::detail
