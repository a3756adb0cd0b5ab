// lumacapctl capture: an application streaming frames from the capture pin into files.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "arguments.h"
#include "cable.h"
#include "capture_effects.h"
#include "capture_pins.h"
#include "capture_writer.h"
#include "converted_writers.h"
#include "device_view.h"
#include "frame_gaps.h"
#include "interrupt.h"
#include "property_client.h"
#include "ks_harness.h"
#include "nt_harness.h"
#include "session.h"
#include "ts_capture.h"
#include "verbs.h"

namespace lumacapctl {
namespace {

constexpr ULONG kQueuedBuffers = 4;
constexpr ULONGLONG kFrameTimeout = 50000000;  // 5 s
constexpr ULONGLONG kWaitSlice = 1000000;      // 100 ms
constexpr int kMaxFrames = 1000000;
constexpr double kMaxFps = 1000;

struct CaptureOptions : StreamOptions {
  CaptureOptions() : StreamOptions("YUY2", 640, 480, "capture") {}
  double fps = 0;  // 0: the format's default rate
  int frames = 30;
  int unplug_after = -1;  // frames before the camera's cable is pulled; -1: never
  CaptureEffects effects;
  bool with_video = false;  // TS: the capture pin streams beside the transport-stream pin
};

bool ParseCaptureOptions(const std::vector<std::string>& args, CaptureOptions* c, std::string* error) {
  return WalkOptions(args, {"--with-video"}, [c](const std::string& key, const std::string& value, bool* ok,
                                                  const char** expected) {
    if (key == "--with-video") {
      c->with_video = true;
    } else if (key == "--fps") {
      *ok = ParseNumber(value, 0, kMaxFps, &c->fps) && c->fps > 0;
      *expected = "a rate the camera offers, such as 30 or 7.5";
    } else if (key == "--frames") {
      *ok = ParseInteger(value, 1, kMaxFrames, &c->frames);
      *expected = "1 to 1000000";
    } else if (key == "--unplug-after") {
      *ok = ParseInteger(value, 0, kMaxFrames, &c->unplug_after);
      *expected = "0 to 1000000";
    } else if (TakeStreamOption(key, value, {"YUY2", "MJPEG", "RGB24", "I420", "TS"}, "YUY2, MJPEG, RGB24, I420 or TS",
                                c, ok, expected)) {
    } else {
      return ParseEffectOption(key, value, &c->effects, ok, expected);
    }
    return true;
  }, error);
}

double RangeRate(const KS_DATARANGE_VIDEO& range) {
  return range.VideoInfoHeader.AvgTimePerFrame > 0 ? 1e7 / double(range.VideoInfoHeader.AvgTimePerFrame) : 0;
}

std::string RateText(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", rate);
  return text;
}

// The driver adds the RGB24 and then the I420 rows it makes from YUY2 after the camera's own
// rows, up to kFormatTableRows video rows: a camera with many formats gets none of them at any
// size (the built-in camera's table is full before its I420 rows).
constexpr ULONG kFormatTableRows = 60;
constexpr const char* kRawProfile = "camera/profiles/usb2-camera-raw.json";

// Why the format is on offer at no size, when that is the reason; else empty.
std::string NoConvertedFormat(const KSPIN_DESCRIPTOR& pin, const std::string& format) {
  const ULONG fourcc = SubFormatOf(format);
  if ((fourcc != kFourccI420 && fourcc != kSubFormatRgb24) || pin.DataRangesCount < kFormatTableRows) return "";
  for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
    if (pin.DataRanges[i]->SubFormat.Data1 == fourcc) return "";
  }
  return ": the driver's " + std::to_string(kFormatTableRows) + "-row format table is full with this camera's "
         "formats before the rows of the " + format + " the driver makes from YUY2; the raw-descriptor profile offers "
         "it (--camera " + kRawProfile + ")";
}

// The capture pin's data range for the asked format, size and rate (the rate within 0.01 fps
// of one on offer); null with a message naming what is on offer.
const KS_DATARANGE_VIDEO* FindRange(host::Device& device, const CaptureOptions& c, std::string* error) {
  const std::string asked = c.format + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
  *error = "the camera offers no " + asked;
  auto factories = harness::ks::FilterFactories(harness::ks::DeviceOf(device.top));
  if (factories.empty()) return nullptr;
  const KSPIN_DESCRIPTOR& pin = factories[0].descriptor->PinDescriptors[0].PinDescriptor;
  const ULONG fourcc = SubFormatOf(c.format);
  std::string offered;
  for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
    auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pin.DataRanges[i]);
    const KS_BITMAPINFOHEADER& bitmap = range->VideoInfoHeader.bmiHeader;
    if (range->DataRange.SubFormat.Data1 != fourcc || bitmap.biWidth != c.width || bitmap.biHeight != c.height) continue;
    if (c.fps <= 0 || std::fabs(RangeRate(*range) - c.fps) <= 0.01) return range;
    offered += (offered.empty() ? "" : ", ") + RateText(RangeRate(*range));
  }
  *error += NoConvertedFormat(pin, c.format);
  if (!offered.empty()) *error = "the camera offers no " + RateText(c.fps) + " fps for " + asked + " (on offer: " + offered + ")";
  return nullptr;
}

// The file's rate is the interval the driver streams, which may be longer than the one asked.
std::unique_ptr<CaptureWriter> MakeWriter(const CaptureOptions& c, LONGLONG streamed, std::string* error) {
  if (c.format == "MJPEG") {
    auto writer = std::make_unique<JpegFolderWriter>(c.out);
    return writer->Open(error) ? std::move(writer) : nullptr;
  }
  if (c.format == "RGB24") {
    auto writer = std::make_unique<BmpFolderWriter>(c.out, c.width, c.height);
    return writer->Open(error) ? std::move(writer) : nullptr;
  }
  std::filesystem::path file = c.out.extension() == ".y4m" ? c.out : c.out / "capture.y4m";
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

enum class StreamEnd { Done, Interrupted, Unplugged };

struct CaptureResult {
  int delivered = 0;
  std::optional<FrameGaps> gaps;
  double seconds = 0;
  StreamEnd end = StreamEnd::Done;
  LONGLONG asked = 0;     // the data range's frame interval (100 ns)
  LONGLONG streamed = 0;  // the one the driver streams
};

// " (the driver streams 15 fps; 30 was asked)" when the driver streams another rate than the
// one asked for, else nothing.
std::string RateNote(const CaptureResult& result) {
  if (result.asked <= 0 || result.streamed <= 0) return "";
  const std::string asked = RateText(1e7 / double(result.asked));
  const std::string streamed = RateText(1e7 / double(result.streamed));
  return asked == streamed ? "" : " (the driver streams " + streamed + " fps; " + asked + " was asked)";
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

// A capture pin running in the agreed format, with the writer its frames go to.
struct RunningCapture {
  harness::ks::FilterHandle filter = nullptr;
  harness::ks::PinHandle pin = nullptr;
  ULONG frame_size = 0;  // biSizeImage of the agreed format
  std::unique_ptr<CaptureWriter> writer;
};

// Frames into the writer until the count is reached, Ctrl-C is pressed or the camera goes
// away; every frame is written whole, so each of these ends at a frame boundary. A frame that
// comes after the cable was pulled is not written.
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

// The capture pin created in the range's intersected format and run.
bool RunPin(const CaptureOptions& c, const KS_DATARANGE_VIDEO& range, RunningCapture* run, std::string* error) {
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
  *error = "cannot run the capture pin: " + StatusText(status);
  if (!IsDriverOutputSize(c.width, c.height)) {
    *error = "the camera offers " + c.format + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
             ", but it is not one of the driver's output sizes, so the driver refuses to start it (" +
             StatusText(status) + ")";
  }
  return false;
}

// Opens the filter, runs the capture pin, reads the rate the driver streams and opens the
// writer; what was opened stays in *run for StopCapture, whether this succeeds or not.
bool StartCapture(Session& session, const CaptureOptions& c, RunningCapture* run, CaptureResult* result,
                  std::string* error) {
  const KS_DATARANGE_VIDEO* range = FindRange(session.Device(), c, error);
  if (!range) return false;
  NTSTATUS status = harness::ks::OpenFilter(session.Device().top, u"GLOBAL", &run->filter);
  if (!NT_SUCCESS(status)) {
    *error = "cannot open the capture filter: " + StatusText(status);
    return false;
  }
  if (!RunPin(c, *range, run, error) || !ApplyZoom(run->filter, c.effects, error)) return false;
  result->asked = range->VideoInfoHeader.AvgTimePerFrame;
  status = StreamedInterval(run->filter, &result->streamed);
  if (!NT_SUCCESS(status)) {
    *error = "cannot read the frame rate the driver streams: " + StatusText(status);
    return false;
  }
  result->gaps.emplace(result->streamed, c.width, c.height, c.format == "YUY2");
  run->writer = MakeWriter(c, result->streamed, error);
  if (!run->writer) return false;
  const int removed = run->writer->RemovedFrames();
  if (removed > 0) {
    std::printf("removed %d frame file%s of an earlier capture from %s\n", removed, removed == 1 ? "" : "s",
                run->writer->Destination().c_str());
  }
  return true;
}

// Stops and closes what StartCapture opened; the writer finishes its output when `ok`.
bool StopCapture(RunningCapture& run, bool ok, std::string* error) {
  if (run.pin) {
    harness::ks::SetPinState(run.pin, KSSTATE_STOP);
    harness::ks::ClosePin(run.pin);
  }
  if (run.filter) harness::ks::CloseFilter(run.filter);
  ok = ok && run.writer->Finish(error);
  if (ok) std::printf("%s\n", run.writer->Destination().c_str());
  return ok;
}

bool RunCapture(Session& session, const CaptureOptions& c, Cable& cable, CaptureResult* result, LowLightWatch* lowLight,
                std::string* error) {
  RunningCapture run;
  bool ok = StartCapture(session, c, &run, result, error) &&
            Stream(session, run, c, cable, result, *lowLight, error);
  return StopCapture(run, ok, error);
}

// The closing lines of a transport-stream capture: what was written, and how it ended
// (exit 130 for Ctrl-C, 1 for a pulled cable, as the video capture answers).
int TsSummary(const CaptureOptions& c, const TsCaptureResult& ts, const CaptureResult* video) {
  std::printf("%s\n%d transport-stream frames\n", c.out.c_str(), ts.frames);
  if (video) {
    std::printf("video: %d frames delivered, %lld dropped%s\n", video->delivered,
                static_cast<long long>(video->gaps ? video->gaps->Dropped() : 0), RateNote(*video).c_str());
  }
  const bool interrupted = ts.end == TsEnd::Interrupted || (video && video->end == StreamEnd::Interrupted);
  if (interrupted) {
    std::fprintf(stderr, "lumacapctl capture: interrupted after %d of %d transport-stream frames\n", ts.frames,
                 c.frames);
    return kInterruptedExitStatus;
  }
  if (ts.end == TsEnd::Unplugged || (video && video->end == StreamEnd::Unplugged)) {
    std::fprintf(stderr,
                 "lumacapctl capture: the camera was unplugged (surprise removal) after %d of %d transport-stream "
                 "frames\n",
                 ts.frames, c.frames);
    return 1;
  }
  return 0;
}

// Privacy as the driver keeps it: the camera-control PRIVACY property, as `get privacy` reads
// it (off for a camera without the control).
bool PrivacyOn(Session& session) {
  harness::ks::FilterHandle filter = nullptr;
  if (!NT_SUCCESS(harness::ks::OpenFilter(session.Device().top, u"GLOBAL", &filter))) return false;
  const ControlValue privacy = GetControl(filter, *FindControl("privacy"));
  harness::ks::CloseFilter(filter);
  return NT_SUCCESS(privacy.status) && privacy.value != 0;
}

// The capture pin beside the transport-stream pin: YUY2 into a .y4m file of the same name. The
// transport-stream reader pulls the cable; with no frame to go out before it does, the video
// capture pulls it too before its first frame, so that none goes out whichever comes first.
CaptureOptions VideoBesideTs(const CaptureOptions& c) {
  CaptureOptions v = c;
  v.format = "YUY2";
  v.out = std::filesystem::path(c.out).replace_extension(".y4m");
  v.unplug_after = c.unplug_after == 0 ? 0 : -1;
  return v;
}

// What a transport-stream capture, and the video capture beside it, came to.
struct TsOutcome {
  TsCaptureResult ts;
  CaptureResult video;
  bool video_ok = true;
  std::string error;  // what failed in the video capture
};

// The transport-stream reader on its own thread, with the capture pin streaming beside it when
// asked. --unplug-after counts transport-stream frames. The capture pin runs before the reader
// starts, and streams once the transport-stream pin runs, so that neither pin's start meets a
// pulled cable; the pins stop together once both are done, as a graph stops.
void RunTsCaptures(Session& session, const CaptureOptions& c, TsOutcome* out) {
  const CaptureOptions v = VideoBesideTs(c);
  Cable cable;
  RunningCapture video_run;
  if (c.with_video && !StartCapture(session, v, &video_run, &out->video, &out->error)) {
    out->video_ok = StopCapture(video_run, false, &out->error);
    return;
  }
  KEVENT ts_running, video_done;
  KeInitializeEvent(&ts_running, NotificationEvent, FALSE);
  KeInitializeEvent(&video_done, NotificationEvent, FALSE);
  const TsCaptureOptions ts_options{c.frames, c.out, c.source, c.unplug_after, &ts_running,
                                    c.with_video ? &video_done : nullptr};
  std::atomic<bool> ts_done{false};
  std::thread reader = harness::nt::StartKernelThread([&] {
    out->ts = CaptureTransportStream(session, ts_options, cable);
    ts_done = true;
  });
  if (c.with_video) {
    KeWaitForSingleObject(&ts_running, Executive, KernelMode, FALSE, nullptr);
    LowLightWatch lowLight(session.Device());
    out->video_ok = Stream(session, video_run, v, cable, &out->video, lowLight, &out->error);
    KeSetEvent(&video_done, IO_NO_INCREMENT, FALSE);
  }
  // A kernel wait, so that the virtual clock moves on for the reader.
  for (LARGE_INTEGER pause{.QuadPart = -10000}; !ts_done;) KeDelayExecutionThread(KernelMode, FALSE, &pause);
  reader.join();
  if (c.with_video) out->video_ok = StopCapture(video_run, out->video_ok, &out->error);
}

// The transport-stream pin into a .ts file, refused while privacy is on (the driver withholds
// the stream then).
int CaptureTs(const GlobalOptions& options, const CaptureOptions& c) {
  InterruptScope interrupt;  // outlives the session: its shutdown saves the registry
  Session session(options, [&c](camera::Profile& profile) { UseTsSource(c.source, profile); });
  session.BeforeStart([&c](host::Device& device) { SetTsMuxSwitch(device, IsH264Source(c.source)); });
  std::string error;
  if (!session.Start(&error)) {
    std::fprintf(stderr, "lumacapctl capture: %s\n", error.c_str());
    return 1;
  }
  if (PrivacyOn(session)) {
    std::fprintf(stderr,
                 "lumacapctl capture: privacy is on, and the driver withholds the transport stream while it is; turn "
                 "it off with `lumacapctl set privacy=0`\n");
    return 1;
  }
  TsOutcome out;
  RunTsCaptures(session, c, &out);
  if (!out.video_ok) {
    std::fprintf(stderr, "lumacapctl capture: %s\n", out.error.c_str());
    return 1;
  }
  if (out.ts.end == TsEnd::Failed) {
    std::fprintf(stderr, "lumacapctl capture: %s\n", out.ts.error.c_str());
    return 1;
  }
  return TsSummary(c, out.ts, c.with_video ? &out.video : nullptr);
}

int Capture(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = arguments;
  GlobalOptions options;
  CaptureOptions c;
  std::string error;
  if (!ParseGlobalOptions(args, &options, &error) || !ParseCaptureOptions(args, &c, &error)) {
    std::fprintf(stderr, "lumacapctl capture: %s\n", error.c_str());
    return 2;
  }
  if ((c.effects.zoom || c.effects.pan) && (c.format == "MJPEG" || c.format == "TS")) {
    // The driver re-encodes MJPEG frames at the decoded size without cutting the zoom window.
    std::fprintf(stderr,
                 "lumacapctl capture: digital zoom and pan do not apply to %s frames (the driver delivers the whole "
                 "picture); zoom a YUY2, RGB24 or I420 capture\n",
                 c.format.c_str());
    return 2;
  }
  if (c.format == "TS" && (c.effects.light != camera::SceneLight::AsChip || c.effects.dark_after >= 0)) {
    // The scene's light drives the driver's low-light mode, which only the video frames pass.
    std::fprintf(stderr,
                 "lumacapctl capture: --scene does not apply to a transport stream (the camera's H.264 has no "
                 "low-light mode); use it with a YUY2, MJPEG, RGB24 or I420 capture\n");
    return 2;
  }
  if (c.format == "TS") return CaptureTs(options, c);
  InterruptScope interrupt;  // outlives the session: its shutdown saves the registry
  Session session(options, [&c](camera::Profile& profile) {
    UseSource(c.source, profile);
    ApplyScene(c.effects, profile);
  });
  CaptureResult result;
  LowLightWatch lowLight(session.Device());
  Cable cable;
  if (!session.Start(&error) || !RunCapture(session, c, cable, &result, &lowLight, &error)) {
    std::fprintf(stderr, "lumacapctl capture: %s\n", error.c_str());
    return 1;
  }
  std::printf("%d frames delivered, %lld dropped (%s), %.2f frames per second%s\n", result.delivered,
              static_cast<long long>(result.gaps->Dropped()), result.gaps->Detail().c_str(),
              result.seconds > 0 ? result.delivered / result.seconds : 0.0, RateNote(result).c_str());
  if (!lowLight.Summary().empty()) std::printf("%s\n", lowLight.Summary().c_str());
  if (result.end == StreamEnd::Interrupted) {
    std::fprintf(stderr, "lumacapctl capture: interrupted after %d of %d frames\n", result.delivered, c.frames);
    return kInterruptedExitStatus;
  }
  if (result.end == StreamEnd::Unplugged) {
    std::fprintf(stderr, "lumacapctl capture: the camera was unplugged (surprise removal) after %d of %d frames\n",
                 result.delivered, c.frames);
    return 1;
  }
  return 0;
}

// The main job: 30 frames of 640x480 YUY2 from the built-in camera into ./capture/.
int Run(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {"--format", "YUY2", "--size", "640x480", "--frames", "30", "--out", "capture"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  return Capture(args);
}

LUMACAP_VERB("run", "[capture options] [global options]",
             "the main job: capture 30 frames of 640x480 YUY2 into ./capture/capture.y4m", Run);

LUMACAP_VERB("capture",
             "--format YUY2|MJPEG|RGB24|I420|TS --size WxH [--fps N] --frames N --out PATH [--source FILE|DIR] "
             "[--zoom LEVEL [--pan X,Y]] [--scene dark|bright|dark-after=N] [--unplug-after N] [--with-video] "
             "[global options]",
             "stream frames from the capture pin into a .y4m file (YUY2, I420) or a folder of .jpg (MJPEG) or .bmp "
             "(RGB24) files (frame files of an earlier capture in the folder are removed first), or the "
             "transport-stream pin into a .ts file (TS, --source FILE.ts|FILE.h264, --with-video; refused while "
             "privacy is on); the .y4m rate is the one the driver streams, and the summary says when it is not the "
             "one asked; the built-in camera offers no I420 (the raw-descriptor profile "
             "camera/profiles/usb2-camera-raw.json does); --zoom LEVEL is the driver's digital zoom, counted in "
             "128ths of the picture from 0 (none) to the size's largest (86 at 640x480, about 3x), not the camera's "
             "`zoom` control (set zoom=N, in the camera's own units, 100..500 on the built-in camera); "
             "--unplug-after N pulls the camera's "
             "cable after N frames (transport-stream frames with TS); Ctrl-C stops at a frame boundary (exit 130)",
             Capture);

}  // namespace
}  // namespace lumacapctl
