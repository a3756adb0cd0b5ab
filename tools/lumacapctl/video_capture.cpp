#include "video_capture.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "capture_pins.h"
#include "converted_writers.h"
#include "device_records.h"
#include "device_view.h"
#include "interrupt.h"
#include "output_names.h"
#include "raw_profile.h"

namespace lumacapctl {
namespace {

constexpr ULONG kQueuedBuffers = 4;
constexpr ULONGLONG kFrameTimeout = 50000000;  // 5 s
constexpr ULONGLONG kWaitSlice = 1000000;      // 100 ms

double RangeRate(const KS_DATARANGE_VIDEO& range) {
  return range.VideoInfoHeader.AvgTimePerFrame > 0 ? 1e7 / double(range.VideoInfoHeader.AvgTimePerFrame) : 0;
}

// Why the format is on offer at no size, when that is the reason; else empty. The
// raw-descriptor profile is named when the driver offers the asked size with it.
std::string NoConvertedFormat(const KSPIN_DESCRIPTOR& pin, const CaptureOptions& c) {
  const ULONG fourcc = SubFormatOf(c.format);
  if ((fourcc != kFourccI420 && fourcc != kSubFormatRgb24) || pin.DataRangesCount < FORMAT_TABLE_ROWS) return "";
  for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
    if (pin.DataRanges[i]->SubFormat.Data1 == fourcc) return "";
  }
  std::string why = ": the driver's " + std::to_string(FORMAT_TABLE_ROWS) + "-row format table is full with this "
                    "camera's formats before the rows of the " + c.format + " the driver makes from YUY2";
  if (RawProfileOffers(c.format, c.width, c.height)) {
    why += std::string("; the raw-descriptor profile offers it (--camera ") + kRawProfile + ")";
  }
  return why;
}

// The capture pin's descriptor as the filter factory declares it; null without a factory.
const KSPIN_DESCRIPTOR* CapturePinDescriptor(host::Device& device) {
  auto factories = harness::ks::FilterFactories(harness::ks::DeviceOf(device.top));
  return factories.empty() ? nullptr : &factories[0].descriptor->PinDescriptors[0].PinDescriptor;
}

// A format and size may have rows of more than one camera format in the driver's format table
// (the I420 the driver makes from YUY2 and the one it makes from MJPEG). Whichever of them a
// data range came from, the pin's intersection snaps the range's interval to each such row's
// intervals in turn, and the pin then probes the camera with the first row's interval for the
// result: a rate is streamed as asked only where both keep it. (A size the driver scales down
// from 640x480 is checked against its own rows; the summary tells the rate the camera commits.)

// The first row of the format table with the bitmap's FourCC and size; null when none matches.
const FORMAT_TABLE_ENTRY* FirstRow(host::Device& device, const KS_BITMAPINFOHEADER& bitmap) {
  const DEVICE_EXTENSION& devExt = static_cast<PDEVICE_CONTEXT>(harness::ks::DeviceOf(device.top)->Context)->DevExt;
  for (ULONG i = 0; i < devExt.m_VideoRowCount && i < FORMAT_TABLE_ROWS; ++i) {
    const FORMAT_TABLE_ENTRY& row = devExt.m_VideoFormats[i];
    if (row.Width == bitmap.biWidth && row.Height == bitmap.biHeight && row.FourCC == bitmap.biCompression) return &row;
  }
  return nullptr;
}

// Whether the pin streams the range's own rate: its intersection agrees to the range's interval
// and the first row lists it. A range whose intersection fails counts: running the pin tells
// why it fails.
bool StreamsRangeRate(harness::ks::FilterHandle filter, const FORMAT_TABLE_ENTRY* row,
                      const KS_DATARANGE_VIDEO& range) {
  const LONGLONG interval = range.VideoInfoHeader.AvgTimePerFrame;
  std::vector<uint8_t> format;
  const KSDATARANGE* ranges[] = {&range.DataRange};
  if (NT_SUCCESS(harness::ks::Intersect(filter, 0, ranges, &format)) &&
      reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.AvgTimePerFrame !=
          interval) {
    return false;
  }
  if (!row) return true;
  for (ULONG k = 0; k < row->IntervalCount && k < MAX_FRAME_INTERVALS; ++k) {
    if (row->Intervals[k] == interval) return true;
  }
  return false;
}

// The capture pin's data range for the asked format and size, and the rate asked with --fps
// (within 0.01 fps of one the pin streams as asked); null with a message naming those on offer,
// each once.
const KS_DATARANGE_VIDEO* FindRange(host::Device& device, harness::ks::FilterHandle filter, const CaptureOptions& c,
                                    std::string* error) {
  const std::string asked = c.format + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
  *error = "the camera offers no " + asked;
  const KSPIN_DESCRIPTOR* descriptor = CapturePinDescriptor(device);
  if (!descriptor) return nullptr;
  const KSPIN_DESCRIPTOR& pin = *descriptor;
  const ULONG fourcc = SubFormatOf(c.format);
  const FORMAT_TABLE_ENTRY* row = nullptr;
  std::vector<std::string> offered;
  for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
    auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pin.DataRanges[i]);
    const KS_BITMAPINFOHEADER& bitmap = range->VideoInfoHeader.bmiHeader;
    if (range->DataRange.SubFormat.Data1 != fourcc || bitmap.biWidth != c.width || bitmap.biHeight != c.height) continue;
    if (c.fps <= 0) return range;  // the first rate on offer, the format's default
    if (!row) row = FirstRow(device, bitmap);
    if (!StreamsRangeRate(filter, row, *range)) continue;
    if (std::fabs(RangeRate(*range) - c.fps) <= 0.01) return range;
    const std::string rate = RateText(RangeRate(*range));
    if (std::find(offered.begin(), offered.end(), rate) == offered.end()) offered.push_back(rate);
  }
  *error += NoConvertedFormat(pin, c);
  if (offered.empty()) return nullptr;
  std::string list;
  for (const std::string& rate : offered) list += (list.empty() ? "" : ", ") + rate;
  *error = "the camera offers no " + RateText(c.fps) + " fps for " + asked + " (on offer: " + list + ")";
  return nullptr;
}

// The file's rate is the interval the driver streams, which may be longer than the one asked.
std::unique_ptr<CaptureWriter> MakeWriter(const CaptureOptions& c, LONGLONG streamed, std::string* error) {
  if (c.format == "MJPEG") return std::make_unique<JpegFolderWriter>(c.out);
  if (c.format == "RGB24") return std::make_unique<BmpFolderWriter>(c.out, c.width, c.height);
  const std::filesystem::path file = CaptureDestination(c);
  const auto interval = static_cast<uint32_t>(streamed > 0 ? streamed : 333333);
  if (c.format == "I420") {
    auto writer = std::make_unique<I420Y4mWriter>(file, c.width, c.height, 10000000, interval);
    return writer->Open(error) ? std::move(writer) : nullptr;
  }
  auto writer = std::make_unique<Y4mWriter>(file, c.width, c.height, 10000000, interval);
  return writer->Open(error) ? std::move(writer) : nullptr;
}

void ShowProgress(int done, int total) {
  if (!isatty(STDERR_FILENO)) return;
  const int width = 30;
  int filled = total ? done * width / total : width;
  std::fprintf(stderr, "\r[%.*s%*s] %d/%d frames", filled, "##############################", width - filled, "", done,
               total);
  if (done == total) std::fputc('\n', stderr);
}

// The next frame, waited for in short slices so that Ctrl-C and a cable pulled by the
// transport-stream reader are seen within one.
NTSTATUS NextFrame(harness::ks::PinHandle pin, const Cable& cable, harness::ks::Frame* frame) {
  for (ULONGLONG waited = 0; waited < kFrameTimeout; waited += kWaitSlice) {
    NTSTATUS status = harness::ks::WaitFrame(pin, kWaitSlice, frame);
    if (status != STATUS_TIMEOUT || Interrupted() || cable.Pulled()) return status;
  }
  return STATUS_TIMEOUT;
}

// The capture pin created in the range's intersected format and run; a pin that does not run
// is told with the status and, where the pin's ranges show it, why.
bool RunPin(const KSPIN_DESCRIPTOR& pin, const CaptureOptions& c, const KS_DATARANGE_VIDEO& range, RunningCapture* run,
            std::string* error) {
  std::vector<uint8_t> format;
  const KSDATARANGE* ranges[] = {&range.DataRange};
  NTSTATUS status = harness::ks::Intersect(run->filter, 0, ranges, &format);
  if (NT_SUCCESS(status)) {
    status = harness::ks::CreatePin(run->filter, 0, reinterpret_cast<const KSDATAFORMAT*>(format.data()),
                                    static_cast<ULONG>(format.size()), &run->pin);
  }
  if (NT_SUCCESS(status)) status = harness::ks::SetPinState(run->pin, KSSTATE_RUN);
  if (NT_SUCCESS(status)) {
    // Buffers as large as the agreed format's frames.
    run->frame_size =
        reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
    return true;
  }
  *error = CapturePinFailure(pin, c.format, c.width, c.height, status);
  if (!IsDriverOutputSize(c.width, c.height)) {
    *error = "the camera offers " + c.format + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
             ", but it is not one of the driver's output sizes, so the driver refuses to start it (" +
             StatusText(status) + ")";
  }
  return false;
}

}  // namespace

std::filesystem::path CaptureDestination(const CaptureOptions& c) {
  if (c.format == "MJPEG" || c.format == "RGB24" || c.format == "TS") return c.out;
  std::error_code code;
  if (HasExtension(c.out, ".y4m") && !std::filesystem::is_directory(c.out, code)) return c.out;
  return c.out / "capture.y4m";
}

std::string RateNote(const CaptureResult& result) {
  if (result.asked <= 0 || result.streamed <= 0) return "";
  const std::string asked = RateText(1e7 / double(result.asked));
  const std::string streamed = RateText(1e7 / double(result.streamed));
  if (asked == streamed) return "";
  const std::string other = result.rate_given ? asked + " was asked" : "the default rate is " + asked;
  return " (the driver streams " + streamed + " fps; " + other + ")";
}

bool StartCapture(Session& session, const CaptureOptions& c, RunningCapture* run, CaptureResult* result,
                  std::string* error) {
  NTSTATUS status = harness::ks::OpenFilter(session.Device().top, u"GLOBAL", &run->filter);
  if (!NT_SUCCESS(status)) {
    *error = "cannot open the capture filter: " + StatusText(status);
    return false;
  }
  const KS_DATARANGE_VIDEO* range = FindRange(session.Device(), run->filter, c, error);
  if (!range) return false;
  const KSPIN_DESCRIPTOR& pin = *CapturePinDescriptor(session.Device());  // FindRange found it
  if (!RunPin(pin, c, *range, run, error) || !ApplyZoom(run->filter, c.effects, error)) return false;
  result->asked = range->VideoInfoHeader.AvgTimePerFrame;
  result->rate_given = c.fps > 0;
  status = StreamedInterval(run->filter, &result->streamed);
  if (!NT_SUCCESS(status)) {
    *error = "cannot read the frame rate the driver streams: " + StatusText(status);
    return false;
  }
  // Only the built-in pattern carries the camera's frame counter: a source's pictures may show
  // anything, the pattern's counter among it.
  const bool pattern = session.Camera().profile().source.video == camera::VideoSourceKind::Pattern;
  result->gaps.emplace(result->streamed, c.width, c.height, pattern && c.format == "YUY2");
  run->writer = MakeWriter(c, result->streamed, error);
  return run->writer != nullptr;
}

bool Stream(Session& session, RunningCapture& run, const CaptureOptions& c, Cable& cable, CaptureResult* result,
            LowLightWatch& lowLight, std::string* error) {
  auto start = std::chrono::steady_clock::now();
  for (ULONG i = 0; i < kQueuedBuffers; ++i) harness::ks::QueueBuffer(run.pin, run.frame_size);
  while (result->delivered < c.frames && result->end == StreamEnd::Done) {
    if (c.unplug_after == result->delivered) cable.Pull(session);
    harness::ks::Frame frame;
    NTSTATUS status = NextFrame(run.pin, cable, &frame);
    if (Interrupted()) {
      result->end = StreamEnd::Interrupted;
    } else if (cable.Pulled() || IsRemoval(status)) {
      result->end = StreamEnd::Unplugged;
    } else if (status == STATUS_TIMEOUT) {
      *error = "no frame came within 5 seconds";
      return false;
    } else if (NT_SUCCESS(status) && frame.header.DataUsed > 0) {
      if (!run.writer->Write(frame.data, error)) return false;
      ++result->delivered;
      lowLight.AfterFrame(result->delivered);
      result->gaps->Add(frame);
      ShowProgress(result->delivered, c.frames);
    }
    if (result->end == StreamEnd::Done) harness::ks::QueueBuffer(run.pin, run.frame_size);
  }
  if (result->end != StreamEnd::Done && isatty(STDERR_FILENO)) std::fputc('\n', stderr);
  result->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return true;
}

bool StopCapture(RunningCapture& run, bool ok, std::string* error) {
  if (run.pin) {
    harness::ks::SetPinState(run.pin, KSSTATE_STOP);
    harness::ks::ClosePin(run.pin);
  }
  if (run.filter) harness::ks::CloseFilter(run.filter);
  if (!run.writer) return false;
  // The frames written whole are kept however the capture ended, and the error says so.
  std::string finish_error;
  const bool finished = run.writer->Finish(&finish_error);
  const int removed = run.writer->RemovedFrames();
  const int written = run.writer->Written();
  const std::string destination = run.writer->Destination().string();
  if (removed > 0) {
    std::printf("removed %d frame file%s of an earlier capture from %s\n", removed, removed == 1 ? "" : "s",
                destination.c_str());
  }
  if (finished && written > 0) std::printf("%s\n", destination.c_str());
  if (ok) {
    if (!finished) *error = finish_error;
    return finished;
  }
  if (!finished) {
    *error += "; " + finish_error;
  } else if (written > 0) {
    *error += "; " + destination + " holds the " + std::to_string(written) + " frame" + (written == 1 ? "" : "s") +
              " written whole";
  } else {
    *error += run.writer->Untouched();
  }
  return false;
}

bool RunCapture(Session& session, const CaptureOptions& c, Cable& cable, CaptureResult* result, LowLightWatch* lowLight,
                std::string* error) {
  RunningCapture run;
  bool ok = StartCapture(session, c, &run, result, error) &&
            Stream(session, run, c, cable, result, *lowLight, error);
  return StopCapture(run, ok, error);
}

}  // namespace lumacapctl
