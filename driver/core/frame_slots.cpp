// Frame slots: the lock-free hand-over of whole frames from the isochronous completion
// routine (the filler, at DISPATCH_LEVEL) to the readers (PASSIVE_LEVEL), the frame buffers
// behind them and the count of isochronous requests in flight.
//
// A slot's State changes only by compare-exchange while its stream runs; whoever moved it to
// SLOT_FILLING or SLOT_READING owns its Buffer and Length until it moves it on.
#include "capture_device.h"

namespace {

constexpr ULONG kFrameBufferTag = 'sFcL';
constexpr ULONG kSlotsPerStream = 2;

// Allocates the buffer at *buffer unless it already has one. A retry after a partial
// failure keeps what the earlier call got.
bool EnsureBuffer(PUCHAR* buffer, ULONG size, bool zero) {
  if (*buffer) return true;
  *buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, size, kFrameBufferTag));
  if (!*buffer) return false;
  if (zero) RtlZeroMemory(*buffer, size);
  return true;
}

void FreeBuffer(PUCHAR* buffer) {
  if (*buffer) ExFreePoolWithTag(*buffer, kFrameBufferTag);
  *buffer = NULL;
}

// The first slot of the stream in State `from`, moved to `to`; NULL when none.
PFRAME_SLOT MoveFirst(PFRAME_SLOT first, LONG from, LONG to) {
  for (ULONG i = 0; i < kSlotsPerStream; ++i) {
    if (InterlockedCompareExchange(&first[i].State, to, from) == from) return &first[i];
  }
  return NULL;
}

// Scans with plain reads for the first slot in `from` and compare-exchanges it to `to`.
bool ReleaseFirst(PFRAME_SLOT first, LONG from, LONG to) {
  for (ULONG i = 0; i < kSlotsPerStream; ++i) {
    if (ReadAcquire(&first[i].State) == from) return InterlockedCompareExchange(&first[i].State, to, from) == from;
  }
  return false;
}

// Slots 2k and 2k+1 of a stream get zero-filled buffers; the first failure stops the pair.
bool AllocateSlotPair(PFRAME_SLOT first, ULONG size) {
  for (ULONG i = 0; i < kSlotsPerStream; ++i) {
    if (!first[i].Buffer) {
      if (!EnsureBuffer(&first[i].Buffer, size, true)) return false;
      BeginSlotFrame(&first[i]);
    }
  }
  return true;
}

}  // namespace

NTSTATUS CUsbCamera::AllocateFrameBuffers() {
  NTSTATUS status = STATUS_SUCCESS;
  if (!AllocateSlotPair(&m_FrameSlots[0], m_FrameBufferSize)) status = STATUS_INSUFFICIENT_RESOURCES;
  if (!m_pDevExt || !m_pDevExt->m_bTsFormatPresent) return status;
  if (!EnsureBuffer(&m_pTsRing, m_FrameBufferSize, false)) status = STATUS_INSUFFICIENT_RESOURCES;
  if (!m_bTsMuxOn) return status;
  if (!EnsureBuffer(&m_pTsPacketBuffer, m_FrameBufferSize, false)) status = STATUS_INSUFFICIENT_RESOURCES;
  if (!AllocateSlotPair(&m_FrameSlots[2], m_FrameBufferSize)) return STATUS_INSUFFICIENT_RESOURCES;
  return status;
}

// Frees every buffer there is, whether or not the allocation that made it succeeded whole.
void CUsbCamera::FreeFrameBuffers() {
  for (ULONG i = 0; i < FRAME_SLOT_COUNT; ++i) {
    FreeBuffer(&m_FrameSlots[i].Buffer);
    m_FrameSlots[i].State = SLOT_FREE;
    BeginSlotFrame(&m_FrameSlots[i]);
  }
  FreeBuffer(&m_pTsRing);
  FreeBuffer(&m_pTsPacketBuffer);
}

PFRAME_SLOT CUsbCamera::AcquireFrameSlot(ULONG mode, ULONG stream) {
  if (stream > FRAME_STREAM_SECOND) return NULL;
  PFRAME_SLOT first = &m_FrameSlots[stream * kSlotsPerStream];
  if (mode == FRAME_SLOT_READ) return MoveFirst(first, SLOT_FULL, SLOT_READING);
  if (mode != FRAME_SLOT_FILL) return NULL;
  PFRAME_SLOT slot = MoveFirst(first, SLOT_FREE, SLOT_FILLING);
  // No free slot: take back a complete frame nobody has claimed; that frame is lost.
  return slot ? slot : MoveFirst(first, SLOT_FULL, SLOT_FILLING);
}

void CUsbCamera::ReleaseFrameSlot(ULONG mode, ULONG stream) {
  if (stream > FRAME_STREAM_SECOND) return;
  PFRAME_SLOT first = &m_FrameSlots[stream * kSlotsPerStream];
  if (mode == FRAME_SLOT_READ) {
    ReleaseFirst(first, SLOT_READING, SLOT_FREE);
  } else if (mode == FRAME_SLOT_FILL) {
    if (ReleaseFirst(first, SLOT_FILLING, SLOT_FULL) && stream == FRAME_STREAM_SECOND && m_bTsMuxOn) {
      KeReleaseSemaphore(&m_TsSemaphore, IO_NO_INCREMENT, 1, FALSE);
    }
  }
}

LONG CUsbCamera::GetOutstandingIsoCount() { return ReadAcquire(&m_VideoIsoPending) + ReadAcquire(&m_SecondIsoPending); }
