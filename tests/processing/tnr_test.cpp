// Temporal noise reduction: parameters, the blend decisions, and the reference's lifecycle.
#include "shell_fixture.h"

namespace {

constexpr UCHAR kLowLightKnots[9] = {16, 32, 48, 48, 64, 64, 64, 64, 64};

class TnrTest : public ShellTest {
 protected:
  void SetParams(UCHAR threshold, UCHAR strong, UCHAR weak, const UCHAR* knots = kLowLightKnots) {
    TNR_PARAMS& p = shell_->TnrParams;
    p.ThresholdU = p.ThresholdV = threshold;
    p.StrongWeight = strong;
    p.WeakWeight = weak;
    memcpy(p.Knots, knots, TNR_KNOT_COUNT);
    TNR_SetParameters(shell_);
  }
  // Output size w x h; the reference buffer holds ref and the working frame cur.
  void Frames(int w, int h, int curSeed, int refSeed) {
    SetGeometry(w, h, 0, 0, w, h, w, h);
    FillI420(Work(), w, h, curSeed);
    FillI420(shell_->pReferenceBuffer, w, h, refSeed);
    shell_->pTnrReference = shell_->pReferenceBuffer;
  }
};

TEST_F(TnrTest, ThresholdCurveAndTables) {
  SetParams(2, 24, 30);
  const struct {
    int i, d;
  } curve[] = {{0, 16}, {16, 24}, {32, 32}, {64, 48}, {96, 48}, {112, 56}, {128, 64}, {255, 64}};
  for (const auto& c : curve) EXPECT_EQ(g_TnrThresholdCurve[c.i], c.d) << c.i;
  for (int i = 0; i < 256; ++i) {
    const int k = i / 32, f = i % 32;
    ASSERT_EQ(g_TnrThresholdCurve[i], (kLowLightKnots[k] * (32 - f) + kLowLightKnots[k + 1] * f + 16) >> 5);
    ASSERT_EQ(shell_->pTnrTables->StrongU[i], i < 4);
    ASSERT_EQ(shell_->pTnrTables->WeakV[i], i < 6);
  }
  SetParams(0, 24, 30);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(shell_->pTnrTables->StrongU[i] | shell_->pTnrTables->WeakU[i], 0);
}

// One luma sample with flat knots of 16, so d = 16 wherever the sample is.
struct Decision {
  int cur, ref;
  int strong, weak;
  int expected;
};

TEST_F(TnrTest, DecisionsOnOneSample) {
  const Decision cases[] = {
      {4, 0, 16, 16, 4},   // dY 4, d 16: 16 < 16 fails, weak 64 < 48 fails: unchanged
      {3, 0, 0, 16, 0},    // strong with weight 0: the reference
      {3, 0, 32, 0, 3},    // strong with weight 32: the current value
      {3, 0, 16, 0, 2},    // (16 * 3 + 16 * 0 + 16) >> 5 = 2
      {2, 0, 40, 0, 2},    // a weight above 32 is taken as 32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cur << " vs " << c.ref << " w " << c.strong);
    Frames(4, 2, 0, 0);
    memset(Work(), 0, 12);
    memset(shell_->pReferenceBuffer, 0, 12);
    Work()[1] = static_cast<uint8_t>(c.cur);
    shell_->pReferenceBuffer[1] = static_cast<uint8_t>(c.ref);
    const UCHAR flat[TNR_KNOT_COUNT] = {16, 16, 16, 16, 16, 16, 16, 16, 16};
    SetParams(1, static_cast<UCHAR>(c.strong), static_cast<UCHAR>(c.weak), flat);
    TNR_Process(shell_, 4, 2);
    EXPECT_EQ(Work()[1], c.expected);
  }
}

// The blend exactly as described, on plain arrays.
void ReferenceTnr(uint8_t* cur, const uint8_t* ref, int w, int h, const TNR_PARAMS& p) {
  std::vector<uint8_t> orig(cur, cur + w * h * 3 / 2);
  auto diff = [&](size_t i) { return std::abs(orig[i] - ref[i]); };
  const size_t U = w * h, V = U + U / 4;
  auto blend = [](int m, int a, int b) { return static_cast<uint8_t>((m * a + (32 - m) * b + 16) >> 5); };
  const int strong = std::min<int>(p.StrongWeight, 32), weak = std::min<int>(p.WeakWeight, 32);
  size_t c = 0;
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      const bool chroma = i > 0 && j > 0;
      if (chroma) c = (j >> 1) + (w >> 1) * (i >> 1);
      const size_t k = i * w + j;
      const int dY = diff(k), dU = diff(U + c), dV = diff(V + c);
      const int d = g_TnrThresholdCurve[std::max(cur[k], ref[k])];
      int m = -1;
      if (4 * dY < d && dU < 2 * p.ThresholdU && dV < 2 * p.ThresholdV) m = strong;
      else if (16 * dY < 3 * d && dU < 3 * p.ThresholdU && dV < 3 * p.ThresholdV) m = weak;
      if (m < 0) continue;
      cur[k] = blend(m, cur[k], ref[k]);
      if (chroma) {
        cur[U + c] = blend(m, cur[U + c], ref[U + c]);
        cur[V + c] = blend(m, cur[V + c], ref[V + c]);
      }
    }
}

TEST_F(TnrTest, BlendMatchesReferenceOnNoisyFrames) {
  for (int threshold : {1, 3, 8}) {
    SCOPED_TRACE(threshold);
    Frames(64, 32, 2, 2);
    // Small noise on the current frame so that every branch is taken somewhere.
    for (int i = 0; i < 64 * 32 * 3 / 2; ++i) Work()[i] = static_cast<uint8_t>(Work()[i] + (Pattern(i, 3, 1) % 21) - 10);
    SetParams(static_cast<UCHAR>(threshold), 20, 28);
    std::vector<uint8_t> expected(Work(), Work() + 64 * 32 * 3 / 2);
    ReferenceTnr(expected.data(), shell_->pReferenceBuffer, 64, 32, shell_->TnrParams);
    TNR_Process(shell_, 64, 32);
    ASSERT_EQ(std::vector<uint8_t>(Work(), Work() + expected.size()), expected);
  }
}

// Frame widths around the vector rows' groups of 32 and 64 columns and heights of one to a
// few row pairs (and 20, each carrying the last chroma sample of the one before), with
// thresholds from none to all and weights up to above 32.
TEST_F(TnrTest, BlendMatchesReferenceForEveryWidthAndThreshold) {
  const struct {
    int w, h;
  } sizes[] = {{2, 2},  {4, 4},  {30, 2}, {32, 4}, {34, 6},  {62, 2},
               {64, 4}, {66, 2}, {96, 6}, {98, 4}, {130, 2}, {66, 40}};
  const struct {
    int threshold, strong, weak;
  } params[] = {{0, 20, 28}, {1, 20, 28}, {3, 40, 0}, {8, 32, 32}, {100, 7, 25}, {128, 16, 16}, {200, 31, 1}};
  for (const auto& s : sizes) {
    for (const auto& q : params) {
      SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " threshold " << q.threshold << " weights " << q.strong
                                      << "/" << q.weak);
      const int n = s.w * s.h * 3 / 2;
      Frames(s.w, s.h, 5, 5);
      for (int i = 0; i < n; ++i) Work()[i] = static_cast<uint8_t>(Work()[i] + (Pattern(i, q.threshold, 4) % 29) - 14);
      SetParams(static_cast<UCHAR>(q.threshold), static_cast<UCHAR>(q.strong), static_cast<UCHAR>(q.weak));
      std::vector<uint8_t> expected(Work(), Work() + n);
      ReferenceTnr(expected.data(), shell_->pReferenceBuffer, s.w, s.h, shell_->TnrParams);
      TNR_Process(shell_, s.w, s.h);
      ASSERT_EQ(std::vector<uint8_t>(Work(), Work() + n), expected);
    }
  }
}

// A threshold curve that is not the knots' interpolation is followed as it is.
TEST_F(TnrTest, BlendFollowsAnyThresholdCurve) {
  for (int w : {32, 66}) {
    SCOPED_TRACE(w);
    Frames(w, 8, 2, 2);
    const int n = w * 8 * 3 / 2;
    for (int i = 0; i < n; ++i) Work()[i] = static_cast<uint8_t>(Work()[i] + (Pattern(i, 3, 1) % 21) - 10);
    SetParams(4, 20, 28);
    for (int i = 0; i < 256; ++i) g_TnrThresholdCurve[i] = (i * 37) % 90;
    std::vector<uint8_t> expected(Work(), Work() + n);
    ReferenceTnr(expected.data(), shell_->pReferenceBuffer, w, 8, shell_->TnrParams);
    TNR_Process(shell_, w, 8);
    ASSERT_EQ(std::vector<uint8_t>(Work(), Work() + n), expected);
  }
}

TEST_F(TnrTest, StepKeepsTheFrameWhenInactiveOrEqual) {
  Frames(32, 16, 4, 5);
  SetParams(8, 16, 16);
  std::vector<uint8_t> cur(Work(), Work() + 768), ref(shell_->pReferenceBuffer, shell_->pReferenceBuffer + 768);
  g_bResetTnrReference = 0;
  shell_->bTnrActive = 0;
  CShell_TnrStep(shell_);
  EXPECT_EQ(std::vector<uint8_t>(Work(), Work() + 768), cur);
  EXPECT_EQ(std::vector<uint8_t>(shell_->pReferenceBuffer, shell_->pReferenceBuffer + 768), ref);

  memcpy(shell_->pReferenceBuffer, Work(), 768);
  shell_->bTnrActive = 1;
  CShell_TnrStep(shell_);
  EXPECT_EQ(std::vector<uint8_t>(Work(), Work() + 768), cur);
}

TEST_F(TnrTest, ReferenceLifecycleAfterRestartAndPinStart) {
  SetGeometry(32, 16, 0, 0, 32, 16, 32, 16);
  SetParams(8, 16, 16);
  shell_->bTnrActive = 1;
  // Driver load: the global restart makes the first step compare the frame with itself.
  g_bResetTnrReference = 1;
  FillI420(Work(), 32, 16, 1);
  std::vector<uint8_t> first(Work(), Work() + 768);
  CShell_TnrStep(shell_);
  EXPECT_EQ(g_bResetTnrReference, 0);
  EXPECT_EQ(std::vector<uint8_t>(Work(), Work() + 768), first);
  EXPECT_EQ(shell_->pTnrReference, shell_->pReferenceBuffer);
  EXPECT_EQ(std::vector<uint8_t>(shell_->pReferenceBuffer, shell_->pReferenceBuffer + 768), first);

  // First frame after a pin start: nothing stored, the reference stays the working frame.
  shell_->bResetReference = 1;
  memset(shell_->pReferenceBuffer, 0, 768);
  CShell_TnrStep(shell_);
  EXPECT_EQ(shell_->pTnrReference, shell_->pWorkFrame);
  EXPECT_EQ(shell_->pReferenceBuffer[0], 0);
  shell_->bResetReference = 0;
  CShell_TnrStep(shell_);
  EXPECT_EQ(shell_->pTnrReference, shell_->pReferenceBuffer);
  EXPECT_EQ(std::vector<uint8_t>(shell_->pReferenceBuffer, shell_->pReferenceBuffer + 768), first);
}

TEST_F(TnrTest, LargeUpscaledOutputDoesNotTouchTheCameraFrame) {
  // Output 1280 x 720 from a small camera frame: the differences need more room than the
  // camera frame has, and live elsewhere.
  Frames(1280, 720, 1, 2);
  SetParams(8, 16, 16);
  shell_->bTnrActive = 1;
  g_bResetTnrReference = 0;
  std::vector<uint8_t> camera(64, 0x5A), out(8);
  Bind(camera, out);
  CShell_TnrStep(shell_);
  EXPECT_EQ(camera, std::vector<uint8_t>(64, 0x5A));
}

}  // namespace
