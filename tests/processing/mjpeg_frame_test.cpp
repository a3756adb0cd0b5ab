// MJPEG in, MJPEG out through the processing object: decode, geometry, privacy picture,
// encode at the output size, and the failures of each half.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "jpeg_codec.h"
#include "jpeg_test_util.h"
#include "shell_fixture.h"

namespace {

using jpegtest::Bytes;

class MjpegFrameTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    input_.assign(JPEG_SLOT_BUFFER_SIZE, 0);  // a frame slot's buffer
  }

  // Camera frames of w x h (4:2:2), output of ow x oh.
  void Configure(int w, int h, int ow, int oh) {
    SetGeometry(w, h, 0, 0, w, h, ow, oh);
    output_.assign(size_t(ow) * oh * 2 + kGuard, 0xA5);
    g_JpegOutputCapacity = static_cast<ULONG>(ow * oh * 2);
  }

  void Process(const Bytes& frame, BOOL privacy = FALSE) {
    std::copy(frame.begin(), frame.end(), input_.begin());
    g_JpegSize = static_cast<int>(frame.size());
    Bind(input_, output_);
    CShell_ProcessMjpegFrame(shell_, privacy);
  }

  Bytes OutputJpeg() const { return Bytes(output_.begin(), output_.begin() + g_JpegSize); }

  bool GuardIntact(size_t from) const {
    for (size_t i = from; i < output_.size(); ++i)
      if (output_[i] != 0xA5) return false;
    return true;
  }

  static constexpr size_t kGuard = 64;
  Bytes input_;
  Bytes output_;
};

TEST_F(MjpegFrameTest, FrameAtTheOutputSizeIsDecodedAndEncodedAgain) {
  jpegtest::Planes camera = jpegtest::TestPlanes(320, 240, TJSAMP_422, 4);
  Bytes frame = jpegtest::CompressPlanes(camera, 90);
  Configure(320, 240, 320, 240);
  Process(frame);
  EXPECT_FALSE(harness::nt::HasDebugLine("JPEG decode failed!!"));
  EXPECT_FALSE(harness::nt::HasDebugLine("JPEG Encode failed!"));
  EXPECT_EQ(g_JpegWidth, 320);
  EXPECT_EQ(g_JpegHeight, 240);
  ASSERT_GT(g_JpegSize, 0);
  ASSERT_LE(g_JpegSize, 320 * 240 * 2);
  EXPECT_TRUE(GuardIntact(size_t(320) * 240 * 2));
  jpegtest::Planes out = jpegtest::DecodePlanes(OutputJpeg());
  ASSERT_EQ(out.width, 320);
  ASSERT_EQ(out.height, 240);
  EXPECT_EQ(out.subsamp, TJSAMP_422);
  EXPECT_GT(jpegtest::Psnr(out.plane[0].data(), camera.plane[0].data(), 320 * 240), 30.0);
  EXPECT_GT(jpegtest::Psnr(out.plane[1].data(), camera.plane[1].data(), 160 * 240), 28.0);
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 0u);
}

TEST_F(MjpegFrameTest, LargerFrameIsScaledToTheOutputSize) {
  jpegtest::Planes camera = jpegtest::TestPlanes(640, 480, TJSAMP_422, 1);
  Configure(640, 480, 320, 240);
  Process(jpegtest::CompressPlanes(camera, 90));
  ASSERT_FALSE(harness::nt::HasDebugLine("JPEG Encode failed!"));
  EXPECT_EQ(g_JpegWidth, 640);
  jpegtest::Planes out = jpegtest::DecodePlanes(OutputJpeg());
  ASSERT_EQ(out.width, 320);
  ASSERT_EQ(out.height, 240);
  Bytes halved(320 * 240);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      const UCHAR* p = camera.plane[0].data() + (2 * y) * 640 + 2 * x;
      halved[y * 320 + x] = static_cast<UCHAR>((p[0] + p[1] + p[640] + p[641] + 2) / 4);
    }
  EXPECT_GT(jpegtest::Psnr(out.plane[0].data(), halved.data(), halved.size()), 22.0);
}

// The camera's frame is not decoded while privacy is on: a frame that is no JPEG at all gives
// the privacy picture as well.
TEST_F(MjpegFrameTest, PrivacyReplacesTheCameraPictureAtTheOutputSize) {
  struct Case {
    const char* name;
    Bytes frame;
  };
  const Case cases[] = {
      {"camera JPEG", jpegtest::MakeJpeg(320, 240, TJSAMP_422, 6)},
      {"not a JPEG", Bytes(500, 0x33)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::nt::ClearDebugLines();
    Configure(320, 240, 320, 240);
    Process(c.frame, TRUE);
    ASSERT_FALSE(harness::nt::HasDebugLine("JPEG decode failed!!"));
    ASSERT_FALSE(harness::nt::HasDebugLine("JPEG Encode failed!"));
    jpegtest::Planes out = jpegtest::DecodePlanes(OutputJpeg());
    ASSERT_EQ(out.width, 320);
    ASSERT_EQ(out.height, 240);
    int bright = 0;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) {
        int v = out.plane[0][y * 320 + x];
        bool centre = std::abs(x - 160) < 40 && std::abs(y - 120) < 40;
        if (!centre) {
          ASSERT_NEAR(v, 135, 4) << x << "," << y;
        }
        bright += centre && v > 200;
      }
    EXPECT_GT(bright, 50) << "the icon shows";
    for (UCHAR v : out.plane[1]) ASSERT_NEAR(v, 129, 4);
  }
}

TEST_F(MjpegFrameTest, FailedDecodeLeavesOutputAndSizeAlone) {
  Configure(64, 48, 64, 48);
  struct Case {
    const char* name;
    Bytes frame;
    bool failThread;
  };
  const Case cases[] = {
      {"not a JPEG", Bytes(500, 0x33), false},
      {"grey image", jpegtest::CompressPlanes(jpegtest::TestPlanes(64, 48, TJSAMP_GRAY)), false},
      {"no decode thread", jpegtest::MakeJpeg(64, 48), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::nt::ClearDebugLines();
    output_.assign(output_.size(), 0xA5);
    if (c.failThread) harness::nt::FailNextThreadCreation();
    Process(c.frame);
    EXPECT_EQ(harness::nt::CountDebugLines("JPEG decode failed!!"), 1u);
    EXPECT_FALSE(harness::nt::HasDebugLine("JPEG Encode failed!"));
    EXPECT_EQ(g_JpegSize, static_cast<int>(c.frame.size()));
    EXPECT_TRUE(GuardIntact(0));
  }
  harness::nt::ClearDebugLines();
  Bind(input_, output_);
  shell_->pInput = nullptr;  // no camera frame at all
  CShell_ProcessMjpegFrame(shell_, FALSE);
  EXPECT_EQ(harness::nt::CountDebugLines("JPEG decode failed!!"), 1u);
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 0u);
}

// The application's buffer is smaller than the new frame: the encode fails, nothing is
// written past the buffer, and the error is cleared for the next frame.
TEST_F(MjpegFrameTest, EncodeBeyondTheApplicationBufferFails) {
  Configure(160, 120, 160, 120);
  Bytes frame = jpegtest::MakeJpeg(160, 120, TJSAMP_422, 8);
  g_JpegOutputCapacity = 500;
  Process(frame);
  EXPECT_EQ(harness::nt::CountDebugLines("JPEG Encode failed!"), 1u);
  EXPECT_EQ(shell_->JpegErr.msg_code, 0);
  EXPECT_EQ(g_JpegSize, static_cast<int>(frame.size()));
  EXPECT_TRUE(GuardIntact(500));
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 0u);
}

// The decoder reads the frame's length plus 1,024 bytes, so a frame reported as empty still
// decodes; a length far beyond the slot buffer reads no further than the buffer's end.
TEST_F(MjpegFrameTest, ReadableLengthIsTheFramePlusSlackInsideTheSlot) {
  Configure(32, 16, 32, 16);
  Bytes small = jpegtest::MakeJpeg(32, 16);
  ASSERT_LT(small.size(), 1024u);
  std::copy(small.begin(), small.end(), input_.begin());
  g_JpegSize = 0;
  Bind(input_, output_);
  CShell_ProcessMjpegFrame(shell_, FALSE);
  EXPECT_FALSE(harness::nt::HasDebugLine("JPEG decode failed!!"));
  EXPECT_EQ(g_JpegWidth, 32);

  // No end-of-image marker: the decoder looks for one up to the end of the slot buffer.
  Bytes cut(small.begin(), small.end() - 2);
  std::fill(input_.begin(), input_.end(), 0);
  std::copy(cut.begin(), cut.end(), input_.begin());
  g_JpegSize = INT_MAX;
  Bind(input_, output_);
  CShell_ProcessMjpegFrame(shell_, FALSE);
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 0u);
}

}  // namespace
