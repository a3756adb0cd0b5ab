// A started camera whose video stream the tests start, read and stop through the camera
// object directly, the way the capture pin and the read path drive it.
#pragma once

#include <optional>
#include <vector>

#include "started_camera.h"

class StreamingTest : public StartedCameraTest {
 protected:
  static constexpr ULONG kYuy2 = 0x32595559;
  static constexpr ULONG kMjpg = 0x47504A4D;

  static KS_VIDEOINFOHEADER Header(LONG width, LONG height, ULONG fourCC, LONGLONG interval) {
    KS_VIDEOINFOHEADER header{};
    header.AvgTimePerFrame = interval;
    header.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    header.bmiHeader.biWidth = width;
    header.bmiHeader.biHeight = height;
    header.bmiHeader.biCompression = fourCC;
    return header;
  }

  // What the capture pin's run transition does: buffers once, negotiation, start.
  NTSTATUS Run(KS_VIDEOINFOHEADER& header, ULONG pinIndex = 0) {
    CCaptureDevice* capture = DevExt(*device)->m_pCaptureDevice;
    if (!capture->m_bFrameBuffersReady) {
      NTSTATUS status = camera->AllocateFrameBuffers();
      if (!NT_SUCCESS(status)) return status;
      capture->m_bFrameBuffersReady = TRUE;
    }
    NTSTATUS status = camera->SelectVideoFormat(&header);
    if (!NT_SUCCESS(status)) return status;
    KSPIN pin{};
    pin.Id = pinIndex;
    return camera->StartStreaming(&header, &pin);
  }

  // The newest complete frame, as the read path takes it; nullopt when none is full.
  std::optional<std::vector<uint8_t>> TakeFrame() {
    PFRAME_SLOT slot = camera->AcquireFrameSlot(FRAME_SLOT_READ, FRAME_STREAM_VIDEO);
    if (!slot) return std::nullopt;
    std::vector<uint8_t> frame(slot->Buffer, slot->Buffer + slot->Length);
    camera->ReleaseFrameSlot(FRAME_SLOT_READ, FRAME_STREAM_VIDEO);
    return frame;
  }

  // Reads until `count` frames of `size` bytes have arrived; other lengths are skipped.
  std::vector<std::vector<uint8_t>> ReadFrames(size_t count, size_t size) {
    std::vector<std::vector<uint8_t>> frames;
    RunUntil([&] {
      if (auto frame = TakeFrame(); frame && frame->size() == size) frames.push_back(std::move(*frame));
      return frames.size() >= count;
    });
    return frames;
  }

  bool Drained() {
    return RunUntil([&] { return camera->GetOutstandingIsoCount() == 0; });
  }
};
