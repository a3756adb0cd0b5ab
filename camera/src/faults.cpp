/*
 * Keeps the faults a test harness asked for and hands them out as traffic passes: request faults
 * are scanned in the order they were added, packet faults are used from the front of a queue, and
 * MJPEG cuts count down a number of frames.
 */
#include "faults.h"

namespace camera {
namespace {

template <typename T>
bool Matches(const std::optional<T>& want, T have) {
  // An unset field matches any value, so a fault with no fields set matches every request.
  return !want || *want == have;
}

}  // namespace

void Faults::AddPacket(PacketFault kind, uint32_t count, uint32_t skip) {
  if (count > 0) packets_.push_back({kind, skip, count});
}

void Faults::CutJpeg(uint32_t keep_bytes, uint32_t frames) {
  jpeg_keep_ = keep_bytes;
  jpeg_frames_ = frames;
}

void Faults::Clear() {
  requests_.clear();
  packets_.clear();
  jpeg_frames_ = 0;
}

std::optional<RequestFault> Faults::Match(const usbsim::SetupPacket& s) {
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    if (!Matches(it->request_type, s.bmRequestType) || !Matches(it->request, s.bRequest) ||
        !Matches(it->value, s.wValue) || !Matches(it->index, s.wIndex)) {
      continue;
    }
    const RequestFault hit = *it;
    // A count of zero never runs out. Otherwise, for example, a count of 2 matches twice and is
    // then erased. The copy is taken first because erasing invalidates `it`.
    if (it->count > 0 && --it->count == 0) requests_.erase(it);
    return hit;
  }
  return std::nullopt;
}

std::optional<PacketFault> Faults::NextPacket() {
  if (packets_.empty()) return std::nullopt;
  Pending& p = packets_.front();
  // Skip is used up before count: skip 2 with count 1 gives nothing, nothing, then the fault.
  if (p.skip > 0) {
    --p.skip;
    return std::nullopt;
  }
  const PacketFault kind = p.kind;
  if (--p.count == 0) packets_.pop_front();
  return kind;
}

std::optional<uint32_t> Faults::NextJpegCut() {
  if (jpeg_frames_ == 0) return std::nullopt;
  --jpeg_frames_;
  return jpeg_keep_;
}

}  // namespace camera
