// The plug-in in the pipeline: a photo in, the same photo out with a thumbnail whose
// pixels match a straight downscale of the photo.
#include <cmath>

#include "plugin_fixture.h"

namespace {

using mft0test::Ref;

struct Rgb {
  double r, g, b;
};

// The test picture's colour at a point, bilinear between its pixels.
Rgb PictureAt(const std::vector<BYTE>& bgr, UINT32 w, UINT32 h, double x, double y) {
  x = std::clamp(x, 0.0, w - 1.0);
  y = std::clamp(y, 0.0, h - 1.0);
  auto at = [&](UINT32 px, UINT32 py, int c) { return double(bgr[(size_t(py) * w + px) * 3 + c]); };
  UINT32 x0 = UINT32(x), y0 = UINT32(y), x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  double fx = x - x0, fy = y - y0;
  double c[3];
  for (int i = 0; i < 3; ++i) {
    c[i] = (at(x0, y0, i) * (1 - fx) + at(x1, y0, i) * fx) * (1 - fy) + (at(x0, y1, i) * (1 - fx) + at(x1, y1, i) * fx) * fy;
  }
  return Rgb{c[2], c[1], c[0]};
}

// A JPEG photo's YCbCr is full range; the thumbnail maker reads it as video range.
Rgb AsJpegThumbnailSeesIt(Rgb c) {
  double y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
  double cb = 128 - 0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b;
  double cr = 128 + 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b;
  auto clamp = [](double v) { return std::clamp(v, 0.0, 255.0); };
  return Rgb{clamp(1.164 * (y - 16) + 1.596 * (cr - 128)),
             clamp(1.164 * (y - 16) - 0.813 * (cr - 128) - 0.392 * (cb - 128)),
             clamp(1.164 * (y - 16) + 2.017 * (cb - 128))};
}

struct Difference {
  double mean = 0, max = 0;
};

Difference Compare(const mftpipeline::Thumbnail& t, UINT32 w, UINT32 h, bool jpeg) {
  std::vector<BYTE> bgr = mftpipeline::TestPictureBgr(w, h);
  Difference d;
  for (UINT32 y = 0; y < t.height; ++y) {
    for (UINT32 x = 0; x < t.width; ++x) {
      Rgb want = PictureAt(bgr, w, h, (x + 0.5) * w / t.width - 0.5, (y + 0.5) * h / t.height - 0.5);
      if (jpeg) want = AsJpegThumbnailSeesIt(want);
      const BYTE* p = &t.argb[(size_t(y) * t.width + x) * 4];
      EXPECT_EQ(255, p[3]);
      for (double e : {std::abs(p[0] - want.b), std::abs(p[1] - want.g), std::abs(p[2] - want.r)}) {
        d.mean += e;
        d.max = std::max(d.max, e);
      }
    }
  }
  d.mean /= 3.0 * t.width * t.height;
  return d;
}

class Pipeline : public mft0test::PluginTest {
 protected:
  IMFSample* Run(REFGUID subtype, UINT32 w, UINT32 h, ULONG ratio, const std::vector<BYTE>& photo) {
    MakeDevice({MFVideoFormat_YUY2, subtype}, w, h);
    device_->SetThumbnailRatio(ratio);
    EXPECT_EQ(S_OK, pipeline_.Create());
    EXPECT_EQ(S_OK, pipeline_.Connect(device_.get(), PINNAME_IMAGE));
    EXPECT_EQ(S_OK, pipeline_.Negotiate(subtype));
    EXPECT_EQ(S_OK, pipeline_.Start());
    Ref<IMFSample> in(mftpipeline::MakeSample(photo, 0, 0));
    IMFSample* out = nullptr;
    EXPECT_EQ(S_OK, pipeline_.TakePhoto(in.get(), &out));
    return out;
  }
};

// Tolerance of the YUY2 path: colour conversion both ways and 8-bit rounding, with
// bilinear sampling on a smooth picture: at most 4 levels, 1.5 on average.
TEST_F(Pipeline, Yuy2ThumbnailMatchesAStraightDownscale) {
  const UINT32 w = 1280, h = 960;
  std::vector<BYTE> photo = mftpipeline::TestPictureYuy2(w, h);
  Ref<IMFSample> out(Run(MFVideoFormat_YUY2, w, h, 8, photo));
  ASSERT_NE(nullptr, out.get());
  EXPECT_EQ(photo, mftpipeline::SampleBytes(out.get()));
  mftpipeline::Thumbnail thumb;
  ASSERT_TRUE(mftpipeline::ReadThumbnail(out.get(), &thumb));
  EXPECT_EQ(160u, thumb.width);
  EXPECT_EQ(120u, thumb.height);
  Difference d = Compare(thumb, w, h, false);
  EXPECT_LE(d.max, 4.0);
  EXPECT_LE(d.mean, 1.5);
}

// Tolerance of the JPEG path: quality-90 compression on top: at most 10 levels, 2 on
// average, against the downscale as the thumbnail maker reads JPEG colour.
TEST_F(Pipeline, JpegPhotoPassesUnchangedAndItsThumbnailIsDecodedAsMjpg) {
  const UINT32 w = 1280, h = 960;
  std::vector<BYTE> photo = mftpipeline::TestPictureJpeg(w, h, 90);
  for (const GUID* subtype : {&MFImageFormat_JPEG, &MFVideoFormat_MJPG}) {
    Ref<IMFSample> out(Run(*subtype, w, h, 4, photo));
    ASSERT_NE(nullptr, out.get());
    EXPECT_EQ(photo, mftpipeline::SampleBytes(out.get()));
    mftpipeline::Thumbnail thumb;
    ASSERT_TRUE(mftpipeline::ReadThumbnail(out.get(), &thumb));
    EXPECT_EQ(320u, thumb.width);
    EXPECT_EQ(240u, thumb.height);
    Difference d = Compare(thumb, w, h, true);
    EXPECT_LE(d.max, 10.0);
    EXPECT_LE(d.mean, 2.0);
    pipeline_.Stop();
  }
}

// A camera may declare a photo no pixel wide: the photo still passes, and its thumbnail, if
// the plug-in attaches one, reads back as an empty picture.
TEST_F(Pipeline, APhotoOfNoWidthPassesAndItsThumbnailReadsBackEmpty) {
  const std::vector<BYTE> photo = mftpipeline::TestPictureJpeg(64, 48, 90);
  Ref<IMFSample> out(Run(MFVideoFormat_MJPG, 0, 2043, 37, photo));
  ASSERT_NE(nullptr, out.get());
  EXPECT_EQ(photo, mftpipeline::SampleBytes(out.get()));
  mftpipeline::Thumbnail thumb;
  if (mftpipeline::ReadThumbnail(out.get(), &thumb)) {
    EXPECT_EQ(0u, thumb.width);
    EXPECT_TRUE(thumb.argb.empty());
  }
}

TEST_F(Pipeline, OddThumbnailWidthEndToEnd) {
  const UINT32 w = 1288, h = 966;  // ratio 8: 161 x 120
  std::vector<BYTE> photo = mftpipeline::TestPictureYuy2(w, h);
  Ref<IMFSample> out(Run(MFVideoFormat_YUY2, w, h, 8, photo));
  ASSERT_NE(nullptr, out.get());
  mftpipeline::Thumbnail thumb;
  ASSERT_TRUE(mftpipeline::ReadThumbnail(out.get(), &thumb));
  EXPECT_EQ(161u, thumb.width);
  EXPECT_EQ(120u, thumb.height);
  Difference d = Compare(thumb, w, h, false);
  EXPECT_LE(d.max, 6.0);
  EXPECT_LE(d.mean, 1.5);
  EXPECT_EQ((std::vector<MediaEventType>{METransformNeedInput, METransformNeedInput, METransformHaveOutput}),
            pipeline_.Events());
}

// 4096 x 4608 YUY2 is 37,748,736 bytes, exactly the work buffer: the photo gets its
// thumbnail, made from all of it. One byte more and the photo passes without one.
TEST_F(Pipeline, APhotoExactlyFillingTheWorkBufferGetsItsThumbnail) {
  const UINT32 w = 4096, h = 4608;
  std::vector<BYTE> photo = mftpipeline::TestPictureYuy2(w, h);
  ASSERT_EQ(photo.size(), 0x2400000u);
  {
    Ref<IMFSample> out(Run(MFVideoFormat_YUY2, w, h, 8, photo));
    ASSERT_NE(nullptr, out.get());
    EXPECT_EQ(photo, mftpipeline::SampleBytes(out.get()));
    mftpipeline::Thumbnail thumb;
    ASSERT_TRUE(mftpipeline::ReadThumbnail(out.get(), &thumb));
    EXPECT_EQ(512u, thumb.width);
    EXPECT_EQ(576u, thumb.height);
    Difference d = Compare(thumb, w, h, false);
    EXPECT_LE(d.max, 4.0);
    EXPECT_LE(d.mean, 1.5);
    pipeline_.Stop();
  }
  photo.push_back(0x80);
  Ref<IMFSample> out(Run(MFVideoFormat_YUY2, w, h, 8, photo));
  ASSERT_NE(nullptr, out.get());
  EXPECT_EQ(photo, mftpipeline::SampleBytes(out.get()));
  mftpipeline::Thumbnail thumb;
  EXPECT_FALSE(mftpipeline::ReadThumbnail(out.get(), &thumb));
}

TEST_F(Pipeline, ThumbnailSizeRuleOnLargePhotos) {
  const struct {
    UINT32 w, h;
    ULONG ratio;
    UINT32 tw, th;
  } cases[] = {{4000, 3000, 8, 500, 376}, {3000, 4000, 8, 376, 500}, {4000, 3000, 40, 160, 120}};
  for (const auto& c : cases) {
    std::vector<BYTE> photo(size_t(c.w) * c.h * 2, 0x80);
    Ref<IMFSample> out(Run(MFVideoFormat_YUY2, c.w, c.h, c.ratio, photo));
    ASSERT_NE(nullptr, out.get());
    mftpipeline::Thumbnail thumb;
    ASSERT_TRUE(mftpipeline::ReadThumbnail(out.get(), &thumb));
    EXPECT_EQ(c.tw, thumb.width);
    EXPECT_EQ(c.th, thumb.height);
    EXPECT_EQ(c.tw * c.th * 4, thumb.sampleSize);
    pipeline_.Stop();
  }
}

}  // namespace
