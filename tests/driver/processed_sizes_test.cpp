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
#include "picture_support.h"

namespace {

using picture::CameraCase;
using picture::Format;
using picture::Luma;
using picture::LumaOf;
using picture::Name;

// Luma PSNR of a delivered picture against the camera's pattern frame: the pattern's hard bar
// edges through the camera's JPEG, the driver's decode and encode and its colour conversions
// stay well above it; a scaled or misplaced picture of the pattern scores far below.
constexpr double kMinPsnr = 30.0;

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

class ProcessedSizes : public CapturePinTest {
 protected:
  std::vector<Format> Offered() { return picture::Offered(DevExt(*device), 0); }

  // The last of a few frames captured in that format, and whether the read path processed
  // them; empty when none came.
  std::vector<uint8_t> Capture(const Format& f, bool* processed) {
    return CaptureLastFrame(f.fourcc, f.width, f.height, 3, 2, [&] { *processed = camera->IsProcessingNeeded(); });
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
