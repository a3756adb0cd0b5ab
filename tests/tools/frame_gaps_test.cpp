// The capture summary's loss count: presentation-time steps of about n intervals count n - 1
// lost frames, the built-in pattern's frame counter counts its own gaps, and the driver's drop
// count stands beside them; "dropped" is the largest of the three.
#include <gtest/gtest.h>

#include "camera/image.h"
#include "frame_gaps.h"

namespace {

constexpr LONGLONG kInterval = 333333;
constexpr int kW = 160, kH = 120;

harness::ks::Frame At(LONGLONG time, std::optional<uint32_t> counter = std::nullopt, LONGLONG drops = 0) {
  harness::ks::Frame frame{};
  frame.header.PresentationTime.Time = time;
  frame.has_frame_info = true;
  frame.frame_info.DropCount = drops;
  frame.data = counter ? camera::PatternFrame(kW, kH, *counter) : std::vector<uint8_t>(kW * kH * 2, 0x80);
  return frame;
}

TEST(FrameGaps, CountsWhatAnApplicationWouldSeeAsLost) {
  struct Case {
    const char* what;
    std::vector<harness::ks::Frame> frames;
    LONGLONG time_gaps;
    std::optional<LONGLONG> counter_gaps;
    LONGLONG dropped;
  };
  const LONGLONG t0 = 1000000000;
  const Case cases[] = {
      {"steady, with jitter", {At(t0), At(t0 + kInterval + 90000), At(t0 + 2 * kInterval - 80000)}, 0, std::nullopt, 0},
      {"two frames missing", {At(t0), At(t0 + kInterval), At(t0 + 4 * kInterval + 1000)}, 2, std::nullopt, 2},
      {"the counter skips", {At(t0, 7), At(t0 + kInterval, 8), At(t0 + 2 * kInterval, 12)}, 0, 3, 3},
      {"both, the driver saw one", {At(t0, 1), At(t0 + 3 * kInterval, 4, 1)}, 2, 2, 2},
      {"the driver's count is larger", {At(t0, 1, 0), At(t0 + kInterval, 2, 5)}, 0, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lumacapctl::FrameGaps gaps(kInterval, kW, kH, true);
    for (const auto& frame : c.frames) gaps.Add(frame);
    EXPECT_EQ(gaps.TimeGaps(), c.time_gaps);
    EXPECT_EQ(gaps.CounterGaps(), c.counter_gaps);
    EXPECT_EQ(gaps.Dropped(), c.dropped);
  }
}

}  // namespace
