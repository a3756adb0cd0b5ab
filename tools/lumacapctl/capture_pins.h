// The filter's pins as an application opens them: the data range of a format and size, a pin
// created in the intersected format, the still trigger, and a capture pin kept fed with
// buffers while the application waits for something else (a still, a snapshot).
#pragma once

#include <string>
#include <vector>

#include "host/machine.h"
#include "ks_harness.h"

namespace lumacapctl {

constexpr ULONG kFourccYuy2 = 0x32595559;  // "YUY2"
constexpr ULONG kFourccMjpg = 0x47504A4D;  // "MJPG"
constexpr ULONG kFourccI420 = 0x30323449;  // "I420"
constexpr ULONG kSubFormatRgb24 = 0xE436EB7D;  // first field of the RGB24 subformat GUID

// The first field of the data range's subformat GUID for YUY2, MJPEG, RGB24 or I420; 0 for none.
ULONG SubFormatOf(const std::string& format);

// The capture pin is 0; the still pin is the one of the still category (null when none).
struct PinRanges {
  const KSPIN_DESCRIPTOR* capture = nullptr;
  const KSPIN_DESCRIPTOR* still = nullptr;
  ULONG stillId = 0;
};
PinRanges FindPins(host::Device& device);

const KS_DATARANGE_VIDEO* RangeOf(const KSPIN_DESCRIPTOR& pin, ULONG subformat, int width, int height);
// "640x480, 320x240" of the subformat, or "none".
std::string SizesOnOffer(const KSPIN_DESCRIPTOR& pin, ULONG subformat);

// "cannot run the capture pin: STATUS", and why where the pin's ranges show it: the driver
// streams a size narrower and lower than 640x480 from the camera's 640x480 frames, scaled down,
// so it cannot run on a camera that offers no 640x480 of the format.
std::string CapturePinFailure(const KSPIN_DESCRIPTOR& pin, const std::string& format, int width, int height,
                              NTSTATUS status);

// A pin created in the range's intersected format.
struct OpenPin {
  harness::ks::PinHandle handle = nullptr;
  ULONG frameSize = 0;  // biSizeImage of the agreed format
};
// `what` names the pin in the message: "cannot open the capture pin: STATUS_...".
bool CreatePin(harness::ks::FilterHandle filter, ULONG id, const KS_DATARANGE_VIDEO& range, OpenPin* pin,
               std::string* error, const char* what);
// The frame interval the capture pin streams at (100 ns units), as the driver reports it in the
// video-control ACTUAL_FRAME_RATE property once the pin runs; it may be longer than the one
// asked for.
NTSTATUS StreamedInterval(harness::ks::FilterHandle filter, LONGLONG* interval);

// Stops and closes the pins that were opened.
void ClosePins(std::initializer_list<OpenPin*> pins);

// The still trigger as an application sends it: the video-control MODE property with the
// trigger flag, for the stream `streamIndex`.
NTSTATUS TriggerStill(harness::ks::FilterHandle filter, ULONG streamIndex);

// A running capture pin with its buffers queued; every frame taken is given a fresh buffer.
class VideoFeed {
 public:
  static constexpr ULONG kQueuedBuffers = 4;
  explicit VideoFeed(const OpenPin& pin) : pin_(pin) {}
  // Queues the buffers and waits until `frames` frames have come (5 s at most for each).
  bool WarmUp(int frames, std::string* error);
  // Waits for the next frame with data (5 s at most); false with a message when none came.
  bool Next(std::string* error);
  // Takes the frames that are ready without waiting.
  void Drain();
  int frames() const { return frames_; }
  LONGLONG dropped() const { return dropped_; }

 private:
  void Account(const harness::ks::Frame& frame, NTSTATUS status);
  OpenPin pin_;
  int frames_ = 0;
  LONGLONG dropped_ = 0;
};

}  // namespace lumacapctl
