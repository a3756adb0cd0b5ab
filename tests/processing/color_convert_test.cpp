// Conversions between YUY2, the planar 4:2:0 working frame, I420 and RGB24.
#include <array>
#include <tuple>

#include "shell_fixture.h"

namespace {

struct Bgr {
  int b, g, r;
  bool operator==(const Bgr&) const = default;
};

int RefClamp(int v) { return v > 255 * 512 ? 255 : (v < 0 ? 0 : v >> 9); }

Bgr RefRgb(int y, int cb, int cr) {
  return Bgr{RefClamp(y * 512 + 907 * (cb - 128)), RefClamp(y * 512 - (365 * (cr - 128) + 176 * (cb - 128))),
             RefClamp(y * 512 + 717 * (cr - 128))};
}

class ConvertTest : public ShellTest {};

struct RgbCase {
  int y, cb, cr;
  Bgr expected;
};

TEST_F(ConvertTest, RgbFormulaOnUniformFrames) {
  const RgbCase cases[] = {
      {255, 128, 128, {255, 255, 255}},  // 130,560 is not above the limit
      {0, 0, 0, {0, 135, 0}},            // 69,248 >> 9
      {16, 128, 128, {16, 16, 16}},
      {128, 255, 0, {255, 175, 0}},
      {200, 20, 240, {8, 157, 255}},
  };
  SetGeometry(4, 2, 0, 0, 4, 2, 4, 2);
  std::vector<uint8_t> in(16), out(4 * 2 * 3);
  Bind(in, out);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "," << c.cb << "," << c.cr);
    memset(Work(), c.y, 8);
    memset(Work() + 8, c.cb, 2);
    memset(Work() + 10, c.cr, 2);
    CShell_I420ToRGB24(shell_);
    EXPECT_EQ(RefRgb(c.y, c.cb, c.cr), c.expected);
    for (int p = 0; p < 8; ++p) EXPECT_EQ((Bgr{out[3 * p], out[3 * p + 1], out[3 * p + 2]}), c.expected) << p;
  }
}

// Output geometry: frame, crop origin, output size, shifts, flip. The crop window is the
// output times the decimation, as the zoom geometry sets it at zoom 0 for 640 x 480, 320 x 240
// and 160 x 120, and lies inside the frame.
struct SampleCase {
  int fw, fh, x, y, ow, oh;
  ULONG sx, sy;
  int flip;
};

const SampleCase kSampleCases[] = {
    {640, 480, 0, 0, 320, 240, 1, 1, 0}, {640, 480, 0, 0, 320, 240, 1, 1, 1}, {64, 48, 16, 8, 24, 16, 0, 0, 0},
    {64, 48, 16, 8, 24, 16, 0, 0, 1},    {64, 48, 4, 2, 12, 10, 2, 2, 0},    {64, 48, 8, 4, 16, 10, 1, 2, 1},
};

class SamplingTest : public ShellTest, public testing::WithParamInterface<SampleCase> {
 protected:
  void Prepare(const SampleCase& c) {
    SetGeometry(c.fw, c.fh, c.x, c.y, c.ow << c.sx, c.oh << c.sy, c.ow, c.oh, c.sx, c.sy);
    CShell_SetFlip(shell_, c.flip);
    FillI420(Work(), c.fw, c.fh, 3);
  }
  // Source samples of output pixel (i, j), following the decimation from the crop origin.
  std::tuple<int, int, int> Source(const SampleCase& c, int i, int j) {
    const int sx = 1 << c.sx, sy = 1 << c.sy;
    const uint8_t* y = Work();
    const uint8_t* u = y + c.fw * c.fh;
    const uint8_t* v = u + c.fw * c.fh / 4;
    const int ci = (c.y / 2 + (i / 2) * sy) * (c.fw / 2) + c.x / 2 + (j / 2) * sx;
    return {y[(c.y + i * sy) * c.fw + c.x + j * sx], u[ci], v[ci]};
  }
  int Row(const SampleCase& c, int i, int n) { return c.flip ? n - 1 - i : i; }
};

TEST_P(SamplingTest, I420SamplesFromCropOriginWithStepsAndFlip) {
  const SampleCase c = GetParam();
  Prepare(c);
  std::vector<uint8_t> in(4), out(c.ow * c.oh * 3 / 2);
  Bind(in, out);
  CShell_I420ToI420(shell_);
  const uint8_t* u = out.data() + c.ow * c.oh;
  const uint8_t* v = u + c.ow * c.oh / 4;
  for (int i = 0; i < c.oh; ++i)
    for (int j = 0; j < c.ow; ++j) {
      auto [ys, us, vs] = Source(c, i, j);
      ASSERT_EQ(out[Row(c, i, c.oh) * c.ow + j], ys) << i << "," << j;
      const int co = Row(c, i / 2, c.oh / 2) * (c.ow / 2) + j / 2;
      ASSERT_EQ(u[co], us) << i << "," << j;
      ASSERT_EQ(v[co], vs) << i << "," << j;
    }
}

TEST_P(SamplingTest, Rgb24SamplesLikeI420) {
  const SampleCase c = GetParam();
  Prepare(c);
  std::vector<uint8_t> in(4), out(c.ow * c.oh * 3);
  Bind(in, out);
  CShell_I420ToRGB24(shell_);
  for (int i = 0; i < c.oh; ++i)
    for (int j = 0; j < c.ow; ++j) {
      auto [ys, us, vs] = Source(c, i, j);
      const uint8_t* p = &out[(Row(c, i, c.oh) * c.ow + j) * 3];
      ASSERT_EQ((Bgr{p[0], p[1], p[2]}), RefRgb(ys, us, vs)) << i << "," << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, SamplingTest, testing::ValuesIn(kSampleCases));

// A window that is not the output over a power of two (the CIF sizes out of a 640 x 480 camera
// frame, or any zoom) is scaled whole to the output. The camera picture fills the top-left
// 640 x 480 of the working frame and is a ramp in every plane, so a centre-aligned bilinear
// scale of the window is known at every output pixel; sampling from the window's origin with
// the decimation step instead would run past the picture into the zeros beside it.
class ScaledWindowTest : public ShellTest {
 protected:
  static constexpr int kFrameW = 1296, kFrameH = 1722, kPicW = 640, kPicH = 480;
  static double Luma(double x, double y) { return 20 + x / 4 + y / 8; }
  static double Cb(double cx, double) { return 64 + cx / 4; }
  static double Cr(double, double cy) { return 200 - cy / 4; }

  void FillPicture() {
    memset(Work(), 0, kFrameW * kFrameH * 3 / 2);
    uint8_t* u = Work() + kFrameW * kFrameH;
    uint8_t* v = u + kFrameW * kFrameH / 4;
    for (int r = 0; r < kPicH; ++r)
      for (int c = 0; c < kPicW; ++c) Work()[r * kFrameW + c] = static_cast<uint8_t>(Luma(c, r));
    for (int r = 0; r < kPicH / 2; ++r)
      for (int c = 0; c < kPicW / 2; ++c) {
        u[r * (kFrameW / 2) + c] = static_cast<uint8_t>(Cb(c, r));
        v[r * (kFrameW / 2) + c] = static_cast<uint8_t>(Cr(c, r));
      }
  }
  // Source position of the centre of output sample k of n over a window of w from x0.
  static double At(int k, int n, int x0, int w) { return x0 + (k + 0.5) * w / n - 0.5; }
};

TEST_F(ScaledWindowTest, I420AndRgb24ShowTheWholeWindowScaled) {
  const struct {
    int x, y, w, h, ow, oh;
    ULONG shift;
  } cases[] = {
      {28, 0, 583, 477, 176, 144, 2},   // 176 x 144 at zoom 0
      {28, 0, 583, 477, 352, 288, 1},   // 352 x 288 at zoom 0
      {106, 80, 425, 319, 640, 480, 0},  // 640 x 480 at zoom 43
      {212, 80, 425, 319, 320, 240, 1},  // the same zoom panned to the right, 320 x 240
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.x << "," << c.y << " to " << c.ow << "x"
                                    << c.oh);
    SetGeometry(kFrameW, kFrameH, c.x, c.y, c.w, c.h, c.ow, c.oh, c.shift, c.shift);
    FillPicture();
    std::vector<uint8_t> in(4), i420(c.ow * c.oh * 3 / 2), rgb(c.ow * c.oh * 3);
    Bind(in, i420);
    CShell_I420ToI420(shell_);
    const uint8_t* u = i420.data() + c.ow * c.oh;
    const uint8_t* v = u + c.ow * c.oh / 4;
    // The ramps are truncated to bytes: 1 below the line, plus rounding.
    for (int i = 0; i < c.oh; ++i)
      for (int j = 0; j < c.ow; ++j)
        ASSERT_NEAR(i420[i * c.ow + j], Luma(At(j, c.ow, c.x, c.w), At(i, c.oh, c.y, c.h)), 1.5) << i << "," << j;
    for (int i = 0; i < c.oh / 2; ++i)
      for (int j = 0; j < c.ow / 2; ++j) {
        const double cx = At(j, c.ow / 2, c.x / 2, c.w / 2), cy = At(i, c.oh / 2, c.y / 2, c.h / 2);
        ASSERT_NEAR(u[i * (c.ow / 2) + j], Cb(cx, cy), 1.5) << i << "," << j;
        ASSERT_NEAR(v[i * (c.ow / 2) + j], Cr(cx, cy), 1.5) << i << "," << j;
      }
    // RGB24 (flipped, as a stream delivers it) converts the same scaled picture.
    CShell_SetFlip(shell_, 1);
    Bind(in, rgb);
    CShell_I420ToRGB24(shell_);
    CShell_SetFlip(shell_, 0);
    for (int i = 0; i < c.oh; ++i)
      for (int j = 0; j < c.ow; ++j) {
        const int ci = (i / 2) * (c.ow / 2) + j / 2;
        const uint8_t* p = &rgb[((c.oh - 1 - i) * c.ow + j) * 3];
        ASSERT_EQ((Bgr{p[0], p[1], p[2]}), RefRgb(i420[i * c.ow + j], u[ci], v[ci])) << i << "," << j;
      }
  }
}

// Every (Cb, Cr) pair with varied luma, through the row loop that converts whole groups of
// pixels at a time where the CPU allows it.
TEST_F(ConvertTest, RgbFormulaForEveryChromaPair) {
  SetGeometry(512, 512, 0, 0, 512, 512, 512, 512);
  uint8_t* u = Work() + 512 * 512;
  uint8_t* v = u + 256 * 256;
  for (int r = 0; r < 512; ++r)
    for (int c = 0; c < 512; ++c) Work()[r * 512 + c] = Pattern(r, c, 7);
  for (int r = 0; r < 256; ++r)
    for (int c = 0; c < 256; ++c) {
      u[r * 256 + c] = static_cast<uint8_t>(c);
      v[r * 256 + c] = static_cast<uint8_t>(r ^ c);
    }
  std::vector<uint8_t> in(4), out(512 * 512 * 3);
  Bind(in, out);
  CShell_I420ToRGB24(shell_);
  for (int i = 0; i < 512; ++i)
    for (int j = 0; j < 512; ++j) {
      const int ci = (i / 2) * 256 + j / 2;
      const uint8_t* p = &out[(i * 512 + j) * 3];
      ASSERT_EQ((Bgr{p[0], p[1], p[2]}), RefRgb(Work()[i * 512 + j], u[ci], v[ci])) << i << "," << j;
    }
}

// Output widths around the vector row's group of 16 pixels, odd ones included (their last
// pixel has no chroma pair and is left alone), from an unaligned crop origin.
TEST_F(ConvertTest, RgbRowsOfEveryWidthAroundTheVectorGroup) {
  const struct {
    int w, h, x, y;
  } cases[] = {{2, 2, 0, 0},   {14, 2, 2, 2},  {15, 3, 2, 0},  {16, 2, 0, 2},  {17, 4, 6, 2},  {18, 2, 2, 2},
               {30, 3, 4, 0},  {31, 2, 2, 2},  {32, 5, 2, 2},  {33, 2, 0, 0},  {34, 4, 10, 4}, {46, 2, 2, 2},
               {48, 3, 14, 2}, {50, 2, 2, 0},  {63, 2, 0, 2},  {66, 6, 6, 6},  {94, 2, 2, 2},  {100, 4, 26, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.x << "," << c.y);
    const int fw = 128, fh = 16;
    SetGeometry(fw, fh, c.x, c.y, c.w, c.h, c.w, c.h);
    FillI420(Work(), fw, fh, c.w);
    std::vector<uint8_t> in(4), out(c.w * c.h * 3 + 8, 0xA5);
    Bind(in, out);
    CShell_I420ToRGB24(shell_);
    const uint8_t* u = Work() + fw * fh;
    const uint8_t* v = u + fw * fh / 4;
    for (int i = 0; i < c.h; ++i)
      for (int j = 0; j < c.w; ++j) {
        const uint8_t* p = &out[(i * c.w + j) * 3];
        if (j == c.w - 1 && c.w % 2 == 1) {
          ASSERT_EQ((Bgr{p[0], p[1], p[2]}), (Bgr{0xA5, 0xA5, 0xA5})) << i << "," << j;
          continue;
        }
        const int ci = ((c.y / 2) + i / 2) * (fw / 2) + c.x / 2 + j / 2;
        ASSERT_EQ((Bgr{p[0], p[1], p[2]}), RefRgb(Work()[(c.y + i) * fw + c.x + j], u[ci], v[ci])) << i << "," << j;
      }
    for (size_t k = c.w * c.h * 3; k < out.size(); ++k) ASSERT_EQ(out[k], 0xA5) << k;
  }
}

// A YUY2 frame of w x h whose bytes name their position.
std::vector<uint8_t> MakeYuy2(int w, int h) {
  std::vector<uint8_t> f(w * h * 2);
  for (int r = 0; r < h; ++r)
    for (int b = 0; b < w * 2; ++b) f[r * w * 2 + b] = Pattern(r, b, 9);
  return f;
}

// Checks the working frame laid out at stride lw against the YUY2 frame (w x h).
void ExpectUnpacked(const uint8_t* work, int lw, int lh, const std::vector<uint8_t>& in, int w, int h) {
  const uint8_t* u = work + lw * lh;
  const uint8_t* v = u + lw * lh / 4;
  for (int r = 0; r < h; ++r)
    for (int k = 0; k < w / 2; ++k) {
      const uint8_t* g = &in[r * w * 2 + 4 * k];
      ASSERT_EQ(work[r * lw + 2 * k], g[0]);
      ASSERT_EQ(work[r * lw + 2 * k + 1], g[2]);
      if (r % 2 == 0) {
        ASSERT_EQ(u[(r / 2) * (lw / 2) + k], g[1]);
        ASSERT_EQ(v[(r / 2) * (lw / 2) + k], g[3]);
      }
    }
}

TEST_F(ConvertTest, Yuy2UnpackKeepsEvenRowChromaAtCropLayout) {
  SetGeometry(64, 48, 0, 0, 64, 48, 64, 48);
  auto in = MakeYuy2(64, 48);
  std::vector<uint8_t> out(8);
  Bind(in, out);
  CShell_YUY2ToI420(shell_);
  ExpectUnpacked(Work(), 64, 48, in, 64, 48);
}

// Widths around the vector row's group of 8 pixel pairs: every luma and chroma sample lands
// where the plain loop puts it, and nothing past the layout is written.
TEST_F(ConvertTest, Yuy2UnpackOfEveryWidthAroundTheVectorGroup) {
  const struct {
    int w, h;
  } cases[] = {{2, 2}, {14, 4}, {16, 2}, {18, 4}, {30, 2}, {32, 6}, {34, 2}, {46, 4}, {48, 2}, {50, 6}, {62, 2}, {66, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    SetGeometry(c.w, c.h, 0, 0, c.w, c.h, c.w, c.h);
    auto in = MakeYuy2(c.w, c.h);
    std::vector<uint8_t> out(8);
    Bind(in, out);
    const int planes = c.w * c.h * 3 / 2;
    memset(Work(), 0xEE, planes + 64);
    CShell_YUY2ToI420(shell_);
    ExpectUnpacked(Work(), c.w, c.h, in, c.w, c.h);
    for (int i = planes; i < planes + 64; ++i) ASSERT_EQ(Work()[i], 0xEE) << i;
  }
}

TEST_F(ConvertTest, Yuy2UnpackUses640StrideWhenCropDiffersFromOutput) {
  struct {
    int ow, oh, lh;
  } cases[] = {{160, 120, 480}, {320, 184, 360}};
  for (const auto& c : cases) {
    SetGeometry(640, 480, 0, 0, 320, 240, c.ow, c.oh);
    auto in = MakeYuy2(320, 240);
    std::vector<uint8_t> out(8);
    Bind(in, out);
    CShell_SetCropScale(shell_, 640, 240, 640, 480, 0, 0, 320, 240, c.ow, c.oh, std::array<ULONG, 2>{0, 0}.data(),
                        std::array<int, 2>{128, 128}.data(), 0);
    CShell_YUY2ToI420(shell_);
    ExpectUnpacked(Work(), 640, c.lh, in, 320, 240);
  }
}

TEST_F(ConvertTest, Yuy2UnpackNeverWritesPastItsLayout) {
  // 64 x 48 layout, camera frame of 128 x 96: only the layout's rows and columns are written.
  SetGeometry(64, 48, 0, 0, 64, 48, 64, 48);
  CShell_SetCropScale(shell_, 256, 96, 64, 48, 0, 0, 64, 48, 64, 48, std::array<ULONG, 2>{0, 0}.data(),
                      std::array<int, 2>{128, 128}.data(), 0);
  auto in = MakeYuy2(128, 96);
  std::vector<uint8_t> out(8);
  Bind(in, out);
  memset(Work(), 0xEE, 64 * 48 * 2);
  CShell_YUY2ToI420(shell_);
  for (int i = 64 * 48 * 3 / 2; i < 64 * 48 * 2; ++i) ASSERT_EQ(Work()[i], 0xEE) << i;
  EXPECT_EQ(Work()[63], in[126]);
  EXPECT_EQ(Work()[64], in[256 * 1 + 0]);  // row 1 starts with the camera's row 1
}

TEST_F(ConvertTest, I420ToYuy2InterleavesAndFlips) {
  for (int flip : {0, 1}) {
    SetGeometry(32, 16, 0, 0, 32, 16, 32, 16);
    CShell_SetFlip(shell_, flip);
    FillI420(Work(), 32, 16, 5);
    std::vector<uint8_t> in(4), out(32 * 16 * 2);
    Bind(in, out);
    CShell_I420ToYUY2(shell_);
    const uint8_t* u = Work() + 512;
    const uint8_t* v = u + 128;
    for (int i = 0; i < 16; ++i)
      for (int k = 0; k < 16; ++k) {
        const uint8_t* g = &out[((flip ? 15 - i : i) * 32 + 2 * k) * 2];
        ASSERT_EQ(g[0], Work()[i * 32 + 2 * k]);
        ASSERT_EQ(g[1], u[(i / 2) * 16 + k]);
        ASSERT_EQ(g[2], Work()[i * 32 + 2 * k + 1]);
        ASSERT_EQ(g[3], v[(i / 2) * 16 + k]);
      }
  }
}

}  // namespace
