// What an application would count as lost while capturing. Where the frames carry the built-in
// camera's frame counter (its test pattern, in YUY2 at the camera's own size; pictures from a
// source file carry none, whatever they show), the frames it shows missing, with the
// driver's own drop count, are the frames lost; the slots a presentation-time step passes
// beyond those are frames that came late, told apart. Where no counter is read, the presentation
// times are the measure (a step of about n frame intervals means n - 1 frames missing), with
// the driver's count beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ks_harness.h"

namespace lumacapctl {

class FrameGaps {
 public:
  // `interval`: the stream's frame interval (100 ns); `pattern`: the frames are the built-in
  // pattern in YUY2, whose frame counter is read where `width` and `height` let it be.
  FrameGaps(LONGLONG interval, int width, int height, bool pattern)
      : interval_(interval), width_(width), height_(height), pattern_(pattern) {}

  void Add(const harness::ks::Frame& frame);
  // The frames lost: the counter's gaps when it was read, else the presentation-time gaps; the
  // driver's count when it is larger.
  LONGLONG Dropped() const;
  // Frames that came later than their slot: the presentation-time gaps beyond the frames lost
  // (only where the counter is read).
  LONGLONG Late() const { return late_; }
  // "camera frame counter gaps N, driver drop count N; N came late, presentation-time gaps N"
  // with the counter, "presentation-time gaps N, driver drop count N" without.
  std::string Detail() const;

  LONGLONG TimeGaps() const { return time_gaps_; }
  std::optional<LONGLONG> CounterGaps() const { return counter_seen_ ? std::optional(counter_gaps_) : std::nullopt; }
  LONGLONG DriverDrops() const { return driver_drops_; }

 private:
  // Slots the step from the last frame skipped by its presentation time.
  LONGLONG SkippedSlots(LONGLONG time) const;
  // Frames the counter skipped before `counter`; nullopt when it cannot be read.
  std::optional<LONGLONG> CounterStep(const harness::ks::Frame& frame);

  LONGLONG interval_;
  int width_, height_;
  bool pattern_;
  std::optional<LONGLONG> last_time_;
  std::optional<uint32_t> last_counter_;
  bool counter_seen_ = false;
  LONGLONG time_gaps_ = 0;
  LONGLONG counter_gaps_ = 0;
  LONGLONG driver_drops_ = 0;
  LONGLONG late_ = 0;
};

}  // namespace lumacapctl
