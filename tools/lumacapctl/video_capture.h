// The capture pin as an application streams it: the data range of the asked format, size and
// rate, the pin run in the intersected format, the rate the driver streams (read back from it,
// as it may be slower than asked), and its frames into a writer until the count, Ctrl-C or a
// pulled cable.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "arguments.h"
#include "cable.h"
#include "capture_effects.h"
#include "capture_writer.h"
#include "frame_gaps.h"
#include "rate_text.h"
#include "ks_harness.h"
#include "session.h"

namespace lumacapctl {

// What a capture asks for.
struct CaptureOptions : StreamOptions {
  CaptureOptions() : StreamOptions("YUY2", 640, 480, "capture") {}
  double fps = 0;  // 0: the format's default rate
  int frames = 30;
  int unplug_after = -1;  // frames before the camera's cable is pulled; -1: never
  CaptureEffects effects;
  bool with_video = false;  // TS: the capture pin streams beside the transport-stream pin
  bool out_given = false;   // --out was given (else the default, ./capture)
};

enum class StreamEnd { Done, Interrupted, Unplugged };

// How a capture went.
struct CaptureResult {
  int delivered = 0;
  std::optional<FrameGaps> gaps;
  double seconds = 0;
  StreamEnd end = StreamEnd::Done;
  LONGLONG asked = 0;     // the data range's frame interval (100 ns)
  bool rate_given = false;  // asked with --fps; else the format's default rate
  LONGLONG streamed = 0;  // the one the driver streams
};

// What a capture writes: its folder (MJPEG, RGB24), its .ts file, or its .y4m file (--out
// itself when it ends in .y4m, in any case, and is not a folder; else capture.y4m in the
// folder it names).
std::filesystem::path CaptureDestination(const CaptureOptions& c);

// " (the driver streams 15 fps; 30 was asked)" when the driver streams another rate than the
// one asked with --fps, " (the driver streams 15 fps; the default rate is 30)" than the one
// taken without it; else nothing.
std::string RateNote(const CaptureResult& result);

// A capture pin running in the agreed format, with the writer its frames go to.
struct RunningCapture {
  harness::ks::FilterHandle filter = nullptr;
  harness::ks::PinHandle pin = nullptr;
  ULONG frame_size = 0;  // biSizeImage of the agreed format
  std::unique_ptr<CaptureWriter> writer;
};

// Opens the filter, runs the capture pin, reads the rate the driver streams and opens the
// writer; what was opened stays in *run for StopCapture, whether this succeeds or not.
bool StartCapture(Session& session, const CaptureOptions& c, RunningCapture* run, CaptureResult* result,
                  std::string* error);

// Frames into the writer until the count is reached, Ctrl-C is pressed or the camera goes
// away (the cable pulled here after `c.unplug_after` frames, or by a capture beside it); every
// frame is written whole, so each of these ends at a frame boundary. A frame that comes after
// the cable was pulled is not written.
bool Stream(Session& session, RunningCapture& run, const CaptureOptions& c, Cable& cable, CaptureResult* result,
            LowLightWatch& lowLight, std::string* error);

// Stops and closes what StartCapture opened. The writer finishes its output, failed or not:
// the frames written whole by then are put in place (after Ctrl-C, a pulled cable or a later
// error alike), and with none an earlier output stays as it was. Says how many frame files of
// an earlier capture the first frame replaced, and prints the destination when it got frames.
// After a failure (`ok` false) the error goes on to say how many frames the output holds, or
// that an earlier file stays as it was, or why the frames could not be kept.
bool StopCapture(RunningCapture& run, bool ok, std::string* error);

// The three in a row.
bool RunCapture(Session& session, const CaptureOptions& c, Cable& cable, CaptureResult* result, LowLightWatch* lowLight,
                std::string* error);

}  // namespace lumacapctl
