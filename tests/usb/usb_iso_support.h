// Isochronous streams for the bus tests: requests built as the driver builds them (24
// packets of the pipe's packet size), resubmitted from their completion routine.
#pragma once

#include <atomic>
#include <mutex>

#include "usb_test_support.h"

namespace usbtest {

// One completion as the routine saw it: which request, the IRQL, the IRP and URB status, the URB's
// start frame, error count and length, the interrupt time, and a copy of its packet descriptors.
struct IsoCompletion {
  int request;
  KIRQL irql;
  NTSTATUS status;
  USBD_STATUS usbd;
  ULONG start_frame;
  ULONG error_count;
  ULONG transferred;
  int64_t time;
  std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
};

class IsoStream {
 public:
  // Packets per request; the URB and the buffer are both sized from it.
  static constexpr ULONG kPackets = 24;

  // The number of requests is fixed here; Start only sets how many completions to reach.
  IsoStream(PDEVICE_OBJECT pdo, const USBD_PIPE_INFORMATION& pipe, int requests) : pdo_(pdo), pipe_(pipe) {
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
    for (int i = 0; i < requests; ++i) {
      auto r = std::make_unique<Request>();
      r->stream = this;
      r->index = i;
      // One stack location more than the PDO asks for.
      r->irp = IoAllocateIrp(static_cast<CCHAR>(pdo->StackSize + 1), FALSE);
      // Room for 24 full packets of the pipe's maximum packet size.
      r->buffer.resize(kPackets * pipe.MaximumPacketSize);
      // Requests live behind unique_ptr, so each address, passed as the completion context, stays
      // put as the vector grows.
      requests_.push_back(std::move(r));
    }
  }
  ~IsoStream() {
    for (auto& r : requests_) IoFreeIrp(r->irp);
  }

  // Submits every request; each is resubmitted until `completions` have been seen.
  void Start(int completions, bool resubmit = true) {
    target_ = completions;
    resubmit_ = resubmit;
    // Set before any Submit, because a completion may run inside Submit and decrement it.
    in_flight_ = static_cast<int>(requests_.size());
    for (auto& r : requests_) Submit(*r);
  }
  // Waits (on the bus clock) until no request is in flight.
  bool Wait(int64_t timeout = 100000000) {
    LARGE_INTEGER t;
    // A negative value means a relative wait; the default is 10 s in 100 ns units.
    t.QuadPart = -timeout;
    return KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, &t) == STATUS_WAIT_0;
  }
  std::vector<IsoCompletion> Completions() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, since completions append from other contexts.
    return completions_;
  }
  int Overlaps() const { return overlaps_.load(); }
  PURB Urb(int request) { return requests_[request]->urb.urb(); }
  PIRP Irp(int request) { return requests_[request]->irp; }
  const uint8_t* Buffer(int request) { return requests_[request]->buffer.data(); }
  void Submit(int request) { Submit(*requests_[request]); }

 private:
  struct Request {
    IsoStream* stream;
    int index;
    PIRP irp;
    UrbBlock<GET_ISO_URB_SIZE(kPackets)> urb;
    std::vector<uint8_t> buffer;
  };

  void Build(Request& r) {
    PURB urb = r.urb.urb();
    // Zeroed each round, because a completed URB still carries the status, error count and packet
    // results of the last round.
    std::memset(urb, 0, GET_ISO_URB_SIZE(kPackets));
    auto& t = urb->UrbIsochronousTransfer;
    t.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(kPackets));
    t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t.PipeHandle = pipe_.PipeHandle;
    t.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN;
    t.TransferBuffer = r.buffer.data();
    t.TransferBufferLength = kPackets * pipe_.MaximumPacketSize;
    t.NumberOfPackets = kPackets;
    PUSBD_ISO_PACKET_DESCRIPTOR packets = t.IsoPacket;
    for (ULONG i = 0; i < kPackets; ++i) {
      // Packets sit back to back: with a 1024-byte maximum packet size, packet 3 starts at offset
      // 3072.
      packets[i].Offset = i * pipe_.MaximumPacketSize;
      packets[i].Length = pipe_.MaximumPacketSize;
    }
  }

  void Submit(Request& r) {
    Build(r);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = r.urb.urb();
    // The routine runs on success, on error and on cancel.
    IoSetCompletionRoutine(r.irp, Completion, &r, TRUE, TRUE, TRUE);
    IoCallDriver(pdo_, r.irp);
  }

  static NTSTATUS Completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto& r = *static_cast<Request*>(context);
    IsoStream& s = *r.stream;
    // exchange reports whether another completion of this stream was still running, and that
    // counts as an overlap.
    if (s.inside_.exchange(true)) s.overlaps_++;
    auto& t = r.urb.urb()->UrbIsochronousTransfer;
    IsoCompletion c{r.index, KeGetCurrentIrql(), irp->IoStatus.Status, t.Hdr.Status, t.StartFrame,
                    t.ErrorCount, t.TransferBufferLength, static_cast<int64_t>(KeQueryInterruptTime()), {}};
    PUSBD_ISO_PACKET_DESCRIPTOR packets = t.IsoPacket;
    c.packets.assign(packets, packets + t.NumberOfPackets);
    int seen;
    {
      std::lock_guard<std::mutex> lock(s.mutex_);
      s.completions_.push_back(std::move(c));
      seen = static_cast<int>(s.completions_.size());
    }
    // Resubmits while the completions seen plus the other requests still out stay below target_.
    // With 2 requests and a target of 3, the first completion gives 1+2-1=2<3 and resubmits, and
    // the second gives 2+2-1=3 and stops, leaving 1 in flight. The third gives 3+1-1=3, drops
    // in_flight_ to 0 and sets done_. A failed IRP is never resubmitted.
    if (s.resubmit_ && NT_SUCCESS(irp->IoStatus.Status) && seen + s.in_flight_ - 1 < s.target_) {
      s.Submit(r);  // at DISPATCH_LEVEL, as the driver does
      s.inside_ = false;
    } else {
      s.inside_ = false;
      if (--s.in_flight_ == 0) KeSetEvent(&s.done_, IO_NO_INCREMENT, FALSE);
    }
    // The stream keeps its IRPs: Submit reuses them and the destructor frees them.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  PDEVICE_OBJECT pdo_;
  USBD_PIPE_INFORMATION pipe_;
  std::vector<std::unique_ptr<Request>> requests_;
  KEVENT done_;
  std::mutex mutex_;
  std::vector<IsoCompletion> completions_;
  std::atomic<int> in_flight_{0};
  std::atomic<bool> inside_{false};
  std::atomic<int> overlaps_{0};  // completions of this stream that ran while another was running
  int target_ = 0;
  bool resubmit_ = true;
};

}  // namespace usbtest
