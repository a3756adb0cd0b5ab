// Control requests from several threads while the bus thread streams; cameras streaming the
// same frames at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "camera/image.h"
#include "camera_test_util.h"

namespace {

using namespace camera;
using namespace camtest;

TEST(CameraConcurrency, ControlsWhileStreaming) {
  VirtualCamera cam;
  Enumerate(cam);
  ProbeCommit(cam, 1, 1, 4, 333333);
  ASSERT_TRUE(Transfer(cam, kStdOut, usbsim::kSetInterface, 6, 1, {}).ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&cam, &stop, t] {
      for (int i = 0; !stop && i < 100000; ++i) {
        const uint8_t v = static_cast<uint8_t>((i + t) % 100);
        EXPECT_TRUE(UnitSet(cam, 2, uvc::kPuContrast, {v, 0}).ok());
        EXPECT_TRUE(UnitGet(cam, uvc::kGetCur, 2, uvc::kPuBrightness, 2).ok());
        EXPECT_TRUE(In(cam, kVendorIn, 0, uvc::kRegChipId, 0x0C45, 1).ok());
        cam.SetExposureValue(static_cast<uint16_t>(i));
      }
    });
  }
  const Capture c = CaptureFrames(cam, 0x81, 3072, 30);
  stop = true;
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(c.frames.size(), 30u);
  for (size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(c.frames[i].data, PatternFrame(320, 240, static_cast<uint32_t>(i)));
}

// Pattern frames are kept for every camera of the process: two cameras streaming the same
// format on two threads get the same, whole frames.
TEST(CameraConcurrency, TwoCamerasStreamTheSameFrames) {
  Capture captures[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&captures, t] {
      VirtualCamera cam;
      Enumerate(cam);
      ProbeCommit(cam, 1, 1, 4, 333333);
      EXPECT_TRUE(Transfer(cam, kStdOut, usbsim::kSetInterface, 6, 1, {}).ok());
      captures[t] = CaptureFrames(cam, 0x81, 3072, 20);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Capture& c : captures) {
    ASSERT_EQ(c.frames.size(), 20u);
    for (size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(c.frames[i].data, PatternFrame(320, 240, static_cast<uint32_t>(i)));
  }
}

}  // namespace
