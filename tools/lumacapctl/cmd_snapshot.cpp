// lumacapctl snapshot: the companion application's side of a snapshot. While the capture pin
// streams, it asks for a still through the video-control MODE property; with no still pin open
// the driver writes the next frame as a raw file to drive C: and announces it by setting the
// Settings value SnapShotState to 3. The application reads the file, answers 1, and the driver's
// worker returns the handshake to 2. The raw picture is written out as a BMP file, only once the
// whole handshake has run, so a failed run leaves no picture.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "arguments.h"
#include "capture_pins.h"
#include "converted_writers.h"
#include "interrupt.h"
#include "nt_harness.h"
#include "output_file.h"
#include "output_names.h"
#include "run_files.h"
#include "session.h"
#include "snapshot_picture.h"
#include "verbs.h"

namespace lumacapctl {
namespace {

constexpr int kWarmUpFrames = 2;
constexpr int kMaxWaitFrames = 90;  // video frames (3 s at 30 fps) for each step of the handshake
constexpr ULONG kStateStreaming = 2;
constexpr ULONG kStateFileReady = 3;
constexpr ULONG kStateAnswered = 1;

struct SnapshotOptions : StreamOptions {
  SnapshotOptions() : StreamOptions("YUY2", 640, 480, "snapshot.bmp") {}
};

bool ParseSnapshotOptions(const std::vector<std::string>& args, SnapshotOptions* s, std::string* error) {
  const bool walked = WalkOptions("snapshot", args, {}, [s](const std::string& key, const std::string& value,
                                                            bool* ok, const char** expected) {
    return TakeStreamOption(key, value, {"YUY2", "MJPEG", "RGB24", "I420"}, "YUY2, MJPEG, RGB24 or I420", s, ok,
                            expected);
  }, error);
  if (!walked || !CheckFileName("--out", s->out, error)) return false;
  s->out = WithExtension(s->out, ".bmp");
  return CheckExtension(s->out, ".bmp", "snapshots", error);
}

// Before anything is written: the picture is none of the files the run reads (the --source,
// the camera profile, the state folder's files) and not the --trace.
bool CheckFiles(const GlobalOptions& options, const SnapshotOptions& s, std::string* error) {
  RunFiles files("snapshot");
  files.Reads("--source", s.source, "what the camera sends");
  files.Globals(options);
  files.Writes("--out", s.out);
  return files.Check(error) && files.Hold(error);
}

// The handshake as the application sees it, through the device's Settings key.
class Handshake {
 public:
  explicit Handshake(const host::Device& device)
      : settings_(host::Machine::DriverKeyPath(device.instance) + u"\\Settings") {}

  ULONG State() const {
    ULONG value = 0;
    return harness::nt::RegistryGetDword(settings_, u"SnapShotState", &value) ? value : 0;
  }
  void Answer() const { harness::nt::RegistrySetDword(settings_, u"SnapShotState", kStateAnswered); }

  // The host path of the raw file the driver writes (its SnapShotFileName on drive C:).
  bool RawFile(std::filesystem::path* file, std::string* error) const {
    harness::nt::RegistryValue name;
    std::u16string text;
    if (harness::nt::RegistryGet(settings_, u"SnapShotFileName", &name) && name.type == REG_SZ) {
      for (size_t i = 0; i + 1 < name.data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(name.data[i] | (name.data[i + 1] << 8));
        if (c == 0) break;
        text += c;
      }
    }
    if (text.empty() || !harness::nt::MapNtPath(u"\\DosDevices\\C:\\" + text, file)) {
      *error = "the driver named no snapshot file (SnapShotFileName)";
      return false;
    }
    return true;
  }

  // Feeds the video until the state is `state`; false with a message naming `what` otherwise,
  // or without one when interrupted.
  bool WaitFor(ULONG state, VideoFeed& video, const char* what, std::string* error) const {
    for (int frames = 0; State() != state; ++frames) {
      if (Interrupted()) return false;
      if (frames == kMaxWaitFrames) {
        *error = std::string(what) + " within " + std::to_string(kMaxWaitFrames) + " video frames (SnapShotState " +
                 std::to_string(State()) + ", not " + std::to_string(state) + ")";
        return false;
      }
      if (!video.Next(error)) return false;
    }
    return true;
  }

 private:
  std::u16string settings_;
};

bool ReadRawFile(const std::filesystem::path& file, std::vector<uint8_t>* bytes, std::string* error) {
  std::error_code code;
  const uintmax_t size = std::filesystem::file_size(file, code);
  if (code || !std::filesystem::is_regular_file(file, code)) {
    *error = "cannot read the snapshot file " + file.string() + (code ? ": " + code.message() : "");
    return false;
  }
  if (size > kMaxSnapshotFileBytes) {
    *error = "the snapshot file " + file.string() + " is larger than any picture it can hold";
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  bytes->assign(std::istreambuf_iterator<char>(in), {});
  if (!in.good() && !in.eof()) {
    *error = "cannot read the snapshot file " + file.string();
    return false;
  }
  return true;
}

bool TakeSnapshot(Session& session, const SnapshotOptions& s, std::string* error) {
  PinRanges pins = FindPins(session.Device());
  const ULONG subformat = SubFormatOf(s.format);
  const KS_DATARANGE_VIDEO* range = pins.capture ? RangeOf(*pins.capture, subformat, s.width, s.height) : nullptr;
  if (!range) {
    *error = "the camera offers no " + s.format + " " + std::to_string(s.width) + "x" + std::to_string(s.height) +
             " (on offer: " + (pins.capture ? SizesOnOffer(*pins.capture, subformat) : "none") + ")";
    return false;
  }
  Handshake handshake(session.Device());
  std::filesystem::path raw;
  if (!handshake.RawFile(&raw, error)) return false;
  // A file left by an earlier run must not pass for this one.
  std::error_code code;
  std::filesystem::remove(raw, code);

  harness::ks::FilterHandle filter = nullptr;
  NTSTATUS status = harness::ks::OpenFilter(session.Device().top, u"GLOBAL", &filter);
  if (!NT_SUCCESS(status)) {
    *error = "cannot open the capture filter: " + StatusText(status);
    return false;
  }
  OpenPin video;
  bool ok = CreatePin(filter, 0, *range, &video, error, "capture");
  if (ok && !NT_SUCCESS(status = harness::ks::SetPinState(video.handle, KSSTATE_RUN))) {
    *error = CapturePinFailure(*pins.capture, s.format, s.width, s.height, status);
    ok = false;
  }
  VideoFeed feed(video);
  ok = ok && feed.WarmUp(kWarmUpFrames, error) &&
       handshake.WaitFor(kStateStreaming, feed, "the driver did not report streaming", error);
  if (ok && !NT_SUCCESS(status = TriggerStill(filter, 0))) {
    *error = "the still request failed: " + StatusText(status);
    ok = false;
  }
  const int requested = feed.frames();
  ok = ok && handshake.WaitFor(kStateFileReady, feed, "no snapshot came", error);
  const int taken = feed.frames() - requested;
  std::vector<uint8_t> bytes;
  SnapshotPicture picture;
  ok = ok && ReadRawFile(raw, &bytes, error) && ParseSnapshotFile(bytes.data(), bytes.size(), &picture, error);
  if (ok) handshake.Answer();
  ok = ok && handshake.WaitFor(kStateStreaming, feed, "the driver did not take the answer", error);
  ClosePins({&video});
  harness::ks::CloseFilter(filter);
  if (!ok) return false;
  if (!WriteOutputFile(s.out, BmpFile(picture.bgr.data(), static_cast<int>(picture.width),
                                      static_cast<int>(picture.height)),
                       error)) {
    return false;
  }
  std::printf("%s\n", s.out.c_str());
  std::printf("snapshot %s: %ux%u %s (nominal %ux%u), %d video frames after the request\n",
              raw.filename().c_str(), picture.width, picture.height, SnapshotFormatName(picture.format),
              picture.nominal_width, picture.nominal_height, taken);
  return true;
}

int Snapshot(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = arguments;
  GlobalOptions options;
  SnapshotOptions s;
  std::string error;
  if (!ParseGlobalOptions(args, &options, &error) || !ParseSnapshotOptions(args, &s, &error) ||
      !CheckFiles(options, s, &error)) {
    std::fprintf(stderr, "lumacapctl snapshot: %s\n", error.c_str());
    return 2;
  }
  InterruptScope interrupt;  // outlives the session: its shutdown saves the registry
  Session session(options, [&s](camera::Profile& profile) { UseSource(s.source, profile); });
  // The device worker runs the handshake; it runs when the installation switched it on.
  session.BeforeStart([](host::Device& device) { SetDefaultSetting(device, u"AutoStartEnable", 1); });
  const bool taken = session.Start(&error) && !Interrupted() && TakeSnapshot(session, s, &error);
  if (!taken && Interrupted()) {
    // Before the picture was written: nothing is left that looks like one.
    std::fprintf(stderr, "lumacapctl snapshot: interrupted after 0 of 1 snapshots (no picture written)\n");
    return kInterruptedExitStatus;
  }
  if (!taken) {
    std::fprintf(stderr, "lumacapctl snapshot: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

LUMACAP_VERB("snapshot", "[--format YUY2|MJPEG|RGB24|I420] [--size WxH] [--out FILE.bmp] [--source FILE|DIR] "
             "[global options]",
             "take a snapshot as the companion application does (the SnapShotState handshake and the driver's raw "
             "file on drive C:) and write it as a .bmp picture (default 640x480 YUY2 into snapshot.bmp)",
             Snapshot);

}  // namespace
}  // namespace lumacapctl
