// Image conversion: the converter table, the resize pipeline and its converters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "amvideo.h"
#include "image_convert.h"
#include "ipp.h"
#include "mfapi.h"
#include "photo_files.h"

namespace {

using qel::ResizeImage;

class ImageConvert : public ::testing::Test {
 protected:
  void SetUp() override { qel::InitConvertTable(); }
  // 4 << 20 gives a 4 MiB scratch buffer passed as ResizeImage's work area.
  std::vector<BYTE> work_ = std::vector<BYTE>(4 << 20);
};

// Every non-null entry in every row is counted, so any extra converter fails the test.
TEST_F(ImageConvert, TableHoldsExactlyTheSixConverters) {
  int filled = 0;
  for (auto& row : qel::g_ConvertTable)
    for (auto* f : row) filled += f != nullptr;
  EXPECT_EQ(6, filled);
  // Rows and columns are indexed by format code minus 0x100; the next line expects the YUY2 source
  // converters in row 0.
  EXPECT_EQ(qel::ConvertMJPGToYUY2, qel::g_ConvertTable[qel::FMT_MJPG - 0x100][qel::FMT_YUY2 - 0x100]);
  EXPECT_EQ(qel::ConvertYUY2ToARGB32, qel::g_ConvertTable[0][qel::FMT_ARGB32 - 0x100]);
  EXPECT_EQ(qel::FMT_RGB24, qel::GetFormatCode(MEDIASUBTYPE_RGB24));
  EXPECT_EQ(qel::FMT_NV12, qel::GetFormatCode(MFVideoFormat_NV12));
  EXPECT_EQ(qel::FMT_UNKNOWN, qel::GetFormatCode(MFImageFormat_JPEG));
}

// 20x10 YUY2 at a stride of 40 is 400 bytes; with equal size and format both the destination and
// the work buffer receive a copy, and length becomes 400.
TEST_F(ImageConvert, Yuy2AtEqualSizeIsCopiedIntoBothBuffers) {
  std::vector<BYTE> photo = mftpipeline::TestPictureYuy2(20, 10), dst(400, 0);
  DWORD length = static_cast<DWORD>(photo.size());
  ASSERT_TRUE(ResizeImage(photo.data(), 20, 10, 40, MFVideoFormat_YUY2, dst.data(), 20, 10, 40, MFVideoFormat_YUY2,
                          work_.data(), &length));
  EXPECT_EQ(400u, length);
  EXPECT_EQ(photo, dst);
  EXPECT_TRUE(std::equal(photo.begin(), photo.end(), work_.begin()));
}

// The 10x10 resize writes the destination before the missing YUY2-to-I420 converter is found, and
// length is already the resized size, 10*10*2 = 200.
TEST_F(ImageConvert, DestinationWithoutConverterFailsAfterTheResize) {
  std::vector<BYTE> photo = mftpipeline::TestPictureYuy2(20, 10), dst(200, 0);
  DWORD length = static_cast<DWORD>(photo.size());
  EXPECT_FALSE(ResizeImage(photo.data(), 20, 10, 40, MFVideoFormat_YUY2, dst.data(), 10, 10, 0, MFVideoFormat_I420,
                           work_.data(), &length));
  EXPECT_NE(std::vector<BYTE>(200, 0), dst) << "the resize had written the destination";
  EXPECT_EQ(200u, length);
  EXPECT_FALSE(ResizeImage(photo.data(), 20, 10, 40, MFImageFormat_JPEG, dst.data(), 10, 10, 0, MFVideoFormat_YUY2,
                           work_.data(), &length))
      << "unknown source";
  EXPECT_FALSE(ResizeImage(photo.data(), 20, 10, 40, MFVideoFormat_NV12, dst.data(), 10, 10, 0, MFVideoFormat_YUY2,
                           work_.data(), &length))
      << "no converter to YUY2";
}

// Colour decodes at 2 bytes a pixel: 32x32 needs 2048 bytes against a 32x32 frame's 2048, and
// 40x32 needs more. Grey decodes at 3: 32x32 needs 3072 and fails, 24x24 needs 1728 and fits.
TEST_F(ImageConvert, JpegDecodeChecksTheDecodedSizeAgainstTheFrame) {
  std::vector<BYTE> dst(64 * 64 * 4);
  struct Case {
    UINT32 jw, jh;
    bool grey;
    UINT32 w, h;
    bool ok;
  };
  const Case cases[] = {
      {32, 32, false, 32, 32, true},   // 2 bytes a pixel fit
      {40, 32, false, 32, 32, false},  // more pixels than the frame
      {32, 32, true, 32, 32, false},   // grey decodes to 3 bytes a pixel
      {24, 24, true, 32, 32, true},    // grey within two thirds of the area
  };
  for (const auto& c : cases) {
    std::vector<BYTE> jpeg = mftpipeline::TestPictureJpeg(c.jw, c.jh, 90, c.grey);
    DWORD length = static_cast<DWORD>(jpeg.size());
    EXPECT_EQ(c.ok, ResizeImage(jpeg.data(), c.w, c.h, 0, MFVideoFormat_MJPG, dst.data(), 16, 16, 64,
                                MEDIASUBTYPE_ARGB32, work_.data(), &length) == TRUE)
        << c.jw << "x" << c.jh << (c.grey ? " grey" : "");
  }
}

// Row 0 is black (Y 16), row 1 white (Y 235); RGB24 rows take 12 bytes, so length is 24.
TEST_F(ImageConvert, Rgb24IsStoredBottomUpAndReadBack) {
  const UINT32 w = 4, h = 2;
  std::vector<BYTE> yuy2 = {16, 128, 16, 128, 16, 128, 16, 128, 235, 128, 235, 128, 235, 128, 235, 128};
  std::vector<BYTE> rgb(h * 12);
  DWORD length = 0;
  ASSERT_TRUE(qel::ConvertYUY2ToRGB24(yuy2.data(), w, h, 8, 12, 16, rgb.data(), &length));
  EXPECT_EQ(24u, length);
  EXPECT_EQ(255, rgb[0]) << "first stored row is the bottom (white) row";
  EXPECT_EQ(0, rgb[12]);
  std::vector<BYTE> back(16);
  ASSERT_TRUE(qel::ConvertRGB24ToYUY2(rgb.data(), w, h, 12, 8, 24, back.data(), &length));
  EXPECT_NEAR(back[0], 235, 1) << "top-down read of the stored rows";
}

TEST_F(ImageConvert, Yuy2EncodesToMjpgAndDecodesBack) {
  const UINT32 w = 64, h = 32;
  std::vector<BYTE> yuy2 = mftpipeline::TestPictureYuy2(w, h), jpeg(w * h * 2), back(w * h * 2);
  DWORD length = 0;
  // Capacity w*h*2 is 4096 bytes.
  ASSERT_TRUE(qel::ConvertYUY2ToMJPG(yuy2.data(), w, h, 0, 0, w * h * 2, jpeg.data(), &length));
  ASSERT_GT(length, 0u);
  // Two bytes short of w*h*2 is refused and reports 0 written.
  EXPECT_FALSE(qel::ConvertYUY2ToMJPG(yuy2.data(), w, h, 0, 0, w * h * 2 - 2, jpeg.data(), &length));
  EXPECT_EQ(0u, length);
  // Encoded again because the failed call zeroed length.
  ASSERT_TRUE(qel::ConvertYUY2ToMJPG(yuy2.data(), w, h, 0, 0, w * h * 2, jpeg.data(), &length));
  DWORD decoded = 0;
  ASSERT_TRUE(qel::ConvertMJPGToYUY2(jpeg.data(), w, h, 0, 0, length, back.data(), &decoded));
  EXPECT_EQ(w * h * 2, decoded);
  double error = 0;
  for (size_t i = 0; i < back.size(); ++i) error += std::abs(back[i] - yuy2[i]);
  EXPECT_LT(error / back.size(), 3.0);
}

}  // namespace
