// Stills taken while the video streams: the camera's still image, which it sends in the
// video stream after a trigger, never reaches the video pin, and no video frame is lost.
#include <gtest/gtest.h>

#include "camera/image.h"
#include "streaming_support.h"

namespace {

// MJPEG video at 640x480 and MJPEG stills at 1280x720: a still in the video stream would
// show as a frame of the wrong size.
const char kMjpegStills[] = R"({"descriptors": {"video": {"formats": [
  {"type": "mjpeg", "frames": [{"width": 640, "height": 480, "intervals": [333333]}],
   "stills": [[1280, 720]]}]}}})";

class StillCapture : public StreamingTest {};

TEST_F(StillCapture, TheCamerasStillImageIsNoVideoFrameAndNoVideoFrameIsLost) {
  Start(camera::ParseProfile(kMjpegStills));
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  KS_VIDEOINFOHEADER still = Header(1280, 720, kMjpg, 10000000);
  still.bmiHeader.biSizeImage = 1280 * 720 * 3;
  ASSERT_EQ(camera->SelectStillFormat(&still), STATUS_SUCCESS);
  KS_VIDEOINFOHEADER video = Header(640, 480, kMjpg, 333333);
  ASSERT_EQ(Run(video), STATUS_SUCCESS);

  std::vector<std::vector<uint8_t>> frames;
  auto take = [&] {
    if (auto frame = TakeFrame()) frames.push_back(std::move(*frame));
  };
  RunUntil([&] { take(); return frames.size() >= 3; });
  pDevExt->m_pStillPinContext = pDevExt;  // as with the still pin open: the trigger goes out at once
  for (int shot = 0; shot < 3; ++shot) {
    const uint32_t stills = camera_model->Status().stills_sent;
    ASSERT_EQ(camera->TriggerStill(), STATUS_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { take(); return camera_model->Status().stills_sent > stills; }));
    const size_t before = frames.size();
    ASSERT_TRUE(RunUntil([&] { take(); return frames.size() >= before + 2; }));
  }
  pDevExt->m_pStillPinContext = nullptr;
  ASSERT_EQ(camera->StopStreaming(0), STATUS_SUCCESS);
  ASSERT_TRUE(Drained());
  take();

  // Every frame the video pin could read is a 640x480 video frame, in order (the first after
  // the start may be cut: it ends at the camera's first frame boundary).
  std::optional<uint32_t> last;
  for (size_t i = 1; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    auto image = camera::DecodeJpeg(frames[i].data(), frames[i].size());
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 640);
    EXPECT_EQ(image->height, 480);
    auto number = camera::ReadFrameNumber(image->yuy2.data(), 640, 480);
    ASSERT_TRUE(number.has_value());
    if (last) {
      EXPECT_GT(*number, *last);
    }
    last = number;
  }
  // Each video frame the camera finished was read, but the last, which no next frame closed.
  const camera::CameraStatus status = camera_model->Status();
  EXPECT_EQ(status.stills_sent, 3u);
  EXPECT_GE(frames.size() + 1, status.frames_sent);
  EXPECT_LE(frames.size(), status.frames_sent);
}

}  // namespace
