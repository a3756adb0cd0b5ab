// The capture pins' process routine: under the pin's processing mutex it takes the buffer at
// the leading edge, has the capture device fill it, stamps it from the pin's reference clock
// and hands it back; with no frame ready it leaves the buffer queued and polls again.
#include "capture_pin.h"

namespace {

// A 320x240 YUY2 frame has packed rows of 640 bytes (2 bytes per pixel); spread to a 768-byte
// stride, the 240 rows take 768 × 240 = 184,320 bytes.
constexpr ULONG kRepitchWidth = 320;
constexpr ULONG kRepitchHeight = 240;
constexpr ULONG kRepitchRowBytes = kRepitchWidth * 2;
constexpr ULONG kRepitchStride = 768;
constexpr ULONG kRepitchBufferBytes = kRepitchStride * kRepitchHeight;  // 184,320

// The transport-stream buffer skips BeginFrameBuffer's format and size checks and goes back
// without a presentation time, whatever the read returned.
NTSTATUS ProcessTsBuffer(PCAPTURE_PIN_CONTEXT context, PKSSTREAM_POINTER pointer) {
  NTSTATUS status = CCaptureDevice::FrameReadingProcess(context->pDeviceContext, context->pPin, pointer->StreamHeader);
  EndUntimedBuffer(pointer);
  return status;
}

// `remaining` is the buffer's free length before the read, so only a buffer of exactly 184,320
// bytes for a 320x240 YUY2 format is repitched. A 153,600-byte (640 × 240) buffer stays packed.
bool NeedsRepitch(const KS_VIDEOINFOHEADER& format, ULONG remaining) {
  const KS_BITMAPINFOHEADER& bitmap = format.bmiHeader;
  return bitmap.biWidth == static_cast<LONG>(kRepitchWidth) && bitmap.biHeight == static_cast<LONG>(kRepitchHeight) &&
         bitmap.biCompression == FOURCC_YUY2 && remaining == kRepitchBufferBytes;
}

// Only a successful read on a pin that got a reference clock carries a valid time. Otherwise the
// time is 0 and only FLUSHONPAUSE is set.
void StampFromClock(PCAPTURE_PIN_CONTEXT context, PKSSTREAM_HEADER header, NTSTATUS readStatus) {
  if (context->pReferenceClock && NT_SUCCESS(readStatus)) {
    LONGLONG systemTime = 0;
    header->PresentationTime.Time = context->pReferenceClock->GetCorrelatedTime(&systemTime);
    header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID |
                            KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE;
  } else {
    header->PresentationTime.Time = 0;
    header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE;
  }
}

NTSTATUS ProcessVideoBuffer(PCAPTURE_PIN_CONTEXT context, PKSSTREAM_POINTER pointer) {
  const KS_VIDEOINFOHEADER* format = context->pVideoInfo;
  // Read while the pointer is still locked, because BeginFrameBuffer unlocks it on its failing
  // paths.
  const ULONG remaining = pointer->Offset->Remaining;
  NTSTATUS status = BeginFrameBuffer(pointer, format, STATUS_BUFFER_TOO_SMALL);
  if (!NT_SUCCESS(status)) return status;
  PKSSTREAM_HEADER header = pointer->StreamHeader;
  status = CCaptureDevice::FrameReadingProcess(context->pDeviceContext, context->pPin, header);
  if (NeedsRepitch(*format, remaining)) RepitchFrame320x240(static_cast<PUCHAR>(header->Data));
  StampFromClock(context, header, status);
  // With data, the offset moves past DataUsed and the buffer is ejected. With none, it stays at
  // the leading edge: STATUS_PENDING, while this pin's capture-active flag is set, makes
  // ProcessCapturePin ask for another pass, so the pin polls until a frame arrives or the flag
  // clears.
  if (header->DataUsed != 0) {
    KsStreamPointerAdvanceOffsetsAndUnlock(pointer, 0, header->DataUsed, TRUE);
    return status;
  }
  KsStreamPointerUnlock(pointer, FALSE);
  CUsbCamera* camera = context->pDeviceContext->DevExt.m_pUsbCamera;
  return camera && ReadAcquire(camera->CaptureActiveFlag(context->pPin->Id)) ? STATUS_PENDING : STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS ProcessCapturePin(PCAPTURE_PIN_CONTEXT context) {
  if (!context || !context->pDeviceContext || context->bTakenOver) return STATUS_UNSUCCESSFUL;
  PKSPIN pin = context->pPin;
  // Outside RUN, success is returned only while RecordedState is still RUN.
  if (pin->DeviceState != KSSTATE_RUN) return context->RecordedState == KSSTATE_RUN ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  // TakeOverCurrentPin stops and closes a pin under this same mutex, so a read never overlaps that
  // take-over.
  KsPinAcquireProcessingMutex(pin);
  NTSTATUS status = STATUS_SUCCESS;
  PKSSTREAM_POINTER pointer = LeadingBuffer(pin, &status);
  if (pointer) {
    bool tsPin = static_cast<LONG>(pin->Id) == context->pDeviceContext->DevExt.m_TsPinIndex;
    status = tsPin ? ProcessTsBuffer(context, pointer) : ProcessVideoBuffer(context, pointer);
  }
  KsPinReleaseProcessingMutex(pin);
  // The new attempt is requested only after the mutex is released; TRUE makes it asynchronous.
  if (status == STATUS_PENDING) KsPinAttemptProcessing(pin, TRUE);
  return status;
}

void RepitchFrame320x240(PUCHAR frame) {
  // If the allocation fails, the frame is left packed. The block is zeroed so that each row's 128
  // padding bytes are zero. For example, source row 1 at offset 640 lands at offset 768. The
  // caller's buffer holds all 184,320 bytes that are copied back.
  auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, kRepitchBufferBytes, LUMACAP_TAG_STILL));
  if (!block) return;
  RtlZeroMemory(block, kRepitchBufferBytes);
  for (ULONG row = 0; row < kRepitchHeight; ++row) {
    RtlCopyMemory(block + row * kRepitchStride, frame + row * kRepitchRowBytes, kRepitchRowBytes);
  }
  RtlCopyMemory(frame, block, kRepitchBufferBytes);
  ExFreePoolWithTag(block, LUMACAP_TAG_STILL);
}
