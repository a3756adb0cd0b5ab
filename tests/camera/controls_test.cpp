// Class requests on the camera terminal, the processing unit and the extension unit.
#include <gtest/gtest.h>

#include "camera_test_util.h"

namespace {

using namespace camera;
using namespace camtest;

// Entity ids, sent in the high byte of wIndex: camera terminal, processing unit and extension
// unit.
constexpr uint8_t kCt = 1, kPu = 2, kXu = 3;

// The bytes are read little-endian, and a signed value with the top bit of its last byte set has
// 2^(8n) subtracted. For example, C0 FF gives 0xFFC0 = 65472, and 65472 - 65536 = -64.
int64_t Value(const Bytes& b, bool is_signed) {
  int64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) v |= int64_t{b[i]} << (8 * i);
  if (is_signed && !b.empty() && (b.back() & 0x80)) v -= int64_t{1} << (8 * b.size());
  return v;
}

// The low n bytes are written little-endian, with negatives in two's complement. For example,
// Le(-10, 2) gives F6 FF.
Bytes Le(int64_t v, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return b;
}

// length is the control's value size in bytes, and is_signed picks how the Value helper decodes
// MIN, MAX, DEF and CUR.
struct Case {
  uint8_t unit;
  uint8_t selector;
  uint16_t length;
  bool is_signed;
};

// Every single-value control of the default profile.
constexpr Case kRanged[] = {
    {kCt, uvc::kCtAePriority, 1, false},   {kCt, uvc::kCtFocusAuto, 1, false},
    {kCt, uvc::kCtZoomAbsolute, 2, false}, {kPu, uvc::kPuBacklightCompensation, 2, false},
    {kPu, uvc::kPuBrightness, 2, true},    {kPu, uvc::kPuContrast, 2, false},
    {kPu, uvc::kPuGain, 2, false},         {kPu, uvc::kPuPowerLineFrequency, 1, false},
    {kPu, uvc::kPuHue, 2, true},           {kPu, uvc::kPuSaturation, 2, false},
    {kPu, uvc::kPuSharpness, 2, false},    {kPu, uvc::kPuGamma, 2, false},
    {kPu, uvc::kPuWhiteBalanceTemperatureAuto, 1, false},
};

TEST(CameraControls, EveryRangedControlAnswersAndKeepsItsRange) {
  VirtualCamera cam;
  for (const Case& c : kRanged) {
    SCOPED_TRACE(testing::Message() << "unit " << int(c.unit) << " selector " << int(c.selector));
    EXPECT_EQ(UnitGet(cam, uvc::kGetLen, c.unit, c.selector, 2).data, Le(c.length, 2));
    // INFO 3 reports support for both GET and SET.
    EXPECT_EQ(UnitGet(cam, uvc::kGetInfo, c.unit, c.selector, 1).data, Bytes{3});
    const int64_t min = Value(UnitGet(cam, uvc::kGetMin, c.unit, c.selector, c.length).data, c.is_signed);
    const int64_t max = Value(UnitGet(cam, uvc::kGetMax, c.unit, c.selector, c.length).data, c.is_signed);
    const int64_t def = Value(UnitGet(cam, uvc::kGetDef, c.unit, c.selector, c.length).data, c.is_signed);
    // RES is the step and is decoded unsigned, since it must be positive whatever the control's
    // sign.
    const int64_t res = Value(UnitGet(cam, uvc::kGetRes, c.unit, c.selector, c.length).data, false);
    const int64_t cur = Value(UnitGet(cam, uvc::kGetCur, c.unit, c.selector, c.length).data, c.is_signed);
    EXPECT_LT(min, max);
    EXPECT_GE(def, min);
    EXPECT_LE(def, max);
    EXPECT_EQ(cur, def) << "a fresh camera starts at its defaults";
    EXPECT_GT(res, 0);

    // Setting CUR to MAX must stick; one past MAX and one below MIN must both stall.
    EXPECT_TRUE(UnitSet(cam, c.unit, c.selector, Le(max, c.length)).ok());
    EXPECT_EQ(Value(UnitGet(cam, uvc::kGetCur, c.unit, c.selector, c.length).data, c.is_signed), max);
    EXPECT_FALSE(UnitSet(cam, c.unit, c.selector, Le(max + 1, c.length)).ok());
    EXPECT_EQ(ErrorCode(cam), uvc::kErrOutOfRange);
    EXPECT_FALSE(UnitSet(cam, c.unit, c.selector, Le(min - 1, c.length)).ok());
    EXPECT_EQ(Value(UnitGet(cam, uvc::kGetCur, c.unit, c.selector, c.length).data, c.is_signed), max)
        << "a refused value changes nothing";
    // The successful GET_CUR just above cleared the code that the refused SET left.
    EXPECT_EQ(ErrorCode(cam), uvc::kErrNone);
  }
}

TEST(CameraControls, MultiFieldAndFourByteControls) {
  VirtualCamera cam;
  // Pan/tilt is two signed 4-byte fields, pan first, so an 8-byte read carries both maxima.
  const Reply pan_max = UnitGet(cam, uvc::kGetMax, kCt, uvc::kCtPanTiltAbsolute, 8);
  ASSERT_EQ(pan_max.data.size(), 8u);
  EXPECT_EQ(static_cast<int32_t>(Le32(pan_max.data, 0)), 180 * 3600);
  EXPECT_EQ(static_cast<int32_t>(Le32(pan_max.data, 4)), 180 * 3600);
  Bytes pan = Le(10 * 3600, 4);
  const Bytes tilt = Le(-5 * 3600, 4);
  pan.insert(pan.end(), tilt.begin(), tilt.end());
  EXPECT_TRUE(UnitSet(cam, kCt, uvc::kCtPanTiltAbsolute, pan).ok());
  // ControlValue returns one entry per field: 10 × 3600 = 36000 and -5 × 3600 = -18000.
  EXPECT_EQ(cam.ControlValue(kCt, uvc::kCtPanTiltAbsolute), (std::vector<int64_t>{36000, -18000}));
  Bytes too_far = Le(10 * 3600, 4);
  const Bytes far_tilt = Le(181 * 3600, 4);
  too_far.insert(too_far.end(), far_tilt.begin(), far_tilt.end());
  // The pan field is in range but tilt, 181 × 3600, exceeds its maximum, so the whole write is
  // refused.
  EXPECT_FALSE(UnitSet(cam, kCt, uvc::kCtPanTiltAbsolute, too_far).ok()) << "each field is checked";

  // Absolute exposure is a 4-byte control with default 312 and range 1 to 10000.
  EXPECT_EQ(Le32(UnitGet(cam, uvc::kGetDef, kCt, uvc::kCtExposureAbsolute, 4).data, 0), 312u);
  EXPECT_EQ(Le32(UnitGet(cam, uvc::kGetMin, kCt, uvc::kCtExposureAbsolute, 4).data, 0), 1u);
  EXPECT_EQ(Le32(UnitGet(cam, uvc::kGetMax, kCt, uvc::kCtExposureAbsolute, 4).data, 0), 10000u);
}

TEST(CameraControls, AutomaticModesLockTheirManualControls) {
  VirtualCamera cam;
  // Auto-exposure mode is a bitmap control: no MIN/MAX, RES lists the modes.
  EXPECT_EQ(UnitGet(cam, uvc::kGetDef, kCt, uvc::kCtAeMode, 1).data, Bytes{8});
  // RES 9 has bits 0 and 3 set, so mode values 1 and 8 are offered. The default 8 is one of them,
  // 2 is not offered, and 3 has two bits set.
  EXPECT_EQ(UnitGet(cam, uvc::kGetRes, kCt, uvc::kCtAeMode, 1).data, Bytes{9});
  EXPECT_FALSE(UnitGet(cam, uvc::kGetMin, kCt, uvc::kCtAeMode, 1).ok());
  // MIN on a bitmap control is an invalid request.
  EXPECT_EQ(ErrorCode(cam), uvc::kErrInvalidRequest);
  EXPECT_FALSE(UnitSet(cam, kCt, uvc::kCtAeMode, {2}).ok()) << "auto is not offered";
  EXPECT_FALSE(UnitSet(cam, kCt, uvc::kCtAeMode, {3}).ok()) << "one mode at a time";

  // In mode 8, absolute exposure is flagged disabled-by-auto and a SET stalls with wrong state.
  // Switching to mode 1 clears the flag and lets the SET through.
  EXPECT_EQ(UnitGet(cam, uvc::kGetInfo, kCt, uvc::kCtExposureAbsolute, 1).data[0] & uvc::kInfoDisabledByAuto,
            uvc::kInfoDisabledByAuto);
  EXPECT_FALSE(UnitSet(cam, kCt, uvc::kCtExposureAbsolute, Le(100, 4)).ok());
  EXPECT_EQ(ErrorCode(cam), uvc::kErrWrongState);
  EXPECT_TRUE(UnitSet(cam, kCt, uvc::kCtAeMode, {1}).ok());
  EXPECT_TRUE(UnitSet(cam, kCt, uvc::kCtExposureAbsolute, Le(100, 4)).ok());
  EXPECT_EQ(UnitGet(cam, uvc::kGetInfo, kCt, uvc::kCtExposureAbsolute, 1).data[0] & uvc::kInfoDisabledByAuto, 0);

  // White-balance temperature refuses writes while its auto control is on, and accepts them once
  // auto is set to 0.
  EXPECT_FALSE(UnitSet(cam, kPu, uvc::kPuWhiteBalanceTemperature, Le(5000, 2)).ok());
  EXPECT_TRUE(UnitSet(cam, kPu, uvc::kPuWhiteBalanceTemperatureAuto, {0}).ok());
  EXPECT_TRUE(UnitSet(cam, kPu, uvc::kPuWhiteBalanceTemperature, Le(5000, 2)).ok());
}

TEST(CameraControls, StallsSayWhy) {
  VirtualCamera cam;
  struct Bad {
    uint8_t type, request;
    uint16_t value, index, length;
    uint8_t error;
  } const kBad[] = {
      {kClassIn, uvc::kGetCur, uvc::kPuWhiteBalanceComponent << 8, kPu << 8, 4, uvc::kErrInvalidControl},
      {kClassIn, uvc::kGetCur, uvc::kCtPrivacy << 8, kCt << 8, 1, uvc::kErrInvalidControl},
      {kClassIn, uvc::kGetCur, 0x0200, 9 << 8, 2, uvc::kErrInvalidUnit},
      {kClassIn, 0x89, uvc::kPuBrightness << 8, kPu << 8, 2, uvc::kErrInvalidRequest},
      {kClassOut, uvc::kSetCur, uvc::kPuBrightness << 8, kPu << 8, 1, uvc::kErrInvalidRequest},
      {kClassOut, uvc::kSetCur, uvc::kXuExposureValue << 8, kXu << 8, 2, uvc::kErrInvalidRequest},
      {kClassIn, uvc::kGetCur, 0x0700, 4 << 8, 1, uvc::kErrInvalidControl},  // output terminal
      {kClassOut, uvc::kSetCur, uvc::kVcRequestErrorCode << 8, 0, 1, uvc::kErrInvalidRequest},
      {kClassIn, uvc::kGetCur, 0x0900, 1, 26, uvc::kErrInvalidControl},  // streaming selector 9
  };
  // Each row must stall and leave its own error code. The length sizes the data buffer for both
  // directions.
  for (const Bad& b : kBad) {
    SCOPED_TRACE(testing::Message() << "request " << int(b.request) << " value " << b.value << " index " << b.index);
    const Reply r = Transfer(cam, b.type, b.request, b.value, b.index, Bytes(b.length, 0));
    EXPECT_EQ(r.result.handshake, usbsim::Handshake::Stall);
    EXPECT_EQ(ErrorCode(cam), b.error);
  }
  EXPECT_TRUE(UnitGet(cam, uvc::kGetCur, kPu, uvc::kPuBrightness, 2).ok());
  EXPECT_EQ(ErrorCode(cam), uvc::kErrNone) << "a good request clears the code";
  // INFO of the error-code control is 1, get only.
  EXPECT_EQ(UnitGet(cam, uvc::kGetInfo, 0, uvc::kVcRequestErrorCode, 1).data, Bytes{1});
}

TEST(CameraControls, ShortAndLongReadsOfAOneByteControl) {
  VirtualCamera cam;
  // Some hosts read the one-byte power-line control with a two-byte buffer.
  const Reply two = UnitGet(cam, uvc::kGetCur, kPu, uvc::kPuPowerLineFrequency, 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two.data, Bytes{1}) << "a short transfer of the control's length";
  EXPECT_TRUE(UnitSet(cam, kPu, uvc::kPuPowerLineFrequency, {2, 0}).ok()) << "a longer write uses the first byte";
  // The longer write stored 2, the value of its first byte.
  EXPECT_EQ(cam.ControlValue(kPu, uvc::kPuPowerLineFrequency), std::vector<int64_t>{2});
}

TEST(CameraControls, ProfileRangesOverrideTheBuiltInOnes) {
  Profile p = DefaultProfile();
  ControlConfig brightness;
  brightness.unit = kPu;
  brightness.selector = uvc::kPuBrightness;
  brightness.min = {-64};
  brightness.max = {64};
  brightness.def = {0};
  // A profile entry for a unit and selector replaces the built-in range and default. Brightness
  // becomes -64 to 64 with default 0, so 65 is refused.
  p.controls.push_back(brightness);
  VirtualCamera cam(p);
  EXPECT_EQ(Value(UnitGet(cam, uvc::kGetMin, kPu, uvc::kPuBrightness, 2).data, true), -64);
  EXPECT_EQ(Value(UnitGet(cam, uvc::kGetCur, kPu, uvc::kPuBrightness, 2).data, true), 0);
  EXPECT_TRUE(UnitSet(cam, kPu, uvc::kPuBrightness, Le(-10, 2)).ok());
  EXPECT_FALSE(UnitSet(cam, kPu, uvc::kPuBrightness, Le(65, 2)).ok());
}

}  // namespace
