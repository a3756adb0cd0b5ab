// The frame read path: CVideoStream::ReadData fills one stream header of a pin from the
// camera object (CUsbCamera::ReadFrame for the video and transport-stream pins,
// CUsbCamera::ReadStillFrame for the still pin).
#pragma once

#include "capture_device.h"

// The read of a stream header; the capture device is the stream (there is no other object).
class CVideoStream {
 public:
  static NTSTATUS ReadData(CCaptureDevice* device, PKSPIN pin, PKSSTREAM_HEADER pDataPacket, ULONG headerCount);
};

// The noise-reduction file's two ramp points; bit 0 of the first value allows low light.
extern int g_TnrFileValues[8];
