// Noise reduction by each row path (plain, AVX2, AVX-512) on the same frames: the results,
// and the reference the step writes in the blending pass, are the same bytes.
#include <algorithm>

#include "shell_fixture.h"
#include "simd_rows.h"

namespace {

constexpr UCHAR kLowLightKnots[9] = {16, 32, 48, 48, 64, 64, 64, 64, 64};
constexpr UCHAR kRisingKnots[9] = {0, 40, 90, 130, 180, 200, 230, 250, 255};

enum class Curve { kLowLight, kRising, kFree };

// How the frame is run: TNR_Process alone, or the step with the reference in the reference
// buffer (read and rewritten in place) or in the working frame (restart).
enum class Mode { kProcess, kStepInPlace, kStepFromFrame };

class TnrPathsTest : public ShellTest {
 protected:
  void TearDown() override {
    g_TnrWidestPath = TNR_PATH_AVX512;
    ShellTest::TearDown();
  }

  void SetParams(UCHAR threshold, UCHAR strong, UCHAR weak, Curve curve) {
    TNR_PARAMS& p = shell_->TnrParams;
    p.ThresholdU = threshold;
    p.ThresholdV = static_cast<UCHAR>(threshold + 1);
    p.StrongWeight = strong;
    p.WeakWeight = weak;
    memcpy(p.Knots, curve == Curve::kRising ? kRisingKnots : kLowLightKnots, TNR_KNOT_COUNT);
    TNR_SetParameters(shell_);
    if (curve == Curve::kFree) {
      for (int i = 0; i < 256; ++i) g_TnrThresholdCurve[i] = (i * 37) % 90 - 5;
    }
  }

  // The working frame and the reference buffer after one run on the given path.
  std::vector<uint8_t> RunPath(int path, int w, int h, Mode run, const std::vector<uint8_t>& cur,
                               const std::vector<uint8_t>& ref) {
    g_TnrWidestPath = path;
    const size_t n = cur.size();
    memcpy(Work(), cur.data(), n);
    memcpy(shell_->pReferenceBuffer, ref.data(), n);
    shell_->pTnrReference = run == Mode::kStepFromFrame ? shell_->pWorkFrame : shell_->pReferenceBuffer;
    if (run == Mode::kProcess) {
      TNR_Process(shell_, w, h);
    } else {
      shell_->bTnrActive = 1;
      shell_->bResetReference = 0;
      g_bResetTnrReference = 0;
      CShell_TnrStep(shell_);
      EXPECT_EQ(shell_->pTnrReference, shell_->pReferenceBuffer);
    }
    std::vector<uint8_t> both(Work(), Work() + n);
    both.insert(both.end(), shell_->pReferenceBuffer, shell_->pReferenceBuffer + n);
    return both;
  }
};

TEST_F(TnrPathsTest, VectorPathsMatchThePlainLoop) {
  if (!Simd_HasAvx512()) GTEST_SKIP() << "the CPU lacks AVX-512 BW/VL/VBMI";
  // Widths around the groups of 32 and 64 columns, one to a few row pairs, and frames of
  // 18 and 33 row pairs (the AVX-512 rows read each pair's rule ahead of it).
  const struct {
    int w, h;
  } sizes[] = {{2, 2},  {4, 2},   {30, 4},  {62, 2},  {64, 4},  {66, 6},  {96, 2},
               {126, 4}, {128, 2}, {130, 6}, {192, 4}, {200, 8}, {640, 6}, {66, 36}, {128, 66}};
  const struct {
    int threshold, strong, weak;
  } params[] = {{0, 20, 28}, {1, 0, 32}, {3, 40, 0}, {8, 32, 32}, {100, 7, 25}, {200, 31, 1}};
  const Curve curves[] = {Curve::kLowLight, Curve::kRising, Curve::kFree};
  const Mode runs[] = {Mode::kProcess, Mode::kStepInPlace, Mode::kStepFromFrame};
  for (const auto& s : sizes) {
    const int n = s.w * s.h * 3 / 2;
    SetGeometry(s.w, s.h, 0, 0, s.w, s.h, s.w, s.h);
    std::vector<uint8_t> ref(n), cur(n);
    FillI420(ref.data(), s.w, s.h, 7);
    for (const auto& q : params) {
      // Noise of up to +-(q.threshold % 40 + 12) around the reference, and a few large jumps.
      const int spread = q.threshold % 40 + 12;
      for (int i = 0; i < n; ++i) {
        const int noise = Pattern(i, q.strong, q.weak) % (2 * spread + 1) - spread;
        cur[i] = static_cast<uint8_t>(i % 97 == 0 ? ref[i] + 128 : std::clamp(ref[i] + noise, 0, 255));
      }
      for (Curve curve : curves) {
        for (Mode run : runs) {
          SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " threshold " << q.threshold << " weights "
                                          << q.strong << "/" << q.weak << " curve " << static_cast<int>(curve)
                                          << " run " << static_cast<int>(run));
          SetParams(static_cast<UCHAR>(q.threshold), static_cast<UCHAR>(q.strong), static_cast<UCHAR>(q.weak), curve);
          const std::vector<uint8_t> plain = RunPath(TNR_PATH_PLAIN, s.w, s.h, run, cur, ref);
          ASSERT_EQ(RunPath(TNR_PATH_AVX2, s.w, s.h, run, cur, ref), plain);
          ASSERT_EQ(RunPath(TNR_PATH_AVX512, s.w, s.h, run, cur, ref), plain);
        }
      }
    }
  }
}

// Curves whose strong limit is 64 (the largest the AVX-512 rows take) and 65, on frames whose
// luma differences are around 64 in both directions: the same bytes on every path.
TEST_F(TnrPathsTest, LimitsAtTheEdgeOfTheLumaSteps) {
  if (!Simd_HasAvx512()) GTEST_SKIP() << "the CPU lacks AVX-512 BW/VL/VBMI";
  const int w = 130, h = 4, n = w * h * 3 / 2;
  SetGeometry(w, h, 0, 0, w, h, w, h);
  std::vector<uint8_t> ref(n), cur(n);
  for (int i = 0; i < n; ++i) {
    const int diffs[] = {62, 63, 64, 65, -62, -63, -64, -65, 0, 1, -1};
    ref[i] = static_cast<uint8_t>(70 + (i * 7) % 110);
    cur[i] = static_cast<uint8_t>(ref[i] + (i < w * h ? diffs[i % 11] : (i % 3) - 1));
  }
  for (int curve : {253, 256, 257}) {
    SCOPED_TRACE(curve);
    SetParams(100, 3, 29, Curve::kLowLight);
    for (int i = 0; i < 256; ++i) g_TnrThresholdCurve[i] = curve;
    const std::vector<uint8_t> plain = RunPath(TNR_PATH_PLAIN, w, h, Mode::kStepInPlace, cur, ref);
    EXPECT_EQ(RunPath(TNR_PATH_AVX512, w, h, Mode::kStepInPlace, cur, ref), plain);
  }
}

// A curve whose limits reach 256 (every luma difference passes) is left to the other paths.
TEST_F(TnrPathsTest, CurveBeyondTheLimitTablesFallsBack) {
  const int w = 130, h = 4, n = w * h * 3 / 2;
  SetGeometry(w, h, 0, 0, w, h, w, h);
  std::vector<uint8_t> ref(n), cur(n);
  FillI420(ref.data(), w, h, 3);
  FillI420(cur.data(), w, h, 4);
  SetParams(200, 12, 24, Curve::kLowLight);
  for (int i = 0; i < 256; ++i) g_TnrThresholdCurve[i] = i % 3 ? 2000 : i;
  const std::vector<uint8_t> plain = RunPath(TNR_PATH_PLAIN, w, h, Mode::kStepInPlace, cur, ref);
  EXPECT_EQ(RunPath(TNR_PATH_AVX512, w, h, Mode::kStepInPlace, cur, ref), plain);
}

}  // namespace
