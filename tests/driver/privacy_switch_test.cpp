// Privacy switched on and off while the application keeps its pins running: nothing of the
// camera's scene gets past the switch into privacy time, and nothing of privacy time reaches
// the application once privacy is off.
// A dark scene with noise reduction on gives frames that are exactly the privacy picture from
// the first one after the switch, and exactly the scene again from the first one after it is
// off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "capture_pin_support.h"
#include "low_light.h"
#include "picture_support.h"
#include "shell.h"

namespace {

using picture::Luma;
using picture::LumaOf;

constexpr LONG kWidth = 640;
constexpr LONG kHeight = 480;
constexpr ULONGLONG kFiveSeconds = 50000000;

class PrivacySwitch : public CapturePinTest {
 protected:
  void SetUp() override {
    CapturePinTest::SetUp();
    // Driver-wide low-light state as a driver load finds it.
    g_LowLightStep = 0;
    g_LowLightBoost = 0;
    g_LowLightMaxStep = 15;
  }

  void StartCamera(const camera::Profile& profile) {
    ASSERT_NO_FATAL_FAILURE(Start(profile));
    filter_ = OpenFilter();
    ASSERT_NE(filter_, nullptr);
  }

  // Privacy on or off as an application sets it: the camera-control PRIVACY property.
  void SetPrivacy(bool on) {
    KSPROPERTY_CAMERACONTROL_S value{};
    value.Value = on ? 1 : 0;
    value.Flags = KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
    harness::ks::PropertyResult r = harness::ks::SetProperty(
        filter_, PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_PRIVACY, 0,
        harness::ks::PropertyBytes<KSPROPERTY_CAMERACONTROL_S>(), harness::ks::DataBytes(value));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
  }

  // 50 Hz mains: no automatic anti-flicker, and the exposure threshold of low light defined.
  void SetFiftyHertz() {
    KSPROPERTY_VIDEOPROCAMP_S value{};
    value.Value = 1;
    value.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    harness::ks::PropertyResult r = harness::ks::SetProperty(
        filter_, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY, 0,
        harness::ks::PropertyBytes<KSPROPERTY_VIDEOPROCAMP_S>(), harness::ks::DataBytes(value));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
  }

  // One frame: a single buffer queued and taken back, so that no read is under way between
  // two calls and a switch in between comes before the next frame's read.
  std::vector<uint8_t> NextFrame(harness::ks::PinHandle pin, ULONG size) {
    harness::ks::QueueBuffer(pin, size);
    harness::ks::Frame frame;
    EXPECT_EQ(harness::ks::WaitFrame(pin, kFiveSeconds, &frame), STATUS_SUCCESS);
    return frame.data;
  }

  std::filesystem::path Scratch() const { return ScratchFolder("privacy-switch"); }

  harness::ks::FilterHandle filter_ = nullptr;
};

// --- Noise reduction ------------------------------------------------------------------------------

// A dark, grey scene: vertical stripes 13 levels either side of the privacy picture's grey, with
// its neutral chroma, so that noise reduction would blend the two wherever they meet.
constexpr uint8_t kStripeLow = 122;
constexpr uint8_t kStripeHigh = 148;
constexpr uint8_t kNeutral = 129;

Luma SceneLuma() {
  Luma luma(static_cast<size_t>(kWidth) * kHeight);
  for (size_t i = 0; i < luma.size(); ++i) luma[i] = (i % kWidth / 8) % 2 ? kStripeHigh : kStripeLow;
  return luma;
}

void WriteSceneY4m(const std::filesystem::path& path) {
  const Luma y = SceneLuma();
  const std::vector<uint8_t> chroma(y.size() / 2, kNeutral);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << kWidth << " H" << kHeight << " F30:1 Ip A1:1 C422\nFRAME\n";
  out.write(reinterpret_cast<const char*>(y.data()), static_cast<std::streamsize>(y.size()));
  for (int plane = 0; plane < 2; ++plane) {
    out.write(reinterpret_cast<const char*>(chroma.data()), static_cast<std::streamsize>(chroma.size()));
  }
}

// The privacy picture at its own size, 640 x 480, is its own reference: its luma plane.
Luma PrivacyLuma() { return Luma(g_PrivacyPicture, g_PrivacyPicture + size_t{kWidth} * kHeight); }

// Pixels of `luma` off `expected`, and the largest difference.
struct Difference {
  size_t pixels = 0;
  int largest = 0;
};

Difference Compare(const Luma& luma, const Luma& expected) {
  Difference d;
  if (luma.size() != expected.size()) return {luma.size() + expected.size(), 255};
  for (size_t i = 0; i < luma.size(); ++i) {
    const int off = std::abs(int{luma[i]} - int{expected[i]});
    d.pixels += off != 0;
    d.largest = std::max(d.largest, off);
  }
  return d;
}

// With noise reduction ramped up on a dark scene, privacy comes on and goes off while the pin
// runs: every frame after the switch on is the privacy picture exactly (a trace of the stripes
// would be the scene blended in), every frame after the switch off is the scene exactly.
TEST_F(PrivacySwitch, NoiseReductionLetsNothingOfTheSceneIntoThePrivacyPictureNorBack) {
  WriteSceneY4m(Scratch() / "scene.y4m");
  camera::Profile profile = camera::DefaultProfile();
  profile.source.video = camera::VideoSourceKind::Y4m;
  profile.source.path = (Scratch() / "scene.y4m").string();
  ASSERT_NO_FATAL_FAILURE(StartCamera(profile));
  ASSERT_NO_FATAL_FAILURE(SetFiftyHertz());
  camera_model->SetExposureValue(20);  // dark at 50 Hz
  ULONG size = 0;
  harness::ks::PinHandle pin = OpenVideoPin(kYuy2, kWidth, kHeight, &size);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);

  const Luma scene = SceneLuma();
  const Luma privacy = PrivacyLuma();
  // The ramp to full noise reduction, one step a frame.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(NextFrame(pin, size).empty());
  ASSERT_EQ(camera->m_pShell->bTnrActive, 1) << "noise reduction is not on";
  ASSERT_EQ(g_LowLightStep, g_LowLightMaxStep);

  struct Phase {
    const char* name;
    bool privacy;
    const Luma& expected;
  };
  for (const Phase& phase : {Phase{"privacy on", true, privacy}, Phase{"privacy off", false, scene},
                             Phase{"privacy on again", true, privacy}}) {
    SCOPED_TRACE(phase.name);
    ASSERT_NO_FATAL_FAILURE(SetPrivacy(phase.privacy));
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i + 1) + " after the switch");
      const std::vector<uint8_t> frame = NextFrame(pin, size);
      const Luma luma = LumaOf(FOURCC_YUY2, frame, kWidth, kHeight);
      ASSERT_FALSE(luma.empty()) << frame.size() << " bytes";
      const Difference d = Compare(luma, phase.expected);
      EXPECT_EQ(d.pixels, 0u) << "largest difference " << d.largest;
    }
  }
  EXPECT_EQ(camera->m_pShell->bTnrActive, 1);
  EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

}  // namespace
