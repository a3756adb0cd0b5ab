// What an application would count as lost while capturing: gaps in the presentation times of
// the delivered frames (a step of about n frame intervals means n - 1 frames missing), and gaps
// in the frame counter the built-in camera's moving pattern carries (YUY2 at the camera's own
// size), beside the driver's own drop count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ks_harness.h"

namespace lumacapctl {

class FrameGaps {
 public:
  // `interval`: the stream's frame interval (100 ns); `width` and `height` and `yuy2` say
  // whether the frame counter can be read from the frames.
  FrameGaps(LONGLONG interval, int width, int height, bool yuy2)
      : interval_(interval), width_(width), height_(height), yuy2_(yuy2) {}

  void Add(const harness::ks::Frame& frame);
  // The largest of the three counts.
  LONGLONG Dropped() const;
  // "presentation-time gaps N, camera frame counter gaps N, driver drop count N" (the counter
  // only when the frames carry it).
  std::string Detail() const;

  LONGLONG TimeGaps() const { return time_gaps_; }
  std::optional<LONGLONG> CounterGaps() const { return counter_seen_ ? std::optional(counter_gaps_) : std::nullopt; }
  LONGLONG DriverDrops() const { return driver_drops_; }

 private:
  LONGLONG interval_;
  int width_, height_;
  bool yuy2_;
  std::optional<LONGLONG> last_time_;
  std::optional<uint32_t> last_counter_;
  bool counter_seen_ = false;
  LONGLONG time_gaps_ = 0;
  LONGLONG counter_gaps_ = 0;
  LONGLONG driver_drops_ = 0;
};

}  // namespace lumacapctl
