// Crop window alignment, scale refusals, deferred sets and the bilinear rescale.
#include <array>
#include <cmath>

#include "shell_fixture.h"

namespace {

class CropScaleTest : public ShellTest {
 protected:
  // Packs the two shifts and scales into the arrays Scale_Set takes. It returns 1 when the set is
  // accepted and 0 when it is refused.
  int SetScale(int fw, int fh, int x, int y, int w, int h, int ow, int oh, ULONG sx, ULONG sy, int scx, int scy) {
    const ULONG shifts[2] = {sx, sy};
    const int scales[2] = {scx, scy};
    return Scale_Set(shell_->pScaleContext, fw, fh, x, y, w, h, ow, oh, shifts, scales);
  }
};

// ok is the expected return. windowX and windowW are the aligned window expected when ok is 1.
struct WindowCase {
  int frameW, x, w;
  int ok, windowX, windowW;
};

TEST_F(CropScaleTest, WindowAlignsTo16By8) {
  // Worked example: x 20, w 100 moves x down to 16, and the width grows by the 4 cut off, to 104.
  // That rounds up to 112: (100 + 4 + 15) / 16 * 16. An odd x such as 1 and a negative x are
  // refused.
  const WindowCase cases[] = {
      {640, 0, 640, 1, 0, 640}, {648, 8, 640, 1, 0, 656}, {640, 20, 100, 1, 16, 112},
      {640, 16, 64, 1, 16, 64}, {640, 1, 640, 0, 0, 0},   {640, -16, 32, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "+" << c.w << " in " << c.frameW);
    // A byte snapshot taken before the call, used to prove a refusal changes nothing.
    CROP_CONTEXT before = *shell_->pCropContext;
    // y and h use the same rule with 8: y = x / 2, h = w / 2 in a frame of frameW rows.
    ASSERT_EQ(Crop_SetWindow(shell_->pCropContext, 2 * c.frameW, c.frameW, c.frameW, c.frameW, c.x, c.x / 2, c.w,
                             c.w / 2),
              c.ok);
    const CROP_CONTEXT& ctx = *shell_->pCropContext;
    if (!c.ok) {
      EXPECT_EQ(memcmp(&before, &ctx, sizeof(ctx)), 0);
      continue;
    }
    EXPECT_EQ(ctx.WindowX, c.windowX);
    EXPECT_EQ(ctx.WindowWidth, c.windowW);
    const int y = c.x / 2, h = c.w / 2;
    EXPECT_EQ(ctx.WindowY, y / 8 * 8);
    // Worked example: x 20 gives y 10 and h 50. WindowY becomes 8, and WindowHeight becomes (50 +
    // 2 + 7) / 8 * 8 = 56.
    EXPECT_EQ(ctx.WindowHeight, (h + y % 8 + 7) / 8 * 8);
    EXPECT_EQ(ctx.FrameWidth, c.frameW);
    EXPECT_EQ(ctx.RowBytes, 2 * c.frameW);
  }
}

TEST_F(CropScaleTest, ScaleRefusalsKeepThePreviousValues) {
  ASSERT_EQ(SetScale(640, 480, 0, 0, 640, 480, 320, 240, 1, 1, 128, 128), 1);
  const SCALE_CONTEXT good = *shell_->pScaleContext;
  struct {
    const char* what;
    int w, ow, x;
    ULONG shift;
    int scale;
  } refused[] = {{"scale 41", 640, 320, 0, 0, 41},   {"scale 129", 640, 320, 0, 0, 129},
                 {"shift 3", 640, 320, 0, 3, 128},    {"crop wider than frame", 641, 320, 0, 0, 128},
                 {"output wider", 640, 641, 0, 0, 128}, {"negative origin", 320, 320, -2, 0, 128}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(SetScale(640, 480, r.x, 0, r.w, 480, r.ow, 240, r.shift, 0, r.scale, 128), 0);
    EXPECT_EQ(memcmp(&good, shell_->pScaleContext, sizeof(good)), 0);
  }
  // Shows the edges that are accepted: shift 2 and scale 42.
  EXPECT_EQ(SetScale(640, 480, 0, 0, 640, 480, 640, 480, 2, 2, 42, 42), 1);
}

TEST_F(CropScaleTest, ImmediateSetUpdatesCropEvenWhenScaleIsRefused) {
  SetGeometry(640, 480, 0, 0, 640, 480, 640, 480);
  const ULONG shifts[2] = {3, 0};
  const int scales[2] = {128, 128};
  // The crop window moves to 32 + 320, yet the refused shift of 3 leaves the scale context at its
  // full-frame values, and the call still returns 1.
  EXPECT_EQ(CShell_SetCropScale(shell_, 1280, 480, 640, 480, 32, 16, 320, 240, 320, 240, shifts, scales, 0), 1);
  EXPECT_EQ(shell_->pCropContext->WindowX, 32);
  EXPECT_EQ(shell_->pCropContext->WindowWidth, 320);
  EXPECT_EQ(shell_->pScaleContext->CropX, 0);
  EXPECT_EQ(shell_->pScaleContext->OutputWidth, 640);
}

TEST_F(CropScaleTest, DeferredSetAppliesAtNextFrameAndResetDiscardsIt) {
  SetGeometry(64, 48, 0, 0, 64, 48, 64, 48);
  const ULONG shifts[2] = {0, 0};
  const int scales[2] = {128, 128};
  std::vector<uint8_t> in(64 * 48 * 2), out(64 * 48 * 3);
  Bind(in, out);
  // The last argument 1 defers the set. Two deferred sets change nothing until
  // CShell_ProcessFrame, which applies only the second one and clears bCropScalePending.
  CShell_SetCropScale(shell_, 128, 48, 64, 48, 0, 0, 32, 24, 32, 24, shifts, scales, 1);
  CShell_SetCropScale(shell_, 128, 48, 64, 48, 16, 8, 16, 16, 16, 16, shifts, scales, 1);
  EXPECT_EQ(shell_->pScaleContext->OutputWidth, 64);  // nothing yet
  CShell_ProcessFrame(shell_, SHELL_INPUT_YUY2, SHELL_OUTPUT_I420, FALSE);
  EXPECT_EQ(shell_->bCropScalePending, 0);
  EXPECT_EQ(shell_->pScaleContext->OutputWidth, 16);  // the second set only
  EXPECT_EQ(shell_->pScaleContext->CropX, 16);
  EXPECT_EQ(shell_->pCropContext->WindowY, 8);

  CShell_SetCropScale(shell_, 128, 48, 64, 48, 0, 0, 32, 24, 32, 24, shifts, scales, 1);
  // Reset drops the pending set, so the next frame keeps the output width of 16.
  CShell_Reset(shell_);
  CShell_ProcessFrame(shell_, SHELL_INPUT_YUY2, SHELL_OUTPUT_I420, FALSE);
  EXPECT_EQ(shell_->pScaleContext->OutputWidth, 16);
}

// Centre-aligned bilinear with the border replicated, in floating point.
double RefSample(const uint8_t* p, int w, int h, double x, double y) {
  // Clamping positions into [0, w - 1] replicates the border. At the last column x1 falls back to
  // x0, so the sample never reads past the row.
  auto clampd = [](double v, double hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
  x = clampd(x, w - 1);
  y = clampd(y, h - 1);
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const int x1 = x0 + 1 < w ? x0 + 1 : x0, y1 = y0 + 1 < h ? y0 + 1 : y0;
  const double fx = x - x0, fy = y - y0;
  return (p[y0 * w + x0] * (1 - fx) + p[y0 * w + x1] * fx) * (1 - fy) +
         (p[y1 * w + x0] * (1 - fx) + p[y1 * w + x1] * fx) * fy;
}

void ExpectPlaneResized(const uint8_t* src, int sw, int sh, const uint8_t* dst, int dw, int dh) {
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x) {
      // Centre mapping example: for 640 to 320, x = 0 maps to 0.5 * 2 - 0.5 = 0.5, which is the
      // average of source pixels 0 and 1.
      const double ref = RefSample(src, sw, sh, (x + 0.5) * sw / dw - 0.5, (y + 0.5) * sh / dh - 0.5);
      // 8-bit weights on positions rounded to 1/256 pixel, rounded once.
      ASSERT_NEAR(dst[y * dw + x], ref, 1.5) << x << "," << y;
    }
}

struct ResizeCase {
  int sw, sh, dw, dh;
};

TEST_F(CropScaleTest, ResizeI420MatchesCentreAlignedBilinear) {
  // The cases cover halving, a non-integer reduction (64 to 40), doubling, and widening while
  // shrinking height (40 x 30 to 64 x 18).
  const ResizeCase cases[] = {{640, 480, 320, 240}, {64, 48, 40, 30}, {32, 24, 64, 48}, {40, 30, 64, 18}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh);
    std::vector<uint8_t> src(c.sw * c.sh * 3 / 2), dst(c.dw * c.dh * 3 / 2);
    FillI420(src.data(), c.sw, c.sh, 11);
    ASSERT_EQ(CShell_ResizeI420(shell_, src.data(), dst.data(), c.sw, c.sh, c.dw, c.dh), 0);
    const int sl = c.sw * c.sh, dl = c.dw * c.dh;
    ExpectPlaneResized(src.data(), c.sw, c.sh, dst.data(), c.dw, c.dh);
    // The U plane starts after the luma plane, and the V plane a quarter-luma further (5/4). Each
    // chroma plane is half size in both directions.
    ExpectPlaneResized(src.data() + sl, c.sw / 2, c.sh / 2, dst.data() + dl, c.dw / 2, c.dh / 2);
    ExpectPlaneResized(src.data() + sl * 5 / 4, c.sw / 2, c.sh / 2, dst.data() + dl * 5 / 4, c.dw / 2, c.dh / 2);
  }
}

TEST_F(CropScaleTest, ResizeFailuresLeaveTheDestinationAndNoMemory) {
  std::vector<uint8_t> src(64 * 48 * 3 / 2, 50), dst(32 * 24 * 3 / 2, 0xAB);
  EXPECT_EQ(CShell_ResizeI420(shell_, nullptr, dst.data(), 64, 48, 32, 24), -4);
  // Fails the nth pool allocation for n from 1 to 4. Each time the call returns -4 and the
  // destination keeps its 0xAB fill.
  for (uint64_t nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    harness::nt::FailNthAllocation(nth);
    EXPECT_EQ(CShell_ResizeI420(shell_, src.data(), dst.data(), 64, 48, 32, 24), -4);
    harness::nt::ClearPoolFaults();
    EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0xAB));
  }
  // A zero output width is refused with -6. The final call then succeeds, and a uniform source of
  // 50 gives a uniform 50 output.
  EXPECT_EQ(CShell_ResizeI420(shell_, src.data(), dst.data(), 64, 48, 0, 24), -6);  // size refused
  EXPECT_EQ(CShell_ResizeI420(shell_, src.data(), dst.data(), 64, 48, 32, 24), 0);
  EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 50));
}

}  // namespace
