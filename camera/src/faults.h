// Faults the harness asked for, consumed as requests and packets go by.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "camera/virtual_camera.h"

namespace camera {

class Faults {
 public:
  void Add(const RequestFault& fault) { requests_.push_back(fault); }
  void AddPacket(PacketFault kind, uint32_t count, uint32_t skip);
  void CutJpeg(uint32_t keep_bytes, uint32_t frames);
  void Clear();

  // The first fault matching the request (its count is used up).
  std::optional<RequestFault> Match(const usbsim::SetupPacket& setup);
  // The fault for the next non-empty packet, if any.
  std::optional<PacketFault> NextPacket();
  // How many bytes of the next MJPEG frame to keep, if it is to be cut.
  std::optional<uint32_t> NextJpegCut();

 private:
  struct Pending {
    PacketFault kind;
    uint32_t skip;
    uint32_t count;
  };
  std::vector<RequestFault> requests_;
  std::deque<Pending> packets_;
  uint32_t jpeg_keep_ = 0;
  uint32_t jpeg_frames_ = 0;
};

}  // namespace camera
