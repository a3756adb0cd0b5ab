// A pin's queue: read-stream requests become frames, the leading edge walks them oldest
// first, clones hold them, and a frame goes back to its client once the leading edge has left
// it and no clone refers to it. Frames complete outside the queue lock.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include <nt_harness.h>

#include "ks_internal.h"

namespace ksk {
namespace {

// The static_assert keeps ks at offset 0, so the &sp->ks handed to clients converts straight back
// to the record.
StreamPointer* RecordOf(PKSSTREAM_POINTER pointer) {
  static_assert(offsetof(StreamPointer, ks) == 0);
  return reinterpret_cast<StreamPointer*>(pointer);
}

bool OutputPin(const Pin* pin) { return pin->object.ks.DataFlow == KSPIN_DATAFLOW_OUT; }

// Output pins walk OffsetOut and all other pins OffsetIn; Point fills in only this one.
PKSSTREAM_POINTER_OFFSET PinOffset(StreamPointer* sp) {
  return OutputPin(sp->pin) ? &sp->ks.OffsetOut : &sp->ks.OffsetIn;
}

// Caller holds queue_lock: `frame` (or nothing) becomes the pointer's, offsets at its start.
void Point(StreamPointer* sp, Frame* frame) {
  sp->frame = frame;
  sp->ks.StreamHeader = frame ? frame->header : nullptr;
  sp->ks.OffsetIn = {};
  sp->ks.OffsetOut = {};
  if (frame) {
    PKSSTREAM_POINTER_OFFSET offset = PinOffset(sp);
    // Count and Remaining both start at FrameExtent. For example, an extent of 4096 advanced by
    // 1000 leaves Remaining at 3096 and Data 1000 bytes in.
    offset->Data = static_cast<PUCHAR>(frame->header->Data);
    offset->Count = offset->Remaining = frame->header->FrameExtent;
  }
  // A pointer left with no frame is always unlocked.
  if (!frame) sp->locked = false;
}

// Caller holds queue_lock.
Frame* FirstWaiting(Pin* pin) {
  // Frames are kept in arrival order, so this is the oldest frame the leading edge has not left.
  auto it = std::find_if(pin->frames.begin(), pin->frames.end(), [](Frame* f) { return !f->left; });
  return it == pin->frames.end() ? nullptr : *it;
}

// Caller holds queue_lock: the leading edge leaves its frame.
void Leave(Pin* pin) {
  // Marking the frame left lets TakeFinished return it, at the end of the current Locked call,
  // once no clone holds it.
  if (pin->leading.frame) pin->leading.frame->left = true;
  Point(&pin->leading, nullptr);
}

// Caller holds queue_lock: the frames that may go back, in queue order, out of the queue.
std::vector<Frame*> TakeFinished(Pin* pin) {
  std::vector<Frame*> done;
  // erase_if keeps queue order, both in the frames that remain and in the frames taken.
  std::erase_if(pin->frames, [&](Frame* f) {
    if (!f->left || f->clones) return false;
    done.push_back(f);
    return true;
  });
  return done;
}

// Writes the captured header back over the caller's buffer; header_size equals that buffer's
// length. The pool blocks are freed before completion.
void CompleteFrame(Frame* frame) {
  PIRP irp = frame->irp;
  std::memcpy(irp->UserBuffer, frame->header, frame->header_size);
  irp->IoStatus.Information = frame->header_size;
  NTSTATUS status = frame->status;
  ExFreePoolWithTag(frame->header, kFrameTag);
  PoolDelete(frame, kFrameTag);
  Complete(irp, status);
}

// Runs `change` under the queue lock, then completes the frames it finished.
template <class Change>
auto Locked(Pin* pin, Change change) {
  // Frames are completed only after queue_lock is released, so no IRP completes while the lock is
  // held. A non-void change has its result returned after those completions.
  std::vector<Frame*> done;
  auto finish = [&] {
    for (Frame* f : done) CompleteFrame(f);
  };
  if constexpr (std::is_void_v<decltype(change())>) {
    {
      std::lock_guard lock(pin->queue_lock);
      change();
      done = TakeFinished(pin);
    }
    finish();
  } else {
    // The result is default-constructed and then assigned, so change must return a
    // default-constructible type.
    decltype(change()) result;
    {
      std::lock_guard lock(pin->queue_lock);
      result = change();
      done = TakeFinished(pin);
    }
    finish();
    return result;
  }
}

void MoveOffset(KSSTREAM_POINTER_OFFSET* offset, ULONG used) {
  // An overrun is reported and clamped. With Remaining 100 and 150 used, Data moves 100 bytes and
  // Remaining becomes 0.
  if (used > offset->Remaining) {
    harness::nt::VerifierReport("a stream pointer was advanced past the end of its frame");
    used = offset->Remaining;
  }
  offset->Data += used;
  offset->Remaining -= used;
}

// The client's header, checked and captured; NULL with *status on a bad request.
Frame* CaptureRead(PIRP irp, NTSTATUS* status) {
  const auto& io = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
  KSSTREAM_HEADER header;
  *status = STATUS_INVALID_PARAMETER;
  if (!irp->UserBuffer || io.OutputBufferLength < sizeof(header)) return nullptr;
  std::memcpy(&header, irp->UserBuffer, sizeof(header));
  if (header.Size != io.OutputBufferLength || (header.FrameExtent && !header.Data)) return nullptr;
  *status = STATUS_INSUFFICIENT_RESOURCES;
  auto* copy = static_cast<PKSSTREAM_HEADER>(ExAllocatePoolWithTag(NonPagedPoolNx, header.Size, kFrameTag));
  if (!copy) return nullptr;
  Frame* frame = PoolNew<Frame>(kFrameTag);
  if (!frame) {
    ExFreePoolWithTag(copy, kFrameTag);
    return nullptr;
  }
  std::memcpy(copy, irp->UserBuffer, header.Size);
  frame->irp = irp;
  frame->header = copy;
  frame->header_size = header.Size;
  *status = STATUS_SUCCESS;
  return frame;
}

// Frees a frame that was never pushed onto the queue, so there is no IRP to complete.
void FreeUnqueued(Frame* frame) {
  ExFreePoolWithTag(frame->header, kFrameTag);
  PoolDelete(frame, kFrameTag);
}

// Caller holds queue_lock: the first clone whose cancel callback has not run yet.
StreamPointer* NextToCancel(Pin* pin) {
  // cancel_called is set under the lock, so each callback is chosen once even though the callbacks
  // run with the lock released.
  for (StreamPointer* c : pin->clones) {
    if (c->cancel && !c->cancel_called) {
      c->cancel_called = true;
      return c;
    }
  }
  return nullptr;
}

// Removing the clone drops its frame's hold. If this was the last hold on a left frame, Locked
// completes that frame. The record itself is freed after the lock is released.
void DeleteClone(StreamPointer* clone) {
  Pin* pin = clone->pin;
  Locked(pin, [&] {
    std::erase(pin->clones, clone);
    if (clone->frame) --clone->frame->clones;
  });
  ExFreePoolWithTag(clone, kPointerTag);
}

}  // namespace

void InitLeadingEdge(Pin* pin) {
  // Offset points into the record's own OffsetIn or OffsetOut, so it is set after the record is
  // reset.
  pin->leading = {};
  pin->leading.pin = pin;
  pin->leading.ks.Pin = &pin->object.ks;
  pin->leading.ks.Offset = PinOffset(&pin->leading);
}

// Only output pins queue reads. The IRP is marked pending before it is pushed, under the lock.
// Processing is started when no frame was waiting, or on every arrival when the pin's flag asks
// for it.
NTSTATUS QueueRead(Pin* pin, PIRP irp) {
  if (!OutputPin(pin)) return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS status;
  Frame* frame = CaptureRead(irp, &status);
  if (!frame) return status;
  bool was_empty;
  {
    std::lock_guard lock(pin->queue_lock);
    // FlushQueue sets KSSTATE_STOP under this same lock, so a read checked here cannot be queued
    // after a flush.
    if (pin->state == KSSTATE_STOP) {
      FreeUnqueued(frame);
      return STATUS_INVALID_DEVICE_STATE;
    }
    was_empty = FirstWaiting(pin) == nullptr;
    IoMarkIrpPending(irp);
    pin->frames.push_back(frame);
  }
  if (was_empty || (pin->object.ks.Descriptor->Flags & KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL)) {
    InitiateProcessing(pin);
  }
  return STATUS_PENDING;
}

void FlushQueue(Pin* pin) {
  // Phase one: every frame is marked left with STATUS_CANCELLED, and the leading edge drops its
  // frame. Frames no clone holds complete as this Locked call ends.
  Locked(pin, [&] {
    pin->state = KSSTATE_STOP;
    for (Frame* f : pin->frames) {
      f->left = true;
      f->status = STATUS_CANCELLED;
    }
    Point(&pin->leading, nullptr);
  });
  while (StreamPointer* c = Locked(pin, [&] { return NextToCancel(pin); })) c->cancel(&c->ks);
  // The front is fetched afresh each pass, because DeleteClone erases it from the list.
  while (StreamPointer* c = Locked(pin, [&] { return pin->clones.empty() ? nullptr : pin->clones.front(); })) {
    DeleteClone(c);
  }
}

bool FrameWaiting(Pin* pin) {
  std::lock_guard lock(pin->queue_lock);
  return FirstWaiting(pin) != nullptr;
}

// Reports whether the leading edge was left locked and unlocks it in the same step.
bool UnlockLeftLeadingEdge(Pin* pin) {
  std::lock_guard lock(pin->queue_lock);
  bool locked = pin->leading.locked;
  pin->leading.locked = false;
  return locked;
}

}  // namespace ksk

using ksk::Locked;
using ksk::RecordOf;

PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN Pin, KSSTREAM_POINTER_STATE State) {
  ksk::Pin* pin = ksk::PinOf(Pin);
  std::lock_guard lock(pin->queue_lock);
  ksk::Frame* frame = ksk::FirstWaiting(pin);
  // Repoints only when the oldest waiting frame has changed, so offsets already advanced on the
  // current frame are kept. A request for an unlocked pointer leaves an earlier lock in place.
  if (pin->leading.frame != frame) ksk::Point(&pin->leading, frame);
  if (!frame) return nullptr;
  if (State == KSSTREAM_POINTER_STATE_LOCKED) pin->leading.locked = true;
  return &pin->leading.ks;
}

NTSTATUS KsStreamPointerAdvance(PKSSTREAM_POINTER StreamPointer) {
  ksk::StreamPointer* sp = RecordOf(StreamPointer);
  // Clones cannot advance; only the leading edge walks the queue.
  if (sp->clone) return STATUS_NOT_IMPLEMENTED;
  ksk::Pin* pin = sp->pin;
  return Locked(pin, [&] {
    bool locked = sp->locked;
    ksk::Leave(pin);
    ksk::Frame* next = ksk::FirstWaiting(pin);
    // Leave has already pointed the edge at nothing and unlocked it, so a client that gets
    // STATUS_DEVICE_NOT_READY holds no frame.
    if (!next) return STATUS_DEVICE_NOT_READY;
    ksk::Point(sp, next);
    sp->locked = locked;
    return STATUS_SUCCESS;
  });
}

// Both offsets move, clamped by MoveOffset. The leading edge leaves its frame on Eject, or when
// the pin's own side reaches Remaining 0; a clone never leaves. The pointer is unlocked in every
// case.
void KsStreamPointerAdvanceOffsetsAndUnlock(PKSSTREAM_POINTER StreamPointer, ULONG InUsed, ULONG OutUsed,
                                            BOOLEAN Eject) {
  ksk::StreamPointer* sp = RecordOf(StreamPointer);
  Locked(sp->pin, [&] {
    if (sp->frame) {
      ksk::MoveOffset(&sp->ks.OffsetIn, InUsed);
      ksk::MoveOffset(&sp->ks.OffsetOut, OutUsed);
      if (!sp->clone && (Eject || ksk::PinOffset(sp)->Remaining == 0)) ksk::Leave(sp->pin);
    }
    sp->locked = false;
  });
}

void KsStreamPointerUnlock(PKSSTREAM_POINTER StreamPointer, BOOLEAN Eject) {
  ksk::StreamPointer* sp = RecordOf(StreamPointer);
  Locked(sp->pin, [&] {
    // Eject moves only the leading edge, and only when it is on a frame.
    if (Eject && !sp->clone && sp->frame) ksk::Leave(sp->pin);
    sp->locked = false;
  });
}

// The pool block is allocated before the lock is taken; a source with no frame then gets
// STATUS_DEVICE_NOT_READY. The context bytes follow the record. The clone adds one hold on the
// source's frame.
NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER StreamPointer, PFNKSSTREAMPOINTER CancelCallback, ULONG ContextSize,
                              PKSSTREAM_POINTER* CloneStreamPointer) {
  ksk::StreamPointer* source = RecordOf(StreamPointer);
  size_t size = sizeof(ksk::StreamPointer) + ContextSize;
  auto* clone = static_cast<ksk::StreamPointer*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, ksk::kPointerTag));
  if (!clone) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(clone, 0, size);
  std::lock_guard lock(source->pin->queue_lock);
  if (!source->frame) {
    ExFreePoolWithTag(clone, ksk::kPointerTag);
    return STATUS_DEVICE_NOT_READY;
  }
  clone->ks = source->ks;
  clone->pin = source->pin;
  // The copied Offset still points into the source, so it is repointed at the clone's own fields.
  clone->ks.Offset = ksk::PinOffset(clone);
  clone->ks.Context = ContextSize ? clone + 1 : nullptr;
  clone->frame = source->frame;
  clone->locked = source->locked;
  clone->clone = true;
  clone->cancel = CancelCallback;
  ++clone->frame->clones;
  source->pin->clones.push_back(clone);
  *CloneStreamPointer = &clone->ks;
  return STATUS_SUCCESS;
}

void KsStreamPointerDelete(PKSSTREAM_POINTER StreamPointer) {
  ksk::StreamPointer* sp = RecordOf(StreamPointer);
  // The leading edge belongs to the pin and is not deleted; the call is reported and ignored.
  if (!sp->clone) {
    harness::nt::VerifierReport("KsStreamPointerDelete of a pin's leading edge");
    return;
  }
  ksk::DeleteClone(sp);
}

PKSSTREAM_POINTER KsPinGetFirstCloneStreamPointer(PKSPIN Pin) {
  ksk::Pin* pin = ksk::PinOf(Pin);
  std::lock_guard lock(pin->queue_lock);
  // Clones are listed in the order they were created.
  return pin->clones.empty() ? nullptr : &pin->clones.front()->ks;
}

PKSSTREAM_POINTER KsStreamPointerGetNextClone(PKSSTREAM_POINTER StreamPointer) {
  ksk::StreamPointer* sp = RecordOf(StreamPointer);
  std::lock_guard lock(sp->pin->queue_lock);
  auto& clones = sp->pin->clones;
  auto it = std::find(clones.begin(), clones.end(), sp);
  // A pointer that is not in the clone list, such as the leading edge, has no next clone and gets
  // NULL.
  return it == clones.end() || ++it == clones.end() ? nullptr : &(*it)->ks;
}
