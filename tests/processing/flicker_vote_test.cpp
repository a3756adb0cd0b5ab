// The flicker detector's vote: row-pair signs, runs and thresholds, the window's addressing,
// the previous-frame refresh and the buffer bounds.
#include <gtest/gtest.h>

#include <string>

#include "anti_flicker.h"
#include "shell_fixture.h"

namespace {

class FlickerVoteTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    AAF_PARAMETERS parameters{};
    AAF_Initialize(shell_, &parameters);
    ASSERT_NE(shell_->pPrevFrame, nullptr);
  }

  // Window (x0, y0, w, h) in a working frame `stride` wide; output width outW.
  void Window(int x0, int y0, int w, int h, int stride, int outW) {
    CROP_CONTEXT* crop = shell_->pCropContext;
    crop->FrameWidth = stride;
    crop->WindowX = x0;
    crop->WindowY = y0;
    crop->WindowWidth = w;
    crop->WindowHeight = h;
    shell_->pScaleContext->OutputWidth = outW;
  }

  // Previous frame flat at 100; in the current frame the window's rows are 100 + 1 in bands
  // of `band` rows starting bright, 100 - 1 in between (band 0: every row brighter).
  void Bands(int x0, int y0, int w, int h, int stride, int band) {
    std::memset(shell_->pPrevFrame, 100, AAF_PREV_FRAME_SIZE);
    std::memset(Work(), 100, shell_->nFrameBufferSize);
    for (int r = 0; r < h; ++r) {
      UCHAR v = (band == 0 || (r / band) % 2 == 0) ? 101 : 99;
      std::memset(Work() + size_t(y0 + r) * stride + x0, v, w);
    }
  }
};

struct VoteCase {
  const char* name;
  int x0, y0, w, h, stride, band, outW;
  int vote;
};

// Runs of the signs for h = 64 and bands of 8 rows: 7, 9, 7, 9, 7, 9, 7, 7, means 7 and 8;
// bands of 16: 15, 17, 15, 15, means 15 and 16; bands of 2: means 1 and 3.
TEST_F(FlickerVoteTest, VotesFollowTheRunsOfRowPairSigns) {
  const VoteCase cases[] = {
      {"long bands, narrow output", 0, 0, 64, 64, 64, 16, 640, +1},
      {"long bands, wide output", 0, 0, 64, 64, 64, 16, 1280, +1},
      {"bands of 8, output 800: threshold 6", 0, 0, 64, 64, 64, 8, 800, +1},
      {"bands of 8, output 801: threshold 13", 0, 0, 64, 64, 64, 8, 801, -1},
      {"short bands", 0, 0, 64, 64, 64, 2, 640, -1},
      {"one sign throughout", 0, 0, 64, 64, 64, 0, 640, 0},
      {"window of 3 rows: one pair", 0, 0, 64, 3, 64, 16, 640, 0},
      {"window of 2 rows", 0, 0, 64, 2, 64, 16, 640, 0},
      {"window of 1 row", 0, 0, 64, 1, 64, 16, 640, 0},
      {"window inside a wider frame", 32, 24, 64, 64, 320, 16, 640, +1},
      {"frame beyond the previous-frame buffer", 0, 0, 1920, 1080, 1920, 16, 1920, +1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window(c.x0, c.y0, c.w, c.h, c.stride, c.outW);
    Bands(c.x0, c.y0, c.w, c.h, c.stride, c.band);
    EXPECT_EQ(CShell_FlickerVote(shell_), c.vote);
    const size_t refreshed = std::min<size_t>(size_t(c.w) * c.h * 3 / 2, AAF_PREV_FRAME_SIZE);
    EXPECT_EQ(0, std::memcmp(shell_->pPrevFrame, Work(), refreshed)) << "previous frame refreshed";
  }
}

TEST_F(FlickerVoteTest, WithoutItsBuffersTheVoteIsZeroAndNothingIsCopied) {
  Window(0, 0, 64, 64, 64, 640);
  Bands(0, 0, 64, 64, 64, 16);
  harness::nt::FailAllocationsWhere([](POOL_TYPE, ULONG, size_t size) { return size == 64 * sizeof(USHORT); });
  EXPECT_EQ(CShell_FlickerVote(shell_), 0);
  harness::nt::ClearPoolFaults();
  EXPECT_EQ(shell_->pPrevFrame[0], 100) << "not refreshed";

  PUCHAR prev = shell_->pPrevFrame;
  shell_->pPrevFrame = nullptr;
  EXPECT_EQ(CShell_FlickerVote(shell_), 0);
  shell_->pPrevFrame = prev;
}

TEST_F(FlickerVoteTest, PreviousFrameStartsZeroed) {
  AAF_Uninitialize(shell_);
  EXPECT_EQ(shell_->pPrevFrame, nullptr);
  AAF_PARAMETERS parameters{};
  AAF_Initialize(shell_, &parameters);
  ASSERT_NE(shell_->pPrevFrame, nullptr);
  EXPECT_EQ(parameters.bRunAutoAntiFlicker, 1);
  for (size_t i = 0; i < AAF_PREV_FRAME_SIZE; i += 4099) ASSERT_EQ(shell_->pPrevFrame[i], 0) << i;
  EXPECT_EQ(shell_->pPrevFrame[AAF_PREV_FRAME_SIZE - 1], 0);
}

}  // namespace
