// The JPEG library interface over libjpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "ijl.h"
#include "photo_files.h"

namespace {

// ijlInit in the constructor and ijlFree in the destructor pair up even when an assertion returns
// early. Source only points at the vector, which must outlive every read.
struct Props : JPEG_PROPERTIES {
  Props() { EXPECT_EQ(IJL_OK, ijlInit(this)); }
  ~Props() { ijlFree(this); }
  void Source(std::vector<BYTE>& jpeg) {
    JPGBytes = jpeg.data();
    JPGSizeBytes = static_cast<DWORD>(jpeg.size());
  }
};

// READPARAMS fills the header fields without decoding pixels.
TEST(Ijl, ReadsStreamParameters) {
  std::vector<BYTE> colour = mftpipeline::TestPictureJpeg(64, 48, 90), grey = mftpipeline::TestPictureJpeg(30, 20, 90, true);
  Props p;
  p.Source(colour);
  ASSERT_EQ(IJL_OK, ijlRead(&p, IJL_JBUFF_READPARAMS));
  EXPECT_EQ(64u, p.JPGWidth);
  EXPECT_EQ(48u, p.JPGHeight);
  EXPECT_EQ(3u, p.JPGChannels);
  EXPECT_EQ(IJL_YCBCR, p.JPGColor);
  EXPECT_EQ(IJL_422, p.JPGSubsampling);
  Props g;
  g.Source(grey);
  ASSERT_EQ(IJL_OK, ijlRead(&g, IJL_JBUFF_READPARAMS));
  EXPECT_EQ(1u, g.JPGChannels);
  EXPECT_EQ(IJL_G, g.JPGColor);
}

TEST(Ijl, DecodesToYuy2AndRgbAtTheStreamSize) {
  std::vector<BYTE> jpeg = mftpipeline::TestPictureJpeg(33, 8, 95);
  Props p;
  p.Source(jpeg);
  ASSERT_EQ(IJL_OK, ijlRead(&p, IJL_JBUFF_READPARAMS));
  // 33 pixels give 66 bytes a row, 528 in all, and one extra byte preset to 0xEE catches a write
  // past the end.
  std::vector<BYTE> yuy2(33 * 8 * 2 + 1, 0xEE), bgr(33 * 8 * 3);
  p.DIBColor = IJL_YCBCR;
  p.DIBSubsampling = IJL_422;
  p.DIBChannels = 2;
  p.DIBWidth = 33;
  p.DIBHeight = 8;
  p.DIBBytes = yuy2.data();
  ASSERT_EQ(IJL_OK, ijlRead(&p, IJL_JBUFF_READWHOLEIMAGE));
  EXPECT_EQ(0xEE, yuy2.back()) << "odd width wrote past 2 bytes a pixel";
  p.DIBColor = IJL_BGR;
  p.DIBChannels = 3;
  p.DIBBytes = bgr.data();
  ASSERT_EQ(IJL_OK, ijlRead(&p, IJL_JBUFF_READWHOLEIMAGE));
  std::vector<BYTE> original = mftpipeline::TestPictureBgr(33, 8);
  double error = 0;
  for (size_t i = 0; i < bgr.size(); ++i) error += std::abs(bgr[i] - original[i]);
  // A mean error under 3 per byte allows for the loss of JPEG at quality 95.
  EXPECT_LT(error / bgr.size(), 3.0);
  // A DIB of another size than the stream is refused.
  p.DIBWidth = 32;
  EXPECT_EQ(IJL_INVALID_JPEG_PROPERTIES, ijlRead(&p, IJL_JBUFF_READWHOLEIMAGE));
}

TEST(Ijl, ErrorsComeBackAsCodesNotExits) {
  std::vector<BYTE> junk = {1, 2, 3, 4, 5, 6};
  Props p;
  p.Source(junk);
  EXPECT_EQ(IJL_ERR_NOT_JPEG, ijlRead(&p, IJL_JBUFF_READPARAMS));
  std::vector<BYTE> jpeg = mftpipeline::TestPictureJpeg(16, 16, 90);
  jpeg.resize(40);  // cut inside the header
  p.Source(jpeg);
  // Any negative status is accepted for a truncated header.
  EXPECT_LT(ijlRead(&p, IJL_JBUFF_READPARAMS), 0);
  // A null source is refused as bad properties, not read.
  p.JPGBytes = nullptr;
  EXPECT_EQ(IJL_INVALID_JPEG_PROPERTIES, ijlRead(&p, IJL_JBUFF_READPARAMS));
}

TEST(Ijl, WritesYuy2AsJpegWithinItsCapacity) {
  const UINT32 w = 48, h = 16;
  std::vector<BYTE> yuy2 = mftpipeline::TestPictureYuy2(w, h), out(w * h * 2);
  Props p;
  p.DIBBytes = yuy2.data();
  p.DIBWidth = w;
  p.DIBHeight = h;
  p.DIBColor = IJL_YCBCR;
  p.DIBSubsampling = IJL_422;
  p.JPGBytes = out.data();
  // Capacity is w*h*2, 1536 bytes; on success JPGSizeBytes is rewritten to the bytes actually
  // written.
  p.JPGSizeBytes = static_cast<DWORD>(out.size());
  p.JPGSubsampling = IJL_422;
  ASSERT_EQ(IJL_OK, ijlWrite(&p, IJL_JBUFF_WRITEWHOLEIMAGE));
  ASSERT_GT(p.JPGSizeBytes, 100u);
  out.resize(p.JPGSizeBytes);
  UINT32 jw = 0, jh = 0;
  ASSERT_TRUE(mftpipeline::JpegSize(out, &jw, &jh));
  EXPECT_EQ(w, jw);
  EXPECT_EQ(h, jh);
  // Too small a destination fails and reports nothing written.
  std::vector<BYTE> tiny(64);
  p.JPGBytes = tiny.data();
  p.JPGSizeBytes = 64;
  EXPECT_EQ(IJL_BUFFER_TOO_SMALL, ijlWrite(&p, IJL_JBUFF_WRITEWHOLEIMAGE));
  EXPECT_EQ(0u, p.JPGSizeBytes);
}

}  // namespace
