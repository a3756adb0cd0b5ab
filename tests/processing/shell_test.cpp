// The processing object: creation and teardown, its allocations, and the per-frame order.
#include "shell_fixture.h"

#include <algorithm>
#include <string>

#include "../support/driver_build.h"
#include "nt_harness.h"

namespace {

TEST(ShellLifecycle, CreateAllocatesObjectNonPagedAndFramesPaged) {
  harness::nt::Reset();
  CShell* shell = CShell_Create();
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->nFrameBufferSize, 12582912u);
  int frames = 0;
  bool objectSeen = false;
  for (const auto& b : harness::nt::LivePool()) {
    if (b.size == sizeof(CShell)) {
      objectSeen = true;
      EXPECT_EQ(b.type, kBuild == host::DriverBuild::Legacy ? NonPagedPool : NonPagedPoolNx);
    } else {
      EXPECT_EQ(b.type, PagedPool) << b.size;
    }
    if (b.size == 12582912u) ++frames;

  }
  EXPECT_TRUE(objectSeen);
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(shell->bTnrActive, 0);
  EXPECT_EQ(shell->pTnrReference, nullptr);
  ASSERT_NE(shell->pTnrTables->pNrContext, nullptr);
  // The flicker detector's buffer goes with the object.
  shell->pPrevFrame = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, 1843200, LUMACAP_TAG_FRAME));
  CShell_Destroy(shell);
  EXPECT_EQ(harness::nt::CheckClean(), "");
}

TEST(ShellLifecycle, EveryFailedAllocationOfTheObjectLeavesNothing) {
  RecycledPool recycled;
  harness::nt::Reset();
  CShell* probe = CShell_Create();
  CShell_Destroy(probe);
  const uint64_t count = harness::nt::PoolAllocationCount();
  // Failures 1..8 hit the object, its tables, frames, the curve engine and the contexts.
  for (uint64_t nth = 1; nth <= count; ++nth) {
    SCOPED_TRACE(nth);
    harness::nt::Reset();
    harness::nt::FailNthAllocation(nth);
    CShell* shell = CShell_Create();
    const bool required = nth <= 4 || nth >= count - 1;  // object, tables, frames, contexts
    if (required) {
      EXPECT_EQ(shell, nullptr);
    }
    CShell_Destroy(shell);
    EXPECT_EQ(harness::nt::CheckClean(), "");
  }
}

class ShellFrameTest : public ShellTest {
 protected:
  // A 640 x 480 YUY2 camera frame and an output buffer large enough for 640 x 480 YUY2.
  std::vector<uint8_t> camera_ = std::vector<uint8_t>(640 * 480 * 2);
  std::vector<uint8_t> out_ = std::vector<uint8_t>(640 * 480 * 2);

  void FillCamera(int seed) {
    for (size_t i = 0; i < camera_.size(); ++i) camera_[i] = Pattern(static_cast<int>(i / 1280), static_cast<int>(i % 1280), seed);
  }
  // Luma of output YUY2 pixel (r, c) of width w.
  uint8_t OutLuma(int w, int r, int c) { return out_[(r * w + c) * 2]; }
};

TEST_F(ShellFrameTest, PrivacyAtFullSizeShowsThePictureWithoutRescale) {
  SetGeometry(640, 480, 0, 0, 640, 480, 640, 480);
  FillCamera(1);
  Bind(camera_, out_);
  CShell_ProcessFrame(shell_, SHELL_INPUT_YUY2, SHELL_OUTPUT_YUY2, TRUE);
  for (int r = 0; r < 480; r += 7)
    for (int c = 0; c < 640; c += 3) ASSERT_EQ(OutLuma(640, r, c), g_PrivacyPicture[r * 640 + c]) << r << "," << c;
  EXPECT_EQ(out_[1], 129);
  EXPECT_EQ(out_[3], 129);
}

TEST_F(ShellFrameTest, PrivacyIsRescaledFrom640x480) {
  SetGeometry(640, 480, 0, 0, 640, 480, 320, 240, 1, 1);
  FillCamera(2);
  Bind(camera_, out_);
  CShell_ProcessFrame(shell_, SHELL_INPUT_YUY2, SHELL_OUTPUT_YUY2, TRUE);
  for (int r = 0; r < 240; ++r)
    for (int c = 0; c < 320; ++c) {
      const uint8_t* p = g_PrivacyPicture + 2 * r * 640 + 2 * c;
      const int mean = (p[0] + p[1] + p[640] + p[641] + 2) / 4;
      ASSERT_EQ(OutLuma(320, r, c), mean) << r << "," << c;
    }
}

TEST_F(ShellFrameTest, PictureHasTheDesignedLook) {
  EXPECT_EQ(g_PrivacyPicture[0], 135);
  EXPECT_EQ(g_PrivacyPicture[640 * 480 - 1], 135);
  int white = 0;
  for (int r = 207; r < 273; ++r)
    for (int c = 286; c < 354; ++c) white += g_PrivacyPicture[r * 640 + c] == 235;
  EXPECT_GT(white, 300);
  // Chroma: 129, and 128 in the icon's box (rows 207..272, columns 143..176 of each plane).
  for (int plane = 0; plane < 2; ++plane)
    for (int r = 0; r < 480; ++r)
      for (int c = 0; c < 320; ++c) {
        const bool box = r >= 207 && r < 273 && c >= 143 && c < 177;
        ASSERT_EQ(g_PrivacyPicture[640 * 480 + plane * 320 * 480 + r * 320 + c], box ? 128 : 129) << r << "," << c;
      }
}

TEST_F(ShellFrameTest, CropEqualToOutputPacksTheUnpackedFrame) {
  SetGeometry(640, 480, 0, 0, 640, 480, 640, 480);
  FillCamera(3);
  Bind(camera_, out_);
  CShell_ProcessFrame(shell_, SHELL_INPUT_YUY2, SHELL_OUTPUT_YUY2, FALSE);
  for (int r = 0; r < 480; ++r)
    for (int b = 0; b < 1280; ++b) {
      // Luma is kept; each row pair shows the chroma of its even row.
      const bool luma = b % 2 == 0;
      const size_t from = luma ? r * 1280 + b : (r & ~1) * 1280 + b;
      ASSERT_EQ(out_[r * 1280 + b], camera_[from]) << r << "," << b;
    }
}

TEST_F(ShellFrameTest, Output320x184IsRescaledFrom640x360) {
  SetGeometry(640, 480, 0, 0, 640, 360, 320, 184);
  FillCamera(4);
  Bind(camera_, out_);
  CShell_ProcessFrame(shell_, SHELL_INPUT_YUY2, SHELL_OUTPUT_YUY2, FALSE);
  // Reference: the unpacked 640 x 360 luma resized to 320 x 184 by the same primitive.
  std::vector<uint8_t> src(640 * 360 * 3 / 2), dst(320 * 184 * 3 / 2);
  for (int r = 0; r < 360; ++r)
    for (int c = 0; c < 640; ++c) src[r * 640 + c] = camera_[r * 1280 + 2 * c];
  ASSERT_EQ(CShell_ResizeI420(shell_, src.data(), dst.data(), 640, 360, 320, 184), 0);
  for (int r = 0; r < 184; ++r)
    for (int c = 0; c < 320; ++c) ASSERT_EQ(OutLuma(320, r, c), dst[r * 320 + c]) << r << "," << c;
}

TEST_F(ShellFrameTest, I420AndRgbUseTheFrameLayout) {
  // Frame 64 x 48 inside a larger camera row: the unpack lays it out at the frame width.
  SetGeometry(64, 48, 0, 0, 64, 48, 32, 24, 1, 1);
  FillCamera(5);
  Bind(camera_, out_);
  CShell_ProcessFrame(shell_, SHELL_INPUT_YUY2, SHELL_OUTPUT_I420, FALSE);
  for (int r = 0; r < 24; ++r)
    for (int c = 0; c < 32; ++c) ASSERT_EQ(out_[r * 32 + c], camera_[2 * r * 128 + 4 * c]) << r << "," << c;
  CShell_ProcessFrame(shell_, SHELL_INPUT_YUY2, SHELL_OUTPUT_RGB24, FALSE);
  const uint8_t y = camera_[0], u = camera_[1];
  const int b = y * 512 + 907 * (u - 128);
  EXPECT_EQ(out_[0], b > 130560 ? 255 : (b < 0 ? 0 : b >> 9));
}

// While privacy is on, every output kind shows the privacy picture brought from 640 x 480 to
// the output size as the YUY2 pipeline brings it (the tests above hold that one against the
// picture itself), whatever the camera's frame, the input type and the crop window: the I420
// and RGB24 writers read the whole picture, not the window, and RGB24 keeps the flip.
TEST_F(ShellFrameTest, PrivacyReplacesTheCameraFrameForEveryOutputKind) {
  struct Case {
    const char* name;
    int x, y, w, h;
    int ow, oh;
    ULONG shift;
    bool zoom;
  };
  const Case cases[] = {
      {"whole frame", 0, 0, 640, 480, 640, 480, 0, false},
      {"halved", 0, 0, 640, 480, 320, 240, 1, false},
      {"CIF window", 28, 0, 583, 477, 176, 144, 1, false},
      {"zoom window", 160, 120, 320, 240, 640, 480, 0, true},
  };
  out_.assign(640 * 480 * 3, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetGeometry(640, 480, c.x, c.y, c.w, c.h, c.ow, c.oh, c.shift, c.shift);
    CShell_SetZoomWindow(shell_, c.zoom);
    CShell_SetFlip(shell_, 0);
    FillCamera(1);
    Bind(camera_, out_);
    CShell_ProcessFrame(shell_, SHELL_INPUT_YUY2, SHELL_OUTPUT_YUY2, TRUE);
    const std::vector<uint8_t> yuy2(out_.begin(), out_.begin() + c.ow * c.oh * 2);
    const int cw = c.ow / 2;
    for (int input : {SHELL_INPUT_YUY2, SHELL_INPUT_MJPEG}) {
      SCOPED_TRACE(input == SHELL_INPUT_YUY2 ? "YUY2 camera frame" : "MJPEG camera frame");
      FillCamera(input + 7);
      CShell_SetFlip(shell_, 0);
      CShell_ProcessFrame(shell_, input, SHELL_OUTPUT_I420, TRUE);
      const uint8_t* u = out_.data() + c.ow * c.oh;
      const uint8_t* v = u + cw * (c.oh / 2);
      for (int r = 0; r < c.oh; ++r)
        for (int col = 0; col < c.ow; ++col) {
          const uint8_t* pair = &yuy2[(r * c.ow + (col & ~1)) * 2];
          ASSERT_EQ(out_[r * c.ow + col], pair[(col & 1) * 2]) << r << "," << col;
          if (r % 2 == 0 && col % 2 == 0) {
            ASSERT_EQ(u[(r / 2) * cw + col / 2], pair[1]) << r << "," << col;
            ASSERT_EQ(v[(r / 2) * cw + col / 2], pair[3]) << r << "," << col;
          }
        }
      // RGB24 bottom-up: memory row r is picture row oh - 1 - r; its luma is the picture's.
      CShell_SetFlip(shell_, 1);
      CShell_ProcessFrame(shell_, input, SHELL_OUTPUT_RGB24, TRUE);
      for (int r = 0; r < c.oh; ++r)
        for (int col = 0; col < c.ow; ++col) {
          const uint8_t* bgr = &out_[((c.oh - 1 - r) * c.ow + col) * 3];
          const double luma = 0.114 * bgr[0] + 0.587 * bgr[1] + 0.299 * bgr[2];
          ASSERT_NEAR(luma, yuy2[(r * c.ow + col) * 2], 3.0) << r << "," << col;
        }
    }
  }
  CShell_SetFlip(shell_, 0);
  CShell_SetZoomWindow(shell_, 0);
}

// When the privacy picture cannot be brought to the output size (the image primitives get no
// memory), every output kind shows a flat field of the picture's background in all three
// planes, never what the working frame or the output buffer held before (an earlier camera
// frame, or the picture's own bytes at another layout). The background is luma 135 with
// neutral chroma 129 (held by PictureHasTheDesignedLook).
TEST_F(ShellFrameTest, PrivacyWithoutItsRescaleIsTheFlatBackground) {
  struct Case {
    int fw, fh;  // the stream's frame
    int ow, oh;
  };
  const Case cases[] = {{640, 480, 320, 240}, {640, 480, 176, 144}, {1280, 720, 1280, 720}};
  constexpr uint8_t kLuma = 135;
  constexpr uint8_t kChroma = 129;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ow) + "x" + std::to_string(c.oh));
    SetGeometry(c.fw, c.fh, 0, 0, c.fw, c.fh, c.ow, c.oh);
    CShell_SetFlip(shell_, 0);
    camera_.assign(static_cast<size_t>(c.fw) * c.fh * 2, 0);
    out_.assign(static_cast<size_t>(c.ow) * c.oh * 3, 0);
    FillCamera(11);
    Bind(camera_, out_);
    const size_t luma = static_cast<size_t>(c.ow) * c.oh;
    // With its rescale the picture shows its icon: not a flat field.
    CShell_ProcessFrame(shell_, SHELL_INPUT_YUY2, SHELL_OUTPUT_I420, TRUE);
    ASSERT_FALSE(std::all_of(out_.begin(), out_.begin() + luma, [](uint8_t b) { return b == kLuma; }));

    harness::nt::FailAllocationsWhere([](POOL_TYPE, ULONG tag, size_t) { return tag == LUMACAP_TAG_CRT; });
    for (int kind : {SHELL_OUTPUT_I420, SHELL_OUTPUT_RGB24, SHELL_OUTPUT_YUY2}) {
      SCOPED_TRACE(kind == SHELL_OUTPUT_I420 ? "I420" : kind == SHELL_OUTPUT_RGB24 ? "RGB24" : "YUY2");
      // An earlier camera frame, in the working frame and in the buffer.
      FillI420(Work(), c.fw, c.fh, 12);
      for (size_t i = 0; i < out_.size(); ++i) out_[i] = camera_[i % camera_.size()];
      CShell_ProcessFrame(shell_, SHELL_INPUT_YUY2, kind, TRUE);
      if (kind == SHELL_OUTPUT_YUY2) {
        const uint8_t pair[4] = {kLuma, kChroma, kLuma, kChroma};
        for (size_t i = 0; i < luma * 2; ++i) ASSERT_EQ(out_[i], pair[i % 4]) << "at " << i;
        continue;
      }
      if (kind == SHELL_OUTPUT_I420) {
        for (size_t i = 0; i < luma * 3 / 2; ++i) {
          const char* plane = i < luma ? "Y" : i < luma * 5 / 4 ? "U" : "V";
          ASSERT_EQ(out_[i], i < luma ? kLuma : kChroma) << plane << " at " << i;
        }
        continue;
      }
      for (size_t p = 0; p < luma; ++p) {
        const uint8_t* bgr = &out_[p * 3];
        ASSERT_TRUE(std::equal(bgr, bgr + 3, out_.begin())) << "pixel " << p;
      }
      // The background's colour by the JFIF conversion.
      const double cb = kChroma - 128.0, cr = kChroma - 128.0;
      EXPECT_NEAR(out_[0], kLuma + 1.772 * cb, 1.0);
      EXPECT_NEAR(out_[1], kLuma - 0.344136 * cb - 0.714136 * cr, 1.0);
      EXPECT_NEAR(out_[2], kLuma + 1.402 * cr, 1.0);
    }
    harness::nt::ClearPoolFaults();
  }
}

TEST_F(ShellFrameTest, UnknownInputTypeConvertsThePreviousWorkingFrame) {
  SetGeometry(64, 48, 0, 0, 64, 48, 64, 48);
  FillI420(Work(), 64, 48, 6);
  std::vector<uint8_t> before(Work(), Work() + 64 * 48 * 3 / 2);
  FillCamera(7);
  Bind(camera_, out_);
  for (int type : {1, 4}) {
    CShell_ProcessFrame(shell_, type, SHELL_OUTPUT_I420, FALSE);
    EXPECT_EQ(std::vector<uint8_t>(out_.begin(), out_.begin() + before.size()), before) << type;
  }
  CShell_ProcessFrame(shell_, SHELL_INPUT_YUY2, 7, FALSE);  // unknown kind writes nothing
  EXPECT_EQ(std::vector<uint8_t>(out_.begin(), out_.begin() + before.size()), before);
}

TEST_F(ShellFrameTest, SmallCalls) {
  uint8_t soi[] = {0xFF, 0xD8, 0xFF};
  uint8_t eoi[] = {0xFF, 0xD9, 0xFF};
  EXPECT_TRUE(CShell_IsJpegFrame(soi));
  EXPECT_FALSE(CShell_IsJpegFrame(eoi));
  EXPECT_FALSE(CShell_IsJpegFrame(nullptr));
  EXPECT_EQ(CShell_SetFlip(shell_, 1), 1);
  EXPECT_EQ(shell_->bFlip, 1);
  EXPECT_EQ(CShell_GetCropContext(shell_), shell_->pCropContext);
}

}  // namespace
