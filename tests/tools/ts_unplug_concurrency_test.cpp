// The transport-stream reader and the capture pin beside it, on two threads, sharing the cable:
// the reader pulls it after its count of transport-stream frames, while the video capture
// streams on the caller's thread. A pull at 0 lets no frame out of either pin and never meets a
// pin still starting (which fails the capture); a later pull keeps exactly the count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "session.h"
#include "ts_with_video.h"

namespace lumacapctl {
namespace {

class TsBesideVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("lumacap-ts-unplug-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // One capture of 10 transport-stream frames on a fresh state folder, the video pin beside it.
  TsOutcome Capture(int run, int unplug_after, std::function<void(camera::Profile&)> adjust = nullptr) {
    GlobalOptions options;
    options.state = folder_ / ("state-" + std::to_string(run));
    options.fast = true;
    Session session(options, [&adjust](camera::Profile& profile) {
      UseTsSource("", profile);
      if (adjust) adjust(profile);
    });
    std::string error;
    EXPECT_TRUE(session.Start(&error)) << error;
    CaptureOptions c;
    c.format = "TS";
    c.frames = 10;
    c.unplug_after = unplug_after;
    c.with_video = true;
    c.out = folder_ / ("out-" + std::to_string(run) + ".ts");
    TsOutcome out;
    RunTsCaptures(session, c, &out);
    return out;
  }

  std::filesystem::path VideoFile(int run) const { return folder_ / ("out-" + std::to_string(run) + ".y4m"); }

  // FRAME headers in the .y4m beside the .ts file of the run.
  int VideoFramesWritten(int run) {
    std::ifstream in(VideoFile(run), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int frames = 0;
    for (size_t at = bytes.find("FRAME\n"); at != std::string::npos; at = bytes.find("FRAME\n", at + 1)) ++frames;
    return frames;
  }

  std::filesystem::path folder_;
};

TEST_F(TsBesideVideo, CablePulledAtOnceLetsNoFrameOutRunAfterRun) {
  for (int run = 0; run < 5; ++run) {
    const TsOutcome out = Capture(run, 0);
    EXPECT_TRUE(out.video_ok) << "run " << run << ": " << out.error;
    EXPECT_EQ(out.ts.end, TsEnd::Unplugged) << "run " << run << ": " << out.ts.error;
    EXPECT_EQ(out.ts.frames, 0) << "run " << run;
    EXPECT_EQ(out.video.end, StreamEnd::Unplugged) << "run " << run;
    EXPECT_EQ(out.video.delivered, 0) << "run " << run;
    EXPECT_FALSE(std::filesystem::exists(VideoFile(run))) << "run " << run;
  }
}

// The video side pulls the cable itself at 0, whichever thread gets there first: with a reader
// that never comes to its pull (a camera without a transport stream, so the reader ends at once
// and the video's first frame would come first), still no video frame goes out.
TEST_F(TsBesideVideo, CablePulledAtOnceByTheVideoSideWhenTheReaderNeverPulls) {
  const TsOutcome out = Capture(0, 0, [](camera::Profile& profile) { profile.descriptors.transport_stream.reset(); });
  EXPECT_EQ(out.ts.end, TsEnd::Failed);
  EXPECT_EQ(out.ts.error, "the camera offers no transport stream");
  EXPECT_TRUE(out.video_ok) << out.error;
  EXPECT_EQ(out.video.end, StreamEnd::Unplugged);
  EXPECT_EQ(out.video.delivered, 0);
  EXPECT_FALSE(std::filesystem::exists(VideoFile(0)));
}

TEST_F(TsBesideVideo, CablePulledAfterSomeFramesKeepsThatManyOfTheStream) {
  for (int after : {1, 5, 9}) {
    const TsOutcome out = Capture(after, after);
    EXPECT_TRUE(out.video_ok) << after << ": " << out.error;
    EXPECT_EQ(out.ts.end, TsEnd::Unplugged) << after;
    EXPECT_EQ(out.ts.frames, after);
    // The video capture may have its 10 frames before the pull; what it has is written whole.
    EXPECT_NE(out.video.end, StreamEnd::Interrupted) << after;
    EXPECT_EQ(VideoFramesWritten(after), out.video.delivered) << after;
  }
}

}  // namespace
}  // namespace lumacapctl
