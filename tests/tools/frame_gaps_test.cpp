// The capture summary's loss count. With the built-in pattern's frame counter in the frames, the
// frames it skips (or the driver's drop count, when larger) are the frames lost, and the
// presentation-time gaps beyond them are frames that came late; without the counter,
// presentation-time steps of about n intervals count n - 1 lost frames.
#include <gtest/gtest.h>

#include <algorithm>

#include "camera/image.h"
#include "frame_gaps.h"

namespace {

constexpr LONGLONG kInterval = 333333;
constexpr LONGLONG kT0 = 1000000000;
constexpr int kW = 160, kH = 120;

harness::ks::Frame At(LONGLONG time, std::optional<uint32_t> counter = std::nullopt, LONGLONG drops = 0) {
  harness::ks::Frame frame{};
  frame.header.PresentationTime.Time = time;
  frame.has_frame_info = true;
  frame.frame_info.DropCount = drops;
  frame.data = counter ? camera::PatternFrame(kW, kH, *counter) : std::vector<uint8_t>(kW * kH * 2, 0x80);
  return frame;
}

struct Hold {
  uint32_t from;      // the first slot the reader misses
  uint32_t for_slots;  // how many it misses
};

// Frames 0..count-1 of the counter, each in its slot, except while the reader is held back: the
// frames that waited meanwhile come in a burst when it takes frames again.
std::vector<harness::ks::Frame> HeldBack(uint32_t count, std::vector<Hold> holds) {
  std::vector<harness::ks::Frame> frames;
  for (uint32_t n = 0; n < count; ++n) {
    LONGLONG time = kT0 + n * kInterval;
    for (const Hold& h : holds) {
      if (n < h.from || n >= h.from + h.for_slots) continue;
      time = kT0 + (h.from + h.for_slots) * kInterval + (n - h.from) * 1000;  // 0.1 ms apart
    }
    frames.push_back(At(time, n));
  }
  return frames;
}

// The counter skips `skipped` frames after each of `at`, each frame in its camera slot.
std::vector<harness::ks::Frame> Skipping(uint32_t count, std::vector<uint32_t> at, uint32_t skipped) {
  std::vector<harness::ks::Frame> frames;
  uint32_t counter = 0;
  for (uint32_t n = 0; n < count; ++n, ++counter) {
    frames.push_back(At(kT0 + counter * kInterval, counter));
    if (std::find(at.begin(), at.end(), n) != at.end()) counter += skipped;
  }
  return frames;
}

TEST(FrameGaps, CountsWhatAnApplicationWouldSeeAsLost) {
  struct Case {
    const char* what;
    std::vector<harness::ks::Frame> frames;
    LONGLONG time_gaps;
    std::optional<LONGLONG> counter_gaps;
    LONGLONG dropped;
    LONGLONG late;
    std::string detail;
  };
  const Case cases[] = {
      {"steady, with jitter, no counter",
       {At(kT0), At(kT0 + kInterval + 90000), At(kT0 + 2 * kInterval - 80000)},
       0, std::nullopt, 0, 0, "presentation-time gaps 0, driver drop count 0"},
      {"two frames missing, no counter",
       {At(kT0), At(kT0 + kInterval), At(kT0 + 4 * kInterval + 1000)},
       2, std::nullopt, 2, 0, "presentation-time gaps 2, driver drop count 0"},
      {"the driver's count is larger than the times show",
       {At(kT0, std::nullopt, 0), At(kT0 + kInterval, std::nullopt, 4)},
       0, std::nullopt, 4, 0, "presentation-time gaps 0, driver drop count 4"},
      {"a reader held back three intervals: every frame came, the three held came late",
       HeldBack(10, {{4, 3}}),
       3, 0, 0, 3, "camera frame counter gaps 0, driver drop count 0; 3 came late, presentation-time gaps 3"},
      {"held back twice",
       HeldBack(20, {{2, 2}, {12, 4}}),
       6, 0, 0, 6, "camera frame counter gaps 0, driver drop count 0; 6 came late, presentation-time gaps 6"},
      {"the camera skips: exactly those dropped",
       Skipping(12, {3, 7}, 2),
       4, 4, 4, 0, "camera frame counter gaps 4, driver drop count 0; 0 came late, presentation-time gaps 4"},
      {"a skipped frame and a late one",
       {At(kT0, 1), At(kT0 + 3 * kInterval, 3), At(kT0 + 4 * kInterval, 4)},
       2, 1, 1, 1, "camera frame counter gaps 1, driver drop count 0; 1 came late, presentation-time gaps 2"},
      {"the driver saw more than the counter",
       {At(kT0, 1, 0), At(kT0 + kInterval, 2, 5)},
       0, 0, 5, 0, "camera frame counter gaps 0, driver drop count 5; 0 came late, presentation-time gaps 0"},
      {"a counter that repeats a number skips none",
       {At(kT0, 5), At(kT0 + kInterval, 5), At(kT0 + 2 * kInterval, 6)},
       0, 0, 0, 0, "camera frame counter gaps 0, driver drop count 0; 0 came late, presentation-time gaps 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lumacapctl::FrameGaps gaps(kInterval, kW, kH, true);
    for (const auto& frame : c.frames) gaps.Add(frame);
    EXPECT_EQ(gaps.TimeGaps(), c.time_gaps);
    EXPECT_EQ(gaps.CounterGaps(), c.counter_gaps);
    EXPECT_EQ(gaps.Dropped(), c.dropped);
    EXPECT_EQ(gaps.Late(), c.late);
    EXPECT_EQ(gaps.Detail(), c.detail);
  }
}

}  // namespace
