// lumacapctl capture --format TS: an application reading the transport-stream pin into a .ts
// file. The camera sends its own transport stream (made from H.264, or a .ts file as it is)
// or, with a .h264 source, H.264 frames that the driver multiplexes (the installation turns
// the TSMuxEnable switch on for it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cable.h"
#include "session.h"

namespace lumacapctl {

struct TsCaptureOptions {
  int frames = 30;
  std::filesystem::path out = "capture.ts";
  std::string source;     // .ts or .h264 file; empty: the camera makes its own transport stream
  int unplug_after = -1;  // frames before the camera's cable is pulled; -1 or `frames` and above: never
  PRKEVENT running = nullptr;  // when given, signalled once the pin runs (or could not be run)
  PRKEVENT stop = nullptr;     // when given, the pin stops only once it is signalled, as a graph
                               // stops its pins together when the capture beside them ends
};

// How a transport-stream capture ended; the frames whole by then are written in every case
// but Failed (with none, no file is written and an earlier one stays as it was).
enum class TsEnd { Done, Interrupted, Unplugged, Failed };

struct TsCaptureResult {
  TsEnd end = TsEnd::Failed;
  int frames = 0;     // whole frames written
  std::string error;  // what failed
};

// Whether the device's filter has a transport-stream pin.
bool OffersTransportStream(host::Device& device);
// True for a source the driver multiplexes (an Annex B .h264/.264 file).
bool IsH264Source(const std::string& source);
// The camera's transport-stream interface sends what the source asks for.
void UseTsSource(const std::string& source, camera::Profile& profile);
// The DefaultSettings switch that turns the driver's multiplexer on, set before the start.
void SetTsMuxSwitch(const host::Device& device, bool on);

// A transport stream cut at its frames: a frame starts at the PES start of a video stream,
// together with the PAT/PMT packets right ahead of it; null packets of reads that timed out
// are left out.
class TsFrameCutter {
 public:
  // Adds one read's bytes; a read that is one null packet (a reader's time-out) is dropped.
  void AddRead(const std::vector<uint8_t>& read);
  // Frames whose start has been seen.
  int StartedFrames() const { return static_cast<int>(starts_.size()); }
  // The stream's bytes up to the start of frame `frames` (all of them when fewer started).
  std::vector<uint8_t> FirstFrames(int frames) const;
  // How many bytes FirstFrames(frames) holds.
  size_t FramesEnd(int frames) const;

 private:
  std::vector<uint8_t> bytes_;
  size_t scanned_ = 0;          // bytes of whole packets looked at
  std::vector<size_t> starts_;  // offset of each frame's first packet
};

// Runs the transport-stream pin until `frames` frames have come, Ctrl-C is pressed or the cable
// is pulled (by this reader once `unplug_after` frames are whole, however many frames the read
// that completed them carries, or by a capture beside it), and writes the whole frames to the
// file: exactly `unplug_after` of them when this reader pulled the cable. Fails when no new
// frame starts within 5 seconds of the clock the machine runs on. Thread-safe against a video
// capture running beside it on its own filter handle.
TsCaptureResult CaptureTransportStream(Session& session, const TsCaptureOptions& options, Cable& cable);

}  // namespace lumacapctl
