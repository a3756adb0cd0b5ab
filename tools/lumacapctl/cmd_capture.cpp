// lumacapctl capture: an application streaming frames from the capture pin into files.
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.h"
#include "capture_effects.h"
#include "interrupt.h"
#include "output_names.h"
#include "property_client.h"
#include "run_files.h"
#include "session.h"
#include "state_lock.h"
#include "ts_capture.h"
#include "ts_with_video.h"
#include "verbs.h"
#include "video_capture.h"

namespace lumacapctl {
namespace {

constexpr int kMaxFrames = 1000000;
constexpr double kMaxFps = 1000;

// An error line of the verb that runs: capture, or run, which is a capture with its defaults.
void Fail(const std::string& message) {
  std::fprintf(stderr, "lumacapctl %s: %s\n", RunVerb().c_str(), message.c_str());
}

bool ParseCaptureOptions(const std::vector<std::string>& args, CaptureOptions* c, std::string* error) {
  return WalkOptions(RunVerb(), args, {"--with-video"}, [c](const std::string& key, const std::string& value,
                                                            bool* ok, const char** expected) {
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
      if (key == "--out") c->out_given = true;
    } else {
      return ParseEffectOption(key, value, &c->effects, ok, expected);
    }
    return true;
  }, error);
}

// On the virtual clock (--fast) a run may go faster than the camera's clock: the figure is then
// of run time, and the camera's rate is told beside it.
std::string RunTimeNote(const GlobalOptions& options, const CaptureResult& result, double fps) {
  if (!options.fast || result.streamed <= 0 || fps <= 1e7 / double(result.streamed)) return "";
  return " of run time (the camera's clock: " + RateText(1e7 / double(result.streamed)) + " fps)";
}

// The extension of the frame files a folder capture writes.
const char* FrameExtension(const std::string& format) { return format == "MJPEG" ? ".jpg" : ".bmp"; }

// What --out means for the format: a .y4m file (YUY2, I420; a name without an extension, or a
// folder, holds capture.y4m), a .ts file, or a folder of frame files. Another extension is
// refused with what the format writes; so is any extension for a folder of frame files that is
// not there yet (x.y4m would become a folder of JPEG files).
bool CheckOutName(const CaptureOptions& c, std::string* error) {
  std::error_code code;
  if (std::filesystem::is_directory(c.out, code)) return true;
  if (c.format == "MJPEG" || c.format == "RGB24") {
    if (!c.out.has_extension()) return true;
    *error = c.format + " captures are written as frame-NNNN" + FrameExtension(c.format) +
             " files in the folder --out names; not " + c.out.extension().string() +
             " (a folder that is there is taken whatever its name)";
    return false;
  }
  if (c.format == "TS") return CheckExtension(c.out, ".ts", "transport-stream captures", error);
  if (HasExtension(c.out, ".y4m") || !c.out.has_extension()) return true;
  *error = c.format + " captures are written as a .y4m file, or as capture.y4m in the folder --out names; not " +
           c.out.extension().string();
  return false;
}

// Before anything is written: every file the capture writes (a folder's frame files included)
// is none of the files it reads (the --source, the camera profile and the sources it names, the
// state folder's files) and none of its other outputs.
bool CheckFiles(const GlobalOptions& options, const CaptureOptions& c, std::string* error) {
  if (!CheckOutName(c, error)) return false;
  RunFiles files(RunVerb());
  files.Reads("--source", c.source, "what the camera sends");
  files.Globals(options);
  if (c.format == "MJPEG" || c.format == "RGB24") {
    files.WritesFrames("--out", c.out, FrameExtension(c.format), c.frames);
  } else {
    if (c.format != "TS") files.Names("--out", c.out);  // the file itself, or a folder to hold capture.y4m
    files.Writes("--out", CaptureDestination(c));
  }
  if (c.format == "TS" && c.with_video) files.Writes("--out", CaptureDestination(VideoBesideTs(c)));
  if (files.Check(error) && files.Hold(error)) return true;
  // The lines name --out, which run has a default for.
  if (!c.out_given) *error += " (" + RunVerb() + " writes into ./" + c.out.string() + " when no --out is given)";
  return false;
}

// The closing lines of a transport-stream capture: what was written, and how it ended
// (exit 130 for Ctrl-C, 1 for a pulled cable, as the video capture answers).
int TsSummary(const CaptureOptions& c, const TsCaptureResult& ts, const CaptureResult* video) {
  if (ts.frames > 0) std::printf("%s\n", c.out.c_str());  // no frame: no file was written
  std::printf("%d transport-stream frames\n", ts.frames);
  if (video) {
    std::printf("video: %d frames delivered, %lld dropped%s\n", video->delivered,
                static_cast<long long>(video->gaps ? video->gaps->Dropped() : 0), RateNote(*video).c_str());
  }
  const bool interrupted = ts.end == TsEnd::Interrupted || (video && video->end == StreamEnd::Interrupted);
  if (interrupted) {
    Fail("interrupted after " + std::to_string(ts.frames) + " of " + std::to_string(c.frames) +
         " transport-stream frames");
    return kInterruptedExitStatus;
  }
  if (ts.end == TsEnd::Unplugged || (video && video->end == StreamEnd::Unplugged)) {
    Fail("the camera was unplugged (surprise removal) after " + std::to_string(ts.frames) + " of " +
         std::to_string(c.frames) + " transport-stream frames");
    return 1;
  }
  return 0;
}

// What became of the .ts file when the video beside it failed: the transport stream's own
// failure, or the frames it holds; nothing to say when it never ran.
std::string TsFate(const CaptureOptions& c, const TsCaptureResult& ts) {
  if (ts.end == TsEnd::Failed) return ts.error.empty() ? "" : "; " + ts.error;
  if (ts.frames == 0) return "; no transport-stream frame came: " + c.out.string() + " is not written";
  return "; " + c.out.string() + " holds the " + std::to_string(ts.frames) + " transport-stream frame" +
         (ts.frames == 1 ? "" : "s") + " written whole";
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

// The transport-stream pin into a .ts file, refused while privacy is on (the driver withholds
// the stream then).
int CaptureTs(const GlobalOptions& options, const CaptureOptions& c) {
  InterruptScope interrupt;  // outlives the session: its shutdown saves the registry
  Session session(options, [&c](camera::Profile& profile) { UseTsSource(c.source, profile); });
  session.BeforeStart([&c](host::Device& device) { SetTsMuxSwitch(device, IsH264Source(c.source)); });
  std::string error;
  if (!session.Start(&error)) {
    Fail(error);
    return 1;
  }
  // Asked before the video beside it starts: a capture the camera cannot make writes nothing.
  if (!OffersTransportStream(session.Device())) {
    Fail("the camera offers no transport stream");
    return 1;
  }
  if (PrivacyOn(session)) {
    Fail("privacy is on, and the driver withholds the transport stream while it is; turn it off with `lumacapctl "
         "set privacy=0`");
    return 1;
  }
  TsOutcome out;
  RunTsCaptures(session, c, &out);
  if (!out.video_ok) {
    Fail(out.error + TsFate(c, out.ts));
    return 1;
  }
  if (out.ts.end == TsEnd::Failed) {
    Fail(out.ts.error);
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
    Fail(error);
    return 2;
  }
  if (!CheckFiles(options, c, &error)) {
    Fail(error);
    return 2;
  }
  if ((c.effects.zoom || c.effects.pan) && (c.format == "MJPEG" || c.format == "TS")) {
    // The driver re-encodes MJPEG frames at the decoded size without cutting the zoom window.
    Fail("digital zoom and pan do not apply to " + c.format +
         " frames (the driver delivers the whole picture); zoom a YUY2, RGB24 or I420 capture");
    return 2;
  }
  if (c.format == "TS" && (c.effects.light != camera::SceneLight::AsChip || c.effects.dark_after >= 0)) {
    // The scene's light drives the driver's low-light mode, which only the video frames pass.
    Fail("--scene does not apply to a transport stream (the camera's H.264 has no low-light mode); use it with a "
         "YUY2, MJPEG, RGB24 or I420 capture");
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
    Fail(error);
    return 1;
  }
  const double fps = result.seconds > 0 ? result.delivered / result.seconds : 0.0;
  std::printf("%d frames delivered, %lld dropped (%s), %s frames per second%s%s\n", result.delivered,
              static_cast<long long>(result.gaps->Dropped()), result.gaps->Detail().c_str(), RateText(fps).c_str(),
              RunTimeNote(options, result, fps).c_str(), RateNote(result).c_str());
  if (!lowLight.Summary().empty()) std::printf("%s\n", lowLight.Summary().c_str());
  if (result.end == StreamEnd::Interrupted) {
    Fail("interrupted after " + std::to_string(result.delivered) + " of " + std::to_string(c.frames) + " frames");
    return kInterruptedExitStatus;
  }
  if (result.end == StreamEnd::Unplugged) {
    Fail("the camera was unplugged (surprise removal) after " + std::to_string(result.delivered) + " of " +
         std::to_string(c.frames) + " frames");
    return 1;
  }
  return 0;
}

// The main job: 30 frames of 640x480 YUY2 from the built-in camera into ./capture/ (the
// default --out).
int Run(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {"--format", "YUY2", "--size", "640x480", "--frames", "30"};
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
             "(RGB24) files (frame files of an earlier capture in the folder are removed with the first new frame), or "
             "the transport-stream pin into a .ts file (TS, --source FILE.ts|FILE.h264, --with-video; refused while "
             "privacy is on); a .y4m or .ts file replaces an earlier one only once it holds a frame; --out may not "
             "be the --source; the .y4m rate is the one the driver streams, and the summary says when it is not the "
             "one asked; the built-in camera offers no I420 (the raw-descriptor profile "
             "camera/profiles/usb2-camera-raw.json does); --zoom LEVEL is the driver's digital zoom, counted in "
             "128ths of the picture from 0 (none) to the size's largest (86 at 640x480, about 3x), not the camera's "
             "`zoom` control (set zoom=N, in the camera's own units, 100..500 on the built-in camera); "
             "--unplug-after N pulls the camera's "
             "cable after N frames (transport-stream frames with TS); Ctrl-C stops at a frame boundary (exit 130)",
             Capture);

}  // namespace
}  // namespace lumacapctl
