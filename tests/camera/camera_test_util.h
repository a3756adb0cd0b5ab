// Helpers for driving the virtual camera as the bus would: control transfers, a small
// descriptor walker, probe/commit, and frame reassembly from isochronous packets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "camera/uvc.h"
#include "camera/virtual_camera.h"

namespace camtest {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kStdIn = 0x80, kStdOut = 0x00;
constexpr uint8_t kClassIn = 0xA1, kClassOut = 0x21;
constexpr uint8_t kVendorIn = 0xC1, kVendorOut = 0x41;

struct Reply {
  usbsim::ControlResult result;
  Bytes data;  // device-to-host: the bytes transferred
  bool ok() const { return result.handshake == usbsim::Handshake::Ack; }
};

inline Reply Transfer(camera::VirtualCamera& cam, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                      Bytes data) {
  const usbsim::SetupPacket s{type, request, value, index, static_cast<uint16_t>(data.size())};
  Reply r;
  r.result = cam.Control(s, data.data());
  if (s.DeviceToHost()) data.resize(r.ok() ? r.result.length : 0);
  r.data = std::move(data);
  return r;
}

inline Reply In(camera::VirtualCamera& cam, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                uint16_t length) {
  return Transfer(cam, type, request, value, index, Bytes(length, 0xCC));
}

// A class request to a unit of the video-control interface (interface 0).
inline Reply UnitGet(camera::VirtualCamera& cam, uint8_t request, uint8_t unit, uint8_t selector, uint16_t length) {
  return In(cam, kClassIn, request, static_cast<uint16_t>(selector << 8), static_cast<uint16_t>(unit << 8), length);
}
inline Reply UnitSet(camera::VirtualCamera& cam, uint8_t unit, uint8_t selector, Bytes value) {
  return Transfer(cam, kClassOut, camera::uvc::kSetCur, static_cast<uint16_t>(selector << 8),
                  static_cast<uint16_t>(unit << 8), std::move(value));
}
inline uint8_t ErrorCode(camera::VirtualCamera& cam) {
  const Reply r = UnitGet(cam, camera::uvc::kGetCur, 0, camera::uvc::kVcRequestErrorCode, 1);
  return r.data.empty() ? 0xEE : r.data[0];
}

inline uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
inline uint32_t Le32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}

// One descriptor of a configuration, with the interface it belongs to.
struct Desc {
  uint8_t type = 0;
  uint8_t subtype = 0;  // class-specific descriptors
  uint8_t interface = 0;
  uint8_t alternate = 0;
  uint8_t subclass = 0;
  Bytes bytes;
};

// Walks a configuration descriptor; fails the test on a length that does not add up.
std::vector<Desc> Walk(const Bytes& config);
std::vector<Desc> Select(const std::vector<Desc>& all, uint8_t type, uint8_t subtype, uint8_t subclass);

// GET_DESCRIPTOR (device, configuration) and SET_CONFIGURATION 1; returns the configuration.
Bytes Enumerate(camera::VirtualCamera& cam);

// Probe and commit on a streaming interface; returns the probe record the camera answered.
Bytes ProbeCommit(camera::VirtualCamera& cam, uint8_t interface, uint8_t format, uint8_t frame, uint32_t interval,
                  size_t record_length = camera::uvc::kProbeLength);

struct Frame {
  Bytes data;
  uint8_t fid = 0;
  bool eof = false;
  bool still = false;
  uint32_t first_packet = 0;  // bus frame number of its first packet
  uint32_t pts = 0;
};

// Reads packets from `endpoint` (bus frames start, start+1, ...) until `count` frames are
// complete (by EOF or FID change), or `max_packets` have gone by.
struct Capture {
  std::vector<Frame> frames;
  uint32_t packets = 0;
  uint32_t error_packets = 0;
  uint32_t next_bus_frame = 0;
};
Capture CaptureFrames(camera::VirtualCamera& cam, uint8_t endpoint, uint32_t packet_size, size_t count,
                      uint32_t start = 1000, uint32_t max_packets = 2000000);

// A fresh folder under the system temp folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, const Bytes& bytes);

}  // namespace camtest
