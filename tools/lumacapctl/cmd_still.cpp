// lumacapctl still: an application taking still images while the capture pin streams. It opens
// the still pin beside the capture pin, triggers each still through the video-control MODE
// property, and writes each still the still pin delivers: MJPEG byte for byte as a .jpg file,
// YUY2 as a one-frame .y4m file. A still is written to a temporary file beside its name and
// renamed only once it is whole, so a failed run leaves no file that looks like a still.
#include <chrono>
#include <cstdio>

#include "arguments.h"
#include "capture_pins.h"
#include "capture_writer.h"
#include "interrupt.h"
#include "output_file.h"
#include "output_names.h"
#include "run_files.h"
#include "ks_harness.h"
#include "session.h"
#include "verbs.h"

namespace lumacapctl {
namespace {

constexpr ULONGLONG kPollInterval = 200000;          // 20 ms
constexpr auto kStillTimeout = std::chrono::seconds(10);
constexpr int kWarmUpFrames = 2;                     // video frames before the first still
constexpr int kTriesPerStill = 3;                    // triggers before a still counts as lost
constexpr int kMaxStills = 1000;

struct StillOptions : StreamOptions {
  int count = 1;
};

bool ParseStillOptions(const std::vector<std::string>& args, StillOptions* s, std::string* error) {
  const bool walked = WalkOptions("still", args, {}, [s](const std::string& key, const std::string& value,
                                                         bool* ok, const char** expected) {
    if (key != "--count") return TakeStreamOption(key, value, {"YUY2", "MJPEG"}, "YUY2 or MJPEG", s, ok, expected);
    *ok = ParseInteger(value, 1, kMaxStills, &s->count);
    *expected = "1 to 1000";
    return true;
  }, error);
  if (!walked) return false;
  const char* missing = s->format.empty() ? "--format" : s->width == 0 ? "--size" : s->out.empty() ? "--out" : nullptr;
  if (missing) {
    *error = std::string("option ") + missing + " is required";
    return false;
  }
  const char* extension = s->format == "MJPEG" ? ".jpg" : ".y4m";
  if (!CheckFileName("--out", s->out, error)) return false;
  s->out = WithExtension(s->out, extension);
  return CheckExtension(s->out, extension, s->format + " stills", error);
}

// The file of still `index` (1-based): FILE itself for a single still, else FILE-N.
std::filesystem::path StillFile(const StillOptions& s, int index) {
  if (s.count == 1) return s.out;
  std::filesystem::path file = s.out;
  file.replace_filename(s.out.stem().string() + "-" + std::to_string(index) + s.out.extension().string());
  return file;
}

// Before anything is written: no still file is one of the files the run reads (the --source
// file, or a file of the --source folder; the camera profile; the state folder's files) or
// another still file.
bool CheckFiles(const GlobalOptions& options, const StillOptions& s, std::string* error) {
  RunFiles files("still");
  files.Reads("--source", s.source, "what the camera sends");
  files.Globals(options);
  for (int i = 1; i <= s.count; ++i) files.Writes("--out", StillFile(s, i));
  return files.Check(error) && files.Hold(error);
}

// The video the stills are taken beside: the still's own format and size; a YUY2 still
// smaller than 640x480 is scaled by the driver from a 640x480 frame.
void CaptureSizeFor(const StillOptions& s, int* width, int* height) {
  *width = s.width;
  *height = s.height;
  if (s.format == "YUY2" && s.width < 640 && s.height < 480) {
    *width = 640;
    *height = 480;
  }
}

class StillRun {
 public:
  StillRun(harness::ks::FilterHandle filter, const OpenPin& video, const OpenPin& still, ULONG stillId)
      : filter_(filter), video_(video), still_(still), stillId_(stillId) {}

  bool WarmUp(int frames, std::string* error) { return video_.WarmUp(frames, error); }

  // Triggers one still and waits for it while the video keeps streaming; false without a
  // message when interrupted.
  bool Take(std::vector<uint8_t>* image, std::string* error) {
    for (int attempt = 0; attempt < kTriesPerStill; ++attempt) {
      harness::ks::QueueBuffer(still_.handle, still_.frameSize);
      NTSTATUS status = TriggerStill(filter_, stillId_);
      if (!NT_SUCCESS(status)) {
        *error = "the still trigger failed: " + StatusText(status);
        return false;
      }
      auto deadline = std::chrono::steady_clock::now() + kStillTimeout;
      harness::ks::Frame frame;
      for (;;) {
        status = harness::ks::WaitFrame(still_.handle, kPollInterval, &frame);
        if (status != STATUS_TIMEOUT) break;
        if (Interrupted()) return false;
        video_.Drain();
        if (std::chrono::steady_clock::now() > deadline) {
          *error = "no still came within 10 seconds of the trigger";
          return false;
        }
      }
      if (NT_SUCCESS(status) && frame.header.DataUsed > 0) {
        *image = std::move(frame.data);
        return true;
      }
    }
    *error = "the still pin delivered no image after " + std::to_string(kTriesPerStill) + " triggers";
    return false;
  }

  int videoFrames() const { return video_.frames(); }
  LONGLONG dropped() const { return video_.dropped(); }

 private:
  harness::ks::FilterHandle filter_;
  VideoFeed video_;
  OpenPin still_;
  ULONG stillId_;
};

// Writes one still to `file` beside its name, renamed over it once it is whole.
bool WriteStill(const StillOptions& s, const std::vector<uint8_t>& image, const std::filesystem::path& file,
                std::string* error) {
  if (s.format == "MJPEG") return WriteOutputFile(file, image, error);
  Y4mWriter writer(file, s.width, s.height, 1, 1);
  if (!writer.Open(error)) return false;
  if (writer.Write(image, error)) return writer.Finish(error);
  std::string discarded;
  writer.Finish(&discarded);  // no frame: the temporary goes, an earlier file stays
  *error += writer.Untouched();
  return false;
}

// "2 of 5 stills are written (s-1.jpg and s-2.jpg)": what a run that failed after `count` stills
// leaves.
std::string StillsWritten(const StillOptions& s, int count) {
  const std::string first = StillFile(s, 1).string(), last = StillFile(s, count).string();
  const std::string files = count == 1 ? first : first + (count == 2 ? " and " : " to ") + last;
  return std::to_string(count) + " of " + std::to_string(s.count) + " stills " + (count == 1 ? "is" : "are") +
         " written (" + files + ")";
}

// How far a run came: the stills written, and whether Ctrl-C ended it.
struct StillsTaken {
  int count = 0;
  bool interrupted = false;
};

bool TakeStills(Session& session, const StillOptions& s, StillsTaken* taken, std::string* error) {
  const ULONG fourcc = SubFormatOf(s.format);
  PinRanges pins = FindPins(session.Device());
  if (!pins.capture || !pins.still) {
    *error = "the camera has no still pin";
    return false;
  }
  const KS_DATARANGE_VIDEO* stillRange = RangeOf(*pins.still, fourcc, s.width, s.height);
  if (!stillRange) {
    *error = "the camera offers no " + s.format + " still of " + std::to_string(s.width) + "x" +
             std::to_string(s.height) + " (stills on offer: " + SizesOnOffer(*pins.still, fourcc) + ")";
    return false;
  }
  int videoWidth, videoHeight;
  CaptureSizeFor(s, &videoWidth, &videoHeight);
  const KS_DATARANGE_VIDEO* videoRange = RangeOf(*pins.capture, fourcc, videoWidth, videoHeight);
  if (!videoRange) {
    *error = "the camera cannot stream " + s.format + " " + std::to_string(videoWidth) + "x" +
             std::to_string(videoHeight) + " to take the still from";
    return false;
  }
  harness::ks::FilterHandle filter = nullptr;
  NTSTATUS status = harness::ks::OpenFilter(session.Device().top, u"GLOBAL", &filter);
  if (!NT_SUCCESS(status)) {
    *error = "cannot open the capture filter: " + StatusText(status);
    return false;
  }
  OpenPin video, still;
  bool ok = CreatePin(filter, 0, *videoRange, &video, error, "capture") &&
            CreatePin(filter, pins.stillId, *stillRange, &still, error, "still");
  // The still pin runs first, so the capture pin's start agrees the still format with the camera.
  if (ok && !NT_SUCCESS(status = harness::ks::SetPinState(still.handle, KSSTATE_RUN))) {
    *error = "cannot run the still pin: " + StatusText(status);
    ok = false;
  }
  if (ok && !NT_SUCCESS(status = harness::ks::SetPinState(video.handle, KSSTATE_RUN))) {
    *error = CapturePinFailure(*pins.capture, s.format, videoWidth, videoHeight, status);
    ok = false;
  }
  StillRun run(filter, video, still, pins.stillId);
  ok = ok && run.WarmUp(kWarmUpFrames, error);
  // Ctrl-C ends the run between stills or while one is awaited; a still being written is
  // finished first.
  for (int i = 1; ok && i <= s.count && !Interrupted(); ++i) {
    std::vector<uint8_t> image;
    std::filesystem::path file = StillFile(s, i);
    ok = run.Take(&image, error) && WriteStill(s, image, file, error);
    if (ok) {
      std::printf("%s\n", file.c_str());
      taken->count = i;
    }
  }
  taken->interrupted = Interrupted() && taken->count < s.count;
  if (taken->interrupted) ok = true;
  if (!ok && taken->count > 0) *error += "; " + StillsWritten(s, taken->count);
  ClosePins({&still, &video});
  harness::ks::CloseFilter(filter);
  if (ok) {
    std::printf("%d still%s taken beside %d video frames, %lld dropped\n", taken->count, taken->count == 1 ? "" : "s",
                run.videoFrames(), static_cast<long long>(run.dropped()));
  }
  return ok;
}

int Still(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = arguments;
  GlobalOptions options;
  StillOptions s;
  std::string error;
  if (!ParseGlobalOptions(args, &options, &error) || !ParseStillOptions(args, &s, &error) ||
      !CheckFiles(options, s, &error)) {
    std::fprintf(stderr, "lumacapctl still: %s\n", error.c_str());
    return 2;
  }
  InterruptScope interrupt;  // outlives the session: its shutdown saves the registry
  Session session(options, [&s](camera::Profile& profile) { UseSource(s.source, profile); });
  // The device worker hands stills to the still pin; it runs when the installation switched it on.
  session.BeforeStart([](host::Device& device) { SetDefaultSetting(device, u"AutoStartEnable", 1); });
  StillsTaken taken;
  if (!session.Start(&error) || !TakeStills(session, s, &taken, &error)) {
    std::fprintf(stderr, "lumacapctl still: %s\n", error.c_str());
    return 1;
  }
  if (taken.interrupted) {
    std::fprintf(stderr, "lumacapctl still: interrupted after %d of %d still%s\n", taken.count, s.count,
                 s.count == 1 ? "" : "s");
    return kInterruptedExitStatus;
  }
  return 0;
}

LUMACAP_VERB("still", "--format YUY2|MJPEG --size WxH --out FILE [--count N] [--source FILE|DIR] [global options]",
             "take still images from the still pin beside a running capture (MJPEG as .jpg, YUY2 as a one-frame .y4m)",
             Still);

}  // namespace
}  // namespace lumacapctl
