/*
 * Counts the lost frames of a stream as they arrive, from three measures kept side by side: steps
 * in presentation time, steps in the frame counter read from the picture, and the driver's own
 * drop count. Add must be called once per frame in arrival order, since each call replaces the
 * last time and counter that the next step is measured from.
 */
#include "frame_gaps.h"

#include <algorithm>

#include "camera/image.h"

namespace lumacapctl {

LONGLONG FrameGaps::SkippedSlots(LONGLONG time) const {
  // The first frame, an unknown interval, or a time that does not advance skips nothing.
  if (!last_time_ || interval_ <= 0 || time <= *last_time_) return 0;
  // Rounds to the nearest interval: with 333333 and a step of 1000000, (1000000 + 166666) / 333333
  // = 3 steps, so 2 slots skipped.
  const LONGLONG steps = (time - *last_time_ + interval_ / 2) / interval_;
  return steps > 1 ? steps - 1 : 0;
}

std::optional<LONGLONG> FrameGaps::CounterStep(const harness::ks::Frame& frame) {
  // A YUY2 frame needs 2 bytes per pixel, so a shorter buffer is not read.
  if (!pattern_ || frame.data.size() < static_cast<size_t>(width_) * height_ * 2) return std::nullopt;
  std::optional<uint32_t> counter = camera::ReadFrameNumber(frame.data.data(), width_, height_);
  if (!counter) return std::nullopt;
  counter_seen_ = true;
  const std::optional<uint32_t> last = last_counter_;
  last_counter_ = counter;
  // A counter that repeats, goes back, or moves by one loses nothing; 10 then 13 loses 2.
  if (!last || *counter <= *last + 1) return 0;
  return static_cast<LONGLONG>(*counter - *last - 1);
}

void FrameGaps::Add(const harness::ks::Frame& frame) {
  // DropCount is the driver's running total, so the latest value replaces the last.
  if (frame.has_frame_info) driver_drops_ = frame.frame_info.DropCount;
  const LONGLONG time = frame.header.PresentationTime.Time;
  const LONGLONG slots = SkippedSlots(time);
  const bool had_time = last_time_.has_value();
  last_time_ = time;
  time_gaps_ += slots;
  const std::optional<LONGLONG> lost = CounterStep(frame);
  if (!lost) return;
  counter_gaps_ += *lost;
  // Slots passed without a frame though none was lost: the frames for them came, later.
  if (had_time && slots > *lost) late_ += slots - *lost;
}

LONGLONG FrameGaps::Dropped() const {
  // Whichever gap count applies, the driver's count wins when it is larger.
  return std::max(counter_seen_ ? counter_gaps_ : time_gaps_, driver_drops_);
}

std::string FrameGaps::Detail() const {
  const std::string driver = "driver drop count " + std::to_string(driver_drops_);
  if (!counter_seen_) return "presentation-time gaps " + std::to_string(time_gaps_) + ", " + driver;
  return "camera frame counter gaps " + std::to_string(counter_gaps_) + ", " + driver + "; " + std::to_string(late_) +
         " came late, presentation-time gaps " + std::to_string(time_gaps_);
}

}  // namespace lumacapctl
