// The camera-control and video-processing sets through the filter: values read from and
// written to the camera in property units, the automatic modes reported in Flags and chosen
// by them, and brightness and contrast presented without the low-light boost.
#include <gtest/gtest.h>

#include "property_test_support.h"
#include "shell.h"

// The driver's low-light boost, shared across tests: the low-light test sets it to 20 and puts it
// back to 0 at its end.
extern int g_LowLightBoost;

namespace {

using namespace proptest;
namespace uvc = camera::uvc;

// Unit IDs as they sit in the high byte of a class request's wIndex; the cases send camera-control
// properties to unit 1 and video-processing properties to unit 2.
constexpr uint8_t kTerminal = 1;
constexpr uint8_t kProcessing = 2;

class StandardPropertyTest : public PropertyTest {
 protected:
  // Starts *data as a fresh 40-byte record; the answer is read back from it through At(data,
  // kValue), kFlags or kCapabilities.
  PropertyResult GetControl(const GUID& set, ULONG id, Bytes* data) {
    *data = Record(40);
    return Get(set, id, *data, Record(40));
  }
  // Builds a 40-byte record with the value at kValue and the flags at kFlags; the default of
  // manual flags means a plain call asks the camera for that exact value.
  NTSTATUS SetControl(const GUID& set, ULONG id, int32_t value, ULONG flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL) {
    Bytes data = Record(40, kValue, value);
    std::memcpy(data.data() + kFlags, &flags, 4);
    return Set(set, id, data, Record(40)).status;
  }
  // The last SET_CUR to a unit's selector, as it crossed the bus.
  Bytes LastSetCur(uint8_t unit_id, uint8_t selector) {
    // Scans the whole bus journal and keeps the last match, so an empty result means no such
    // SET_CUR was sent; unit 2, selector s matches wIndex 0x0200 and wValue s << 8.
    Bytes last;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      if (t.function == URB_FUNCTION_CLASS_INTERFACE && t.setup.bRequest == UVC_SET_CUR &&
          t.setup.wIndex == (unit_id << 8) && t.setup.wValue == (selector << 8)) {
        last = t.data;
      }
    }
    return last;
  }
  size_t SetCurCount(uint8_t unit_id, uint8_t selector) {
    // Each matching journal entry adds its comparison, 1 or 0, to the count.
    size_t n = 0;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      n += t.setup.bRequest == UVC_SET_CUR && t.setup.wIndex == (unit_id << 8) && t.setup.wValue == (selector << 8);
    }
    return n;
  }
};

TEST_F(StandardPropertyTest, ValuesCrossInPropertyUnitsAndReachTheCamera) {
  ASSERT_NO_FATAL_FAILURE(Open());
  struct Case {
    const char* what;
    GUID set;
    ULONG id;
    int32_t value;
    uint8_t unit;
    uint8_t selector;
    Bytes wire;
  };
  // Wire bytes are little-endian: hue -20 goes out as 0xFFEC, and pan 10 degrees as 36000 arc
  // seconds (0x8CA0) followed by a tilt of 0.
  const Case cases[] = {
      {"brightness", PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 70, kProcessing, uvc::kPuBrightness, {70, 0}},
      {"hue, negative", PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_HUE, -20, kProcessing, uvc::kPuHue, {0xEC, 0xFF}},
      {"gamma", PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_GAMMA, 220, kProcessing, uvc::kPuGamma, {220, 0}},
      {"power line 60 Hz", PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY, 2, kProcessing,
       uvc::kPuPowerLineFrequency, {2}},
      {"zoom", PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_ZOOM, 250, kTerminal, uvc::kCtZoomAbsolute, {250, 0}},
      {"pan in degrees, tilt kept", PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_PAN, 10, kTerminal,
       uvc::kCtPanTiltAbsolute, {0xA0, 0x8C, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    ASSERT_EQ(SetControl(c.set, c.id, c.value), STATUS_SUCCESS);
    EXPECT_EQ(LastSetCur(c.unit, c.selector), c.wire);
    Bytes data;
    PropertyResult r = GetControl(c.set, c.id, &data);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // The get answers the whole 40-byte record, and its value comes back in the same property
    // units that were set.
    EXPECT_EQ(r.bytes, 40u);
    EXPECT_EQ(At(data, kValue), c.value);
  }
}

TEST_F(StandardPropertyTest, AutomaticModesShowInFlagsAndAreChosenByThem) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Bytes data;
  // Exposure: aperture priority leaves the exposure time to the camera.
  ASSERT_EQ(SetControl(PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_EXPOSURE, -3,
                       KSPROPERTY_CAMERACONTROL_FLAGS_AUTO),
            STATUS_SUCCESS);
  // AE mode 8 is aperture priority, so no absolute exposure time follows.
  EXPECT_EQ(LastSetCur(kTerminal, uvc::kCtAeMode), Bytes{8});
  EXPECT_EQ(SetCurCount(kTerminal, uvc::kCtExposureAbsolute), 0u);
  ASSERT_EQ(GetControl(PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_EXPOSURE, &data).status, STATUS_SUCCESS);
  EXPECT_EQ(At(data, kFlags), KSPROPERTY_CAMERACONTROL_FLAGS_AUTO);
  EXPECT_EQ(At(data, kCapabilities), KSPROPERTY_CAMERACONTROL_FLAGS_AUTO);

  Reset();
  ASSERT_EQ(SetControl(PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_EXPOSURE, -5,
                       KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL),
            STATUS_SUCCESS);
  EXPECT_EQ(LastSetCur(kTerminal, uvc::kCtAeMode), Bytes{1});
  // Exposure -5 means 2^-5 s = 31.25 ms, which is 312.5 units of 100 us, sent truncated to 312
  // (0x0138).
  EXPECT_EQ(LastSetCur(kTerminal, uvc::kCtExposureAbsolute), (Bytes{0x38, 0x01, 0, 0}));  // 312 x 100 us
  ASSERT_EQ(GetControl(PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_EXPOSURE, &data).status, STATUS_SUCCESS);
  EXPECT_EQ(At(data, kFlags), KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL);
  EXPECT_EQ(At(data, kValue), -5);

  // White balance: the temperature-auto switch follows Flags; a manual value then reaches the camera.
  Reset();
  ASSERT_EQ(SetControl(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, 5000,
                       KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL),
            STATUS_SUCCESS);
  EXPECT_EQ(LastSetCur(kProcessing, uvc::kPuWhiteBalanceTemperatureAuto), Bytes{0});
  // 5000 K is 0x1388, sent low byte first.
  EXPECT_EQ(LastSetCur(kProcessing, uvc::kPuWhiteBalanceTemperature), (Bytes{0x88, 0x13}));
  ASSERT_EQ(GetControl(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, &data).status, STATUS_SUCCESS);
  EXPECT_EQ(At(data, kFlags), KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL);
  // Capabilities report that an automatic mode exists, even while Flags shows manual.
  EXPECT_EQ(At(data, kCapabilities), KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO);
  EXPECT_EQ(At(data, kValue), 5000);

  // Focus with automatic focus on: reported as auto; a set ignores Flags.
  Reset();
  ASSERT_EQ(SetControl(PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_FOCUS, 100,
                       KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL),
            STATUS_SUCCESS);
  // With automatic focus on, manual Flags on a set do not switch focus-auto off.
  EXPECT_EQ(SetCurCount(kTerminal, uvc::kCtFocusAuto), 0u);
  ASSERT_EQ(GetControl(PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_FOCUS, &data).status, STATUS_SUCCESS);
  EXPECT_EQ(At(data, kFlags), KSPROPERTY_CAMERACONTROL_FLAGS_AUTO);
  EXPECT_EQ(At(data, kCapabilities), KSPROPERTY_CAMERACONTROL_FLAGS_AUTO);
  // A control without an automatic mode: manual, manual.
  ASSERT_EQ(GetControl(PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_ZOOM, &data).status, STATUS_SUCCESS);
  EXPECT_EQ(At(data, kFlags), KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL);
  EXPECT_EQ(At(data, kCapabilities), KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL);
}

TEST_F(StandardPropertyTest, AFailedReadAnswersItsStatusWithTheCachedValue) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(SetControl(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_SATURATION, 40), STATUS_SUCCESS);
  // Stalls only GET_CUR of saturation on the processing unit, so the earlier SET_CUR of 40 has
  // already gone through.
  camera_model->AddRequestFault({.request = UVC_GET_CUR, .value = uint16_t(uvc::kPuSaturation << 8),
                                 .index = uint16_t(kProcessing << 8), .handshake = usbsim::Handshake::Stall});
  Bytes data;
  PropertyResult r = GetControl(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_SATURATION, &data);
  EXPECT_FALSE(NT_SUCCESS(r.status));
  // A failed read leaves the cached saturation at the 40 set above.
  EXPECT_EQ(DevExt(*device)->m_CurrentValue[3], 40);
}

TEST_F(StandardPropertyTest, LowLightPresentsBrightnessAndContrastWithoutTheBoost) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // The boost applies only while the shell's TNR flag is on: brightness is sent raised by 20 and
  // contrast lowered by 20, each clipped to 0..100, while a get still answers the value that was
  // set.
  g_LowLightBoost = 20;
  camera->m_pShell->bTnrActive = 1;
  struct Case {
    ULONG id;
    uint8_t selector;
    int32_t value;
    uint8_t sent;
  };
  const Case cases[] = {
      {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, uvc::kPuBrightness, 90, 100},  // clipped at 100
      {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, uvc::kPuBrightness, 50, 70},
      {KSPROPERTY_VIDEOPROCAMP_CONTRAST, uvc::kPuContrast, 10, 0},        // clipped at 0
      {KSPROPERTY_VIDEOPROCAMP_CONTRAST, uvc::kPuContrast, 60, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " " << c.value);
    Reset();
    ASSERT_EQ(SetControl(PROPSETID_VIDCAP_VIDEOPROCAMP, c.id, c.value), STATUS_SUCCESS);
    EXPECT_EQ(LastSetCur(kProcessing, c.selector), (Bytes{c.sent, 0}));
    Bytes data;
    ASSERT_EQ(GetControl(PROPSETID_VIDCAP_VIDEOPROCAMP, c.id, &data).status, STATUS_SUCCESS);
    EXPECT_EQ(At(data, kValue), c.value);
  }
  // Out of low light nothing is adjusted.
  camera->m_pShell->bTnrActive = 0;
  Reset();
  // The boost is still 20 here, yet with TNR off 90 reaches the camera unchanged.
  ASSERT_EQ(SetControl(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 90), STATUS_SUCCESS);
  EXPECT_EQ(LastSetCur(kProcessing, uvc::kPuBrightness), (Bytes{90, 0}));
  // Cleared so later tests start without a boost.
  g_LowLightBoost = 0;
}

}  // namespace
