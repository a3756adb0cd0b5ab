#include "frame_gaps.h"

#include <algorithm>

#include "camera/image.h"

namespace lumacapctl {

void FrameGaps::Add(const harness::ks::Frame& frame) {
  if (frame.has_frame_info) driver_drops_ = frame.frame_info.DropCount;
  const LONGLONG time = frame.header.PresentationTime.Time;
  if (last_time_ && interval_ > 0 && time > *last_time_) {
    const LONGLONG steps = (time - *last_time_ + interval_ / 2) / interval_;
    if (steps > 1) time_gaps_ += steps - 1;
  }
  last_time_ = time;
  if (!yuy2_ || frame.data.size() < static_cast<size_t>(width_) * height_ * 2) return;
  std::optional<uint32_t> counter = camera::ReadFrameNumber(frame.data.data(), width_, height_);
  if (!counter) return;
  counter_seen_ = true;
  if (last_counter_ && *counter > *last_counter_ + 1) counter_gaps_ += *counter - *last_counter_ - 1;
  last_counter_ = counter;
}

LONGLONG FrameGaps::Dropped() const { return std::max({time_gaps_, counter_gaps_, driver_drops_}); }

std::string FrameGaps::Detail() const {
  std::string text = "presentation-time gaps " + std::to_string(time_gaps_);
  if (counter_seen_) text += ", camera frame counter gaps " + std::to_string(counter_gaps_);
  return text + ", driver drop count " + std::to_string(driver_drops_);
}

}  // namespace lumacapctl
