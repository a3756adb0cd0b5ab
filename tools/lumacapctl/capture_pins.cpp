/*
 * Opens the filter's pins the way an application does and keeps a running capture pin supplied.
 * FindPins reads the pin descriptors of the first filter factory. RangeOf and SizesOnOffer search
 * a pin's video data ranges by the first field of the subformat and by size. CreatePin intersects
 * one chosen range with the filter, opens the pin in the agreed format and records that format's
 * image size. VideoFeed needs such an open, running pin: WarmUp queues the buffers once, and every
 * frame then taken through Next or Drain passes through Account, which puts a fresh buffer back,
 * so the queue keeps its size.
 */
#include "capture_pins.h"

#include "session.h"

namespace lumacapctl {

namespace {
// In 100 ns units: 50,000,000 × 100 ns is 5 s, and this applies to each wait in Next.
constexpr ULONGLONG kFrameTimeout = 50000000;  // 5 s
// Next gives up once this many buffers in a row come back with no data.
constexpr int kMaxEmptyFrames = 100;           // buffers returned without data in a row
}  // namespace

// Names must match exactly, so "yuy2" or "MJPG" gives 0.
ULONG SubFormatOf(const std::string& format) {
  static const struct {
    const char* name;
    ULONG data1;
  } kFormats[] = {{"YUY2", kFourccYuy2}, {"MJPEG", kFourccMjpg}, {"RGB24", kSubFormatRgb24}, {"I420", kFourccI420}};
  for (const auto& f : kFormats) {
    if (format == f.name) return f.data1;
  }
  return 0;
}

// Only the first factory is looked at, and with none both pointers stay null. Pin 0 is taken as
// capture whatever its category; if several pins are of the still category, the last one wins.
PinRanges FindPins(host::Device& device) {
  PinRanges pins;
  auto factories = harness::ks::FilterFactories(harness::ks::DeviceOf(device.top));
  if (factories.empty()) return pins;
  const KSFILTER_DESCRIPTOR& filter = *factories[0].descriptor;
  for (ULONG i = 0; i < filter.PinDescriptorsCount; ++i) {
    const KSPIN_DESCRIPTOR& pin = filter.PinDescriptors[i].PinDescriptor;
    if (i == 0) pins.capture = &pin;
    if (pin.Category && IsEqualGUID(*pin.Category, PINNAME_VIDEO_STILL)) {
      pins.still = &pin;
      pins.stillId = i;
    }
  }
  return pins;
}

// Returns the first range whose subformat, width and height all match exactly. Height is compared
// with its sign, so a range that declares a negative height does not match a positive request.
const KS_DATARANGE_VIDEO* RangeOf(const KSPIN_DESCRIPTOR& pin, ULONG subformat, int width, int height) {
  for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
    auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pin.DataRanges[i]);
    const KS_BITMAPINFOHEADER& bitmap = range->VideoInfoHeader.bmiHeader;
    if (range->DataRange.SubFormat.Data1 == subformat && bitmap.biWidth == width && bitmap.biHeight == height) {
      return range;
    }
  }
  return nullptr;
}

// Sizes come in range order, and a size offered at several rates is listed once.
std::string SizesOnOffer(const KSPIN_DESCRIPTOR& pin, ULONG subformat) {
  std::string sizes;
  for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
    auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pin.DataRanges[i]);
    if (range->DataRange.SubFormat.Data1 != subformat) continue;
    const KS_BITMAPINFOHEADER& bitmap = range->VideoInfoHeader.bmiHeader;
    std::string size = std::to_string(bitmap.biWidth) + "x" + std::to_string(bitmap.biHeight);
    if (sizes.find(size) == std::string::npos) sizes += (sizes.empty() ? "" : ", ") + size;
  }
  return sizes.empty() ? "none" : sizes;
}

// The explanation is added only when the size is below 640x480 in both directions and the pin
// lacks 640x480 in the format. For example, 320x240 YUY2 with no 640x480 YUY2 range gets the long
// message, while 800x600 or 640x240 gets only the status.
std::string CapturePinFailure(const KSPIN_DESCRIPTOR& pin, const std::string& format, int width, int height,
                              NTSTATUS status) {
  constexpr int kFromWidth = 640, kFromHeight = 480;
  std::string error = "cannot run the capture pin: " + StatusText(status);
  if (width >= kFromWidth || height >= kFromHeight) return error;
  if (RangeOf(pin, SubFormatOf(format), kFromWidth, kFromHeight)) return error;
  const std::string from = std::to_string(kFromWidth) + "x" + std::to_string(kFromHeight);
  return error + ": the driver negotiates " + format + " " + std::to_string(width) + "x" + std::to_string(height) +
         " with the camera as " + from + " and scales it down, and this camera offers no " + format + " " + from;
}

bool CreatePin(harness::ks::FilterHandle filter, ULONG id, const KS_DATARANGE_VIDEO& range, OpenPin* pin,
               std::string* error, const char* what) {
  std::vector<uint8_t> format;
  const KSDATARANGE* ranges[] = {&range.DataRange};
  NTSTATUS status = harness::ks::Intersect(filter, id, ranges, &format);
  // The pin is created in the intersected format, not in the range as given.
  if (NT_SUCCESS(status)) {
    status = harness::ks::CreatePin(filter, id, reinterpret_cast<const KSDATAFORMAT*>(format.data()),
                                    static_cast<ULONG>(format.size()), &pin->handle);
  }
  if (!NT_SUCCESS(status)) {
    *error = std::string("cannot open the ") + what + " pin: " + StatusText(status);
    return false;
  }
  // frameSize (biSizeImage) is the size of every buffer that VideoFeed later queues.
  pin->frameSize = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
  return true;
}

NTSTATUS StreamedInterval(harness::ks::FilterHandle filter, LONGLONG* interval) {
  KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S rate{};
  const NTSTATUS status = harness::ks::GetProperty(filter, PROPSETID_VIDCAP_VIDEOCONTROL,
                                                   KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, 0,
                                                   harness::ks::PropertyBytes(rate), harness::ks::DataBytes(rate))
                              .status;
  // On failure, *interval is left as it was.
  if (NT_SUCCESS(status)) *interval = rate.CurrentActualFrameRate;
  return status;
}

void ClosePins(std::initializer_list<OpenPin*> pins) {
  for (OpenPin* pin : pins) {
    if (!pin->handle) continue;
    // The pin is stopped before its handle is closed, and the handle is then cleared, so a pin
    // passed again is skipped.
    harness::ks::SetPinState(pin->handle, KSSTATE_STOP);
    harness::ks::ClosePin(pin->handle);
    pin->handle = nullptr;
  }
}

NTSTATUS TriggerStill(harness::ks::FilterHandle filter, ULONG streamIndex) {
  KSPROPERTY_VIDEOCONTROL_MODE_S mode{};
  mode.StreamIndex = streamIndex;
  mode.Mode = KS_VideoControlFlag_Trigger;
  // The same mode record is sent as both the property and its data.
  KSPROPERTY_VIDEOCONTROL_MODE_S data = mode;
  return harness::ks::SetProperty(filter, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, 0,
                                  harness::ks::PropertyBytes(mode), harness::ks::DataBytes(data))
      .status;
}

// frames_ counts from construction, so WarmUp(3) after one frame waits for two more, each for up
// to 5 s.
bool VideoFeed::WarmUp(int frames, std::string* error) {
  for (ULONG i = 0; i < kQueuedBuffers; ++i) harness::ks::QueueBuffer(pin_.handle, pin_.frameSize);
  while (frames_ < frames) {
    if (!Next(error)) return false;
  }
  return true;
}

bool VideoFeed::Next(std::string* error) {
  for (int empty = 0; empty < kMaxEmptyFrames; ++empty) {
    harness::ks::Frame frame;
    NTSTATUS status = harness::ks::WaitFrame(pin_.handle, kFrameTimeout, &frame);
    // A timeout, or a pin with nothing queued, ends the wait at once with the error.
    if (status == STATUS_TIMEOUT || status == STATUS_NO_MORE_ENTRIES) break;
    const int before = frames_;
    Account(frame, status);
    // An empty or failed buffer is re-queued and the loop waits again.
    if (frames_ != before) return true;
  }
  *error = "the capture pin delivered no frame within 5 seconds";
  return false;
}

// A zero timeout only polls: every frame already waiting is accounted for, and its buffer is
// re-queued.
void VideoFeed::Drain() {
  harness::ks::Frame frame;
  NTSTATUS status;
  while ((status = harness::ks::WaitFrame(pin_.handle, 0, &frame)) != STATUS_TIMEOUT &&
         status != STATUS_NO_MORE_ENTRIES) {
    Account(frame, status);
  }
}

void VideoFeed::Account(const harness::ks::Frame& frame, NTSTATUS status) {
  if (NT_SUCCESS(status) && frame.header.DataUsed > 0) {
    ++frames_;
    // DropCount is taken as the driver's running total, so the latest value replaces the earlier
    // one rather than being added to it.
    if (frame.has_frame_info) dropped_ = frame.frame_info.DropCount;
  }
  // Every buffer goes back, including empty or failed ones, so the pin keeps kQueuedBuffers
  // outstanding.
  harness::ks::QueueBuffer(pin_.handle, pin_.frameSize);
}

}  // namespace lumacapctl
