// H.264 for the transport-stream interface: access units from an Annex B file (or the
// camera's own pattern, encoded), and an MPEG-2 transport-stream multiplexer for a camera
// that sends its own transport stream.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "annexb.h"
#include "camera/image.h"
#include "camera/profile.h"
#include "h264_encoder.h"

namespace camera {

class H264Stream {
 public:
  // An empty path gives the camera's own stream: its test pattern at width x height, the
  // picture its YUY2 frames of the same number show. A file is read and checked as
  // SendableAccessUnits does (std::runtime_error naming the file when it is refused).
  explicit H264Stream(const std::string& path = "", int width = kDefaultTsWidth, int height = kDefaultTsHeight);
  // Unit `index` (a file's units repeat); the encoder keeps its state between calls.
  Bytes AccessUnit(uint32_t index);

 private:
  std::vector<Bytes> units_;
  std::unique_ptr<PatternEncoder> encoder_;
};

class TsMuxer {
 public:
  static constexpr uint16_t kPmtPid = 0x1000;
  static constexpr uint16_t kVideoPid = 0x0100;

  // The 188-byte packets of one access unit: PAT and PMT first every 30 units, then the PES
  // packet (PTS from `pts_90khz`) with a PCR in the first packet.
  Bytes Mux(const Bytes& access_unit, uint32_t index, uint64_t pts_90khz);

 private:
  void Packet(Bytes& out, uint16_t pid, bool start, const uint8_t* data, size_t n, const uint64_t* pcr);
  void Section(Bytes& out, uint16_t pid, const Bytes& section);

  std::map<uint16_t, uint8_t> continuity_;  // per PID
};

uint32_t Crc32Mpeg(const uint8_t* data, size_t n);

// A transport-stream file cut into the units the camera sends one per frame interval: each
// unit ends before the next PES start (and before the PAT/PMT packets right ahead of it), so
// the units put together are the file byte for byte. Throws std::runtime_error when the file
// cannot be read (not a regular file, or larger than a video source may be), is not whole
// 188-byte packets, or carries no video stream (no PES packet of a video stream id).
std::vector<Bytes> LoadTsUnits(const std::string& path);
// The same cut of a file's bytes already read; `name` names the file in errors.
std::vector<Bytes> SplitTsUnits(const Bytes& file, const std::string& name);

}  // namespace camera
