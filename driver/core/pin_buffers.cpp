// The stream buffers of the pins' process routines: the buffer at the leading edge, its
// readying for one frame and its return once filled.
#include "capture_pin.h"

namespace {
constexpr LONGLONG kShortBufferPause = -330000;  // 33 ms
}  // namespace

PKSSTREAM_POINTER LeadingBuffer(PKSPIN pin, NTSTATUS* status) {
  *status = STATUS_SUCCESS;
  PKSSTREAM_POINTER pointer = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  while (pointer && !pointer->StreamHeader->Data) {
    *status = KsStreamPointerAdvance(pointer);
    if (!NT_SUCCESS(*status)) return NULL;  // the pointer is unlocked and holds no frame
  }
  return pointer;
}

NTSTATUS BeginFrameBuffer(PKSSTREAM_POINTER pointer, const KS_VIDEOINFOHEADER* format, NTSTATUS shortStatus) {
  if (!format) {
    KsStreamPointerUnlock(pointer, FALSE);
    return STATUS_UNSUCCESSFUL;
  }
  PKSSTREAM_HEADER header = pointer->StreamHeader;
  header->DataUsed = 0;
  if (pointer->Offset->Remaining < format->bmiHeader.biSizeImage) {
    LARGE_INTEGER pause;
    pause.QuadPart = kShortBufferPause;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    KsStreamPointerUnlock(pointer, FALSE);
    return shortStatus;
  }
  header->Duration = format->AvgTimePerFrame;
  header->PresentationTime.Numerator = 1;
  header->PresentationTime.Denominator = 1;
  return STATUS_SUCCESS;
}

void EndUntimedBuffer(PKSSTREAM_POINTER pointer) {
  PKSSTREAM_HEADER header = pointer->StreamHeader;
  header->PresentationTime.Time = 0;
  header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE;
  KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, header->DataUsed, TRUE);
}
