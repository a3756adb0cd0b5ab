// A frame the read path processes comes out at the pin's own size with the camera's picture,
// at every format and size the capture pin offers: also the sizes wider than the working frame
// the zoom crops from, whose geometry the crop and scale contexts cannot hold. Each delivered
// picture is held against the camera's own pattern frame of the number its top band shows, so
// a picture of an earlier stream's size, a rescaled or shifted picture fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "camera/image.h"
#include "capture_pin_support.h"

namespace {

constexpr ULONG kYuy2 = 0x32595559;
constexpr ULONG kMjpg = 0x47504A4D;
constexpr ULONG kRgb24 = 0;  // BI_RGB
// Luma PSNR of a delivered picture against the camera's pattern frame: the pattern's hard bar
// edges through the camera's JPEG, the driver's decode and encode and its colour conversions
// stay well above it; a scaled or misplaced picture of the pattern scores far below.
constexpr double kMinPsnr = 30.0;

using Luma = std::vector<uint8_t>;

// The luma of a picture as the driver hands it out (RGB24 bottom-up BGR, MJPEG a JPEG); empty
// when the data is not a whole picture of w x h.
Luma LumaOf(ULONG fourcc, const std::vector<uint8_t>& data, int w, int h) {
  const size_t pixels = static_cast<size_t>(w) * h;
  Luma luma(pixels);
  switch (fourcc) {
    case kYuy2:
      if (data.size() < pixels * 2) return {};
      for (size_t i = 0; i < pixels; ++i) luma[i] = data[2 * i];
      return luma;
    case FOURCC_I420:
      if (data.size() < pixels * 3 / 2) return {};
      std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(pixels), luma.begin());
      return luma;
    case kRgb24:
      if (data.size() < pixels * 3) return {};
      for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
          const uint8_t* bgr = data.data() + (static_cast<size_t>(h - 1 - r) * w + c) * 3;
          luma[static_cast<size_t>(r) * w + c] =
              static_cast<uint8_t>(std::lround(0.114 * bgr[0] + 0.587 * bgr[1] + 0.299 * bgr[2]));
        }
      }
      return luma;
    case kMjpg: {
      std::optional<camera::DecodedImage> image = camera::DecodeJpeg(data.data(), data.size());
      if (!image || image->width != w || image->height != h) return {};
      for (size_t i = 0; i < pixels; ++i) luma[i] = image->yuy2[2 * i];
      return luma;
    }
    default:
      return {};
  }
}

// Luma PSNR of the picture against the pattern frame whose number its band shows; 0 when the
// picture is not w x h or shows no frame number.
double PatternPsnr(const Luma& luma, int w, int h) {
  if (luma.empty()) return 0.0;
  std::vector<uint8_t> yuy2(luma.size() * 2, 128);
  for (size_t i = 0; i < luma.size(); ++i) yuy2[2 * i] = luma[i];
  const std::optional<uint32_t> number = camera::ReadFrameNumber(yuy2.data(), w, h);
  if (!number) return 0.0;
  const camera::Bytes pattern = camera::PatternFrame(w, h, *number);
  double se = 0;
  for (size_t i = 0; i < luma.size(); ++i) {
    const double d = double(luma[i]) - pattern[2 * i];
    se += d * d;
  }
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * luma.size() / se);
}

const char* Name(ULONG fourcc) {
  switch (fourcc) {
    case kYuy2: return "YUY2";
    case kMjpg: return "MJPEG";
    case kRgb24: return "RGB24";
    case FOURCC_I420: return "I420";
    default: return "?";
  }
}

// The built-in camera streams MJPEG up to 1920 x 1080; this one streams both formats at the
// three table sizes wider than the working frame, beside a small one.
const char kLargeFrames[] = R"({"descriptors": {"video": {"formats": [
  {"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [333333]},
                              {"width": 1600, "height": 1200, "intervals": [2000000]},
                              {"width": 1920, "height": 1080, "intervals": [2000000]},
                              {"width": 2048, "height": 1536, "intervals": [2000000]}]},
  {"type": "mjpeg", "frames": [{"width": 640, "height": 480, "intervals": [333333]},
                               {"width": 1600, "height": 1200, "intervals": [2000000]},
                               {"width": 1920, "height": 1080, "intervals": [2000000]},
                               {"width": 2048, "height": 1536, "intervals": [2000000]}]}]}}})";

struct CameraCase {
  const char* name;
  const char* profile;  // nullptr: the built-in camera
};

struct Format {
  ULONG fourcc;
  LONG width;
  LONG height;
  bool operator==(const Format&) const = default;
};

class ProcessedSizes : public CapturePinTest {
 protected:
  // Every FourCC and size the capture pin offers, once each.
  std::vector<Format> Offered() {
    std::vector<Format> formats;
    const KSPIN_DESCRIPTOR& pin = DevExt(*device)->m_Pins[0].PinDescriptor;
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
      const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pin.DataRanges[i]);
      const KS_BITMAPINFOHEADER& bitmap = range->VideoInfoHeader.bmiHeader;
      const Format f{bitmap.biCompression, bitmap.biWidth, bitmap.biHeight};
      if (std::find(formats.begin(), formats.end(), f) == formats.end()) formats.push_back(f);
    }
    return formats;
  }

  // The last of a few frames captured in that format, and whether the read path processed
  // them; empty when none came.
  std::vector<uint8_t> Capture(const Format& f, bool* processed) {
    ULONG size = 0;
    harness::ks::PinHandle pin = OpenVideoPin(f.fourcc, f.width, f.height, &size);
    if (!pin) return {};
    EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) harness::ks::QueueBuffer(pin, size);
    std::vector<uint8_t> last;
    harness::ks::Frame frame;
    for (int i = 0; i < 2 && harness::ks::WaitFrame(pin, 10000000, &frame) == STATUS_SUCCESS; ++i) {
      last = std::move(frame.data);
      harness::ks::QueueBuffer(pin, size);
    }
    *processed = camera->IsProcessingNeeded();
    EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    ClosePin(pin);
    return last;
  }
};

// With the mirror setting on every frame is processed; each offered format and size from 640
// pixels wide up, taken in the pin's order (so a large size follows a smaller one whose
// geometry the contexts hold), delivers the camera's picture at its own size. (Below 640 the
// driver scales a 640 x 480 camera frame, whose pattern is not the smaller size's own.)
TEST_F(ProcessedSizes, EveryOfferedSizeComesOutAtItsOwnSizeWithTheCamerasPicture) {
  const CameraCase cameras[] = {{"built-in camera", nullptr}, {"camera with frames up to 2048 x 1536", kLargeFrames}};
  for (const CameraCase& c : cameras) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start(c.profile ? camera::ParseProfile(c.profile) : camera::DefaultProfile()));
    PDEVICE_EXTENSION pDevExt = DevExt(*device);
    pDevExt->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;
    pDevExt->Mirror.CurrentValue = 1;
    OpenFilter();
    bool large = false;
    for (const Format& f : Offered()) {
      if (f.width < 640) continue;
      SCOPED_TRACE(testing::Message() << Name(f.fourcc) << " " << f.width << "x" << f.height);
      large |= f.width > 1296;
      bool processed = false;
      const std::vector<uint8_t> picture = Capture(f, &processed);
      ASSERT_FALSE(picture.empty());
      EXPECT_TRUE(processed);
      EXPECT_GE(PatternPsnr(LumaOf(f.fourcc, picture, f.width, f.height), f.width, f.height), kMinPsnr);
    }
    EXPECT_TRUE(large) << "no size wider than the working frame offered";
    CloseAll();
  }
}

}  // namespace
