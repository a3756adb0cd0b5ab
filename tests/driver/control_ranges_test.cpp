// Control ranges read at device start: the requests sent per control, the item tables built for
// cameras with all, some and none of the controls, the widths and unit conversions of the
// answers, the extension unit's bounds, and stalled or failed requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "controls_test_support.h"
#include "property_sets.h"

namespace {

using camera::UnitType;
using controlstest::ControlsTest;
using controlstest::kProcessing;
using controlstest::kTerminal;

// Collects the PropertyId of each item of property set `set` in table order, so the order of the
// items is compared as well as their ids. Going by the expectations below, set 0 holds
// camera-control items and set 1 holds video proc-amp items.
std::vector<ULONG> ItemIds(PDEVICE_EXTENSION ext, int set) {
  std::vector<ULONG> ids;
  const KSPROPERTY_SET& s = ext->m_PropertySets[set];
  for (ULONG i = 0; i < s.PropertiesCount; ++i) ids.push_back(s.PropertyItem[i].PropertyId);
  return ids;
}

// Returns a reference into the driver's own range record rather than a copy, so its address can be
// compared with the pointer an item's value list holds.
const KSPROPERTY_STEPPING_LONG& Stepping(PDEVICE_EXTENSION ext, ULONG index) {
  return ControlRangeRecord(ext, index)->Stepping;
}

// (step, minimum, maximum) of a control index.
std::tuple<LONG, LONG, LONG> Range(PDEVICE_EXTENSION ext, ULONG index) {
  const auto& s = Stepping(ext, index);
  // SteppingDelta is unsigned in KSPROPERTY_STEPPING_LONG; casting it to LONG lets the tuple
  // compare with plain int expectations.
  return {static_cast<LONG>(s.SteppingDelta), s.Bounds.SignedMinimum, s.Bounds.SignedMaximum};
}

// Starts from the default profile and replaces the selectors that the camera terminal and the
// processing unit declare. When privacyThroughUnit is false, capability byte 6 becomes 0x01. The
// item-table cases then show privacy only when the terminal itself declares it.
camera::Profile WithUnits(std::vector<uint8_t> terminal, std::vector<uint8_t> processing, bool privacyThroughUnit) {
  camera::Profile p = camera::DefaultProfile();
  for (auto& unit : p.descriptors.units) {
    if (unit.type == UnitType::Camera) unit.selectors = terminal;
    if (unit.type == UnitType::Processing) unit.selectors = processing;
  }
  if (!privacyThroughUnit) p.chip.capabilities[6] = 0x01;
  return p;
}

TEST_F(ControlsTest, TheDefaultCameraGetsItsItemsRangesAndDefaults) {
  ASSERT_NO_FATAL_FAILURE(Start());
  PDEVICE_EXTENSION ext = Ext();
  // The camera set follows a fixed order (exposure, focus, zoom, pan, tilt, privacy), not the
  // order of the UVC selectors. Privacy appears even though the terminal is never asked about a
  // privacy selector.
  EXPECT_EQ(ItemIds(ext, 0), (std::vector<ULONG>{KSPROPERTY_CAMERACONTROL_EXPOSURE, KSPROPERTY_CAMERACONTROL_FOCUS,
                                                  KSPROPERTY_CAMERACONTROL_ZOOM, KSPROPERTY_CAMERACONTROL_PAN,
                                                  KSPROPERTY_CAMERACONTROL_TILT, KSPROPERTY_CAMERACONTROL_PRIVACY}));
  // Ten proc-amp items, with no white-balance component among them.
  EXPECT_EQ(ItemIds(ext, 1),
            (std::vector<ULONG>{KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, KSPROPERTY_VIDEOPROCAMP_CONTRAST,
                                KSPROPERTY_VIDEOPROCAMP_HUE, KSPROPERTY_VIDEOPROCAMP_SATURATION,
                                KSPROPERTY_VIDEOPROCAMP_SHARPNESS, KSPROPERTY_VIDEOPROCAMP_GAMMA,
                                KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION,
                                KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY, KSPROPERTY_VIDEOPROCAMP_GAIN}));

  // Each item: both handlers, 40-byte records, 4-byte serialisation, the range record of its index.
  const struct {
    int set;
    ULONG position, index;
  } items[] = {{0, 0, 10}, {0, 3, 15}, {0, 4, 18}, {0, 5, 17}, {1, 0, 0}, {1, 8, 8}, {1, 9, 9}};
  for (const auto& i : items) {
    const KSPROPERTY_ITEM& item = ext->m_PropertySets[i.set].PropertyItem[i.position];
    EXPECT_EQ(item.GetPropertyHandler, reinterpret_cast<PFNKSHANDLER>(FilterPropertyGet));
    EXPECT_EQ(item.SetPropertyHandler, reinterpret_cast<PFNKSHANDLER>(FilterPropertySet));
    EXPECT_EQ(item.MinProperty, 40u);
    EXPECT_EQ(item.MinData, 40u);
    EXPECT_EQ(item.SerializedSize, 4u);
    ASSERT_NE(item.Values, nullptr);
    // MembersList[0] must point at the stepping record and MembersList[1] at the control's slot in
    // m_ControlDefaults. Both are compared by address, so the items must reference the extension's
    // own arrays.
    const auto* stepping = static_cast<const KSPROPERTY_STEPPING_LONG*>(item.Values->MembersList[0].Members);
    EXPECT_EQ(stepping, &Stepping(ext, i.index)) << i.index;
    EXPECT_EQ(item.Values->MembersList[1].Members, &ext->m_ControlDefaults[i.index]) << i.index;
  }

  EXPECT_EQ(Range(ext, 0), std::make_tuple(1, 0, 100));         // brightness
  EXPECT_EQ(ext->m_ControlDefaults[0], 50);
  EXPECT_EQ(Range(ext, 2), std::make_tuple(1, -180, 180));      // hue, signed
  EXPECT_EQ(Range(ext, 6), std::make_tuple(10, 2800, 6500));    // white-balance temperature
  // Exposure is converted from UVC time in 100 µs units to log2 seconds. 10000 units is 1 s, which
  // gives 0. 1 unit is 1e-4 s, whose log2 is about -13.3 and becomes -13.
  EXPECT_EQ(Range(ext, 10), std::make_tuple(1, -13, 0));        // exposure 1..10000 in steps
  // 312 units is 0.0312 s, and log2(0.0312) is about -5.0, hence a default of -5.
  EXPECT_EQ(ext->m_CameraDefault[10], -5);                      // 312
  EXPECT_EQ(Range(ext, 15), std::make_tuple(1, -180, 180));     // pan and tilt in degrees
  EXPECT_EQ(Range(ext, 18), std::make_tuple(1, -180, 180));
  // The power line is asked only for its maximum, minimum and default, never its resolution, so
  // the step keeps the 1 the table was built with.
  EXPECT_EQ(Range(ext, 8), std::make_tuple(1, 0, 2));           // power line: step untouched
  // The power line's default and current value are the driver's automatic mode.
  EXPECT_EQ(ext->m_CameraDefault[8], 0);
  EXPECT_EQ(ext->m_ControlDefaults[8], 0);
  // The auto-exposure mode defaults to 8, a single bit of the UVC mode bitmap. White-balance
  // temperature auto and focus auto (index 12) both default to on.
  EXPECT_EQ(ext->AEModeControl.DeviceDefault, 8);
  EXPECT_EQ(ext->AEModeControl.DefaultValue, 8);
  EXPECT_EQ(ext->WBTemperatureAuto.DeviceDefault, 1);
  EXPECT_EQ(ext->m_CameraDefault[12], 1);  // focus auto
}

TEST_F(ControlsTest, EachControlIsAskedItsRangeDefaultAndCurrentValueInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Dropping the start's requests leaves only those of the second InitializeControlRanges in the
  // journal.
  ClearJournal();
  ASSERT_EQ(Capture()->InitializeControlRanges(), STATUS_SUCCESS);
  std::vector<std::tuple<uint8_t, uint8_t, uint8_t, uint16_t>> asked;  // unit, selector, request, length
  for (const auto& r : UnitRequests()) asked.emplace_back(r.unit, r.selector, r.request, r.length);
  // The order in which a fully read control is asked: maximum, minimum, default, resolution,
  // current.
  const uint8_t all[] = {UVC_GET_MAX, UVC_GET_MIN, UVC_GET_DEF, UVC_GET_RES, UVC_GET_CUR};
  std::vector<std::tuple<uint8_t, uint8_t, uint8_t, uint16_t>> expected;
  auto five = [&](uint8_t unit, uint8_t selector, uint16_t length) {
    for (uint8_t r : all) expected.emplace_back(unit, selector, r, length);
  };
  // Each length is the width of that control's answer: 4 bytes for exposure time, 2 for focus and
  // zoom, and 8 for pan/tilt as two 4-byte halves.
  five(kTerminal, 0x04, 4);
  five(kTerminal, 0x06, 2);
  // Focus auto (0x08) is a 1-byte switch, so only its default and current value are read and it
  // has no range.
  expected.emplace_back(kTerminal, 0x08, UVC_GET_DEF, 1);
  expected.emplace_back(kTerminal, 0x08, UVC_GET_CUR, 1);
  five(kTerminal, 0x0B, 2);
  five(kTerminal, 0x0D, 8);
  // The auto-exposure mode (0x02) is read only for its 1-byte default.
  expected.emplace_back(kTerminal, 0x02, UVC_GET_DEF, 1);
  // Seven 2-byte proc-amp controls are read in full, and then white-balance temperature auto
  // (0x0B) only for its 1-byte default.
  for (uint8_t selector : {0x02, 0x03, 0x06, 0x07, 0x08, 0x09, 0x0A}) five(kProcessing, selector, 2);
  expected.emplace_back(kProcessing, 0x0B, UVC_GET_DEF, 1);
  // Backlight comes after them. The power line (0x05) gets maximum, minimum and default but no
  // resolution or current, and gain comes last. The sequence is not selector order, so the whole
  // vector pins it.
  five(kProcessing, 0x01, 2);
  expected.emplace_back(kProcessing, 0x05, UVC_GET_MAX, 1);
  expected.emplace_back(kProcessing, 0x05, UVC_GET_MIN, 1);
  expected.emplace_back(kProcessing, 0x05, UVC_GET_DEF, 1);
  five(kProcessing, 0x04, 2);
  // The vectors are compared whole, so an extra, missing or reordered request fails.
  EXPECT_EQ(asked, expected);
}

TEST_F(ControlsTest, ItemTablesFollowWhatTheUnitsDeclare) {
  struct Case {
    std::vector<uint8_t> terminal, processing;
    bool privacyThroughUnit;
    std::vector<ULONG> cameraItems, procAmpItems;
  };
  const Case cases[] = {
      // Pan/tilt alone, privacy not through the unit: exactly PAN and TILT.
      {{0x0D}, {0x02}, false, {KSPROPERTY_CAMERACONTROL_PAN, KSPROPERTY_CAMERACONTROL_TILT},
       {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS}},
      // Nothing declared: both sets empty.
      {{}, {}, false, {}, {}},
      // Privacy through the extension unit needs no camera-terminal bit.
      {{}, {}, true, {KSPROPERTY_CAMERACONTROL_PRIVACY}, {}},
      // Every control: the standard privacy selector, iris and roll.
      {{0x02, 0x04, 0x06, 0x08, 0x09, 0x0B, 0x0D, 0x0F, 0x11},
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D},
       false,
       {KSPROPERTY_CAMERACONTROL_EXPOSURE, KSPROPERTY_CAMERACONTROL_FOCUS, KSPROPERTY_CAMERACONTROL_IRIS,
        KSPROPERTY_CAMERACONTROL_ZOOM, KSPROPERTY_CAMERACONTROL_PAN, KSPROPERTY_CAMERACONTROL_TILT,
        KSPROPERTY_CAMERACONTROL_ROLL, KSPROPERTY_CAMERACONTROL_PRIVACY},
       {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, KSPROPERTY_VIDEOPROCAMP_CONTRAST, KSPROPERTY_VIDEOPROCAMP_HUE,
        KSPROPERTY_VIDEOPROCAMP_SATURATION, KSPROPERTY_VIDEOPROCAMP_SHARPNESS, KSPROPERTY_VIDEOPROCAMP_GAMMA,
        KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION,
        KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY, KSPROPERTY_VIDEOPROCAMP_GAIN}},
  };
  // Each case starts a fresh camera from its own profile.
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Start(WithUnits(c.terminal, c.processing, c.privacyThroughUnit)));
    EXPECT_EQ(ItemIds(Ext(), 0), c.cameraItems);
    EXPECT_EQ(ItemIds(Ext(), 1), c.procAmpItems);
    // A restart rebuilds the same tables.
    ASSERT_EQ(Capture()->InitializeControlRanges(), STATUS_SUCCESS);
    EXPECT_EQ(ItemIds(Ext(), 0), c.cameraItems);
    EXPECT_EQ(ItemIds(Ext(), 1), c.procAmpItems);
  }
}

TEST_F(ControlsTest, AnswersAreReadAtTheirWidth) {
  camera::Profile p = WithUnits({0x0B, 0x0D, 0x0F, 0x11}, {0x02, 0x05, 0x06}, false);
  // Roll's default of -1 reads as 65535 on the camera terminal; hue's stays -1 on the processing unit.
  p.controls.push_back({kTerminal, 0x0F, 0, {}, {-180}, {180}, {2}, {-1}});
  p.controls.push_back({kProcessing, 0x06, 0, {}, {-180}, {180}, {1}, {-1}});
  // Pan/tilt: a maximum of 180 x 3600 reads as 180; -3599 arc-seconds truncates to 0.
  p.controls.push_back({kTerminal, 0x0D, 0, {}, {-648000, -36000}, {648000, 36000}, {3600, 7200}, {-3599, 7200}});
  p.controls.push_back({kProcessing, 0x05, 0, {}, {0}, {2}, {1}, {2}});
  ASSERT_NO_FATAL_FAILURE(Start(p));
  PDEVICE_EXTENSION ext = Ext();
  // Roll's default is read as an unsigned 2-byte value: -1 is 0xFFFF, or 65535. Its minimum and
  // maximum still come out signed.
  EXPECT_EQ(ext->m_CameraDefault[16], 65535);
  EXPECT_EQ(Range(ext, 16), std::make_tuple(2, -180, 180));
  // Hue on the processing unit keeps its default of -1 as a signed value.
  EXPECT_EQ(ext->m_CameraDefault[2], -1);
  EXPECT_EQ(Range(ext, 15), std::make_tuple(1, -180, 180));
  EXPECT_EQ(Range(ext, 18), std::make_tuple(2, -10, 10));
  EXPECT_EQ(ext->m_CameraDefault[15], 0);
  EXPECT_EQ(ext->m_CameraDefault[18], 2);
  // A camera default of 60 Hz does not make the power line manual.
  EXPECT_EQ(ext->m_CameraDefault[8], 0);
  EXPECT_EQ(ext->m_ControlDefaults[8], 0);
  EXPECT_EQ(Range(ext, 8), std::make_tuple(1, 0, 2));
  // Privacy from the camera terminal: default and current value only, the range as it was built.
  EXPECT_EQ(Range(ext, 17), std::make_tuple(1, 0, 100));
}

TEST_F(ControlsTest, AStalledOrFailedRequestLeavesZeroAndTheRestIsRead) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The camera refuses brightness's maximum and the zoom's current value; contrast's default
  // fails on the wire.
  camera_model->AddRequestFault({{}, uint8_t{UVC_GET_MAX}, uint16_t{0x0200}, uint16_t{kProcessing << 8}});
  camera_model->AddRequestFault({{}, uint8_t{UVC_GET_CUR}, uint16_t{0x0B00}, uint16_t{kTerminal << 8}});
  camera_model->AddRequestFault(
      {{}, uint8_t{UVC_GET_DEF}, uint16_t{0x0300}, uint16_t{kProcessing << 8}, usbsim::Handshake::Crc});
  // The failures do not change the returned status. Each failed read leaves 0 in its own field,
  // and every later request is still sent.
  ASSERT_EQ(Capture()->InitializeControlRanges(), STATUS_SUCCESS);
  PDEVICE_EXTENSION ext = Ext();
  // Only brightness's maximum is lost, giving (1, 0, 0). Its default of 50 was read.
  EXPECT_EQ(Range(ext, 0), std::make_tuple(1, 0, 0));
  EXPECT_EQ(ext->m_ControlDefaults[0], 50);
  // Zoom's current value is 0 while its default of 100 was read.
  EXPECT_EQ(ext->m_CurrentValue[14], 0);
  EXPECT_EQ(ext->m_CameraDefault[14], 100);
  // Contrast's failed default gives 0 in both default arrays, while its range is intact.
  EXPECT_EQ(ext->m_CameraDefault[1], 0);
  EXPECT_EQ(ext->m_ControlDefaults[1], 0);
  EXPECT_EQ(Range(ext, 1), std::make_tuple(1, 0, 100));
  // Hue, read right after contrast's failed default, still gets its full signed range.
  EXPECT_EQ(ext->m_CameraDefault[2], 0);
  EXPECT_EQ(Range(ext, 2), std::make_tuple(1, -180, 180));
  // A failed read drops no item; all ten proc-amp items remain.
  EXPECT_EQ(ItemIds(ext, 1).size(), 10u);
}

TEST_F(ControlsTest, TheExtensionUnitsWhiteBalanceBoundsComeFromTheCapabilityBytes) {
  camera::Profile p = camera::DefaultProfile();
  auto& c = p.chip.capabilities;
  // Each value is a high byte followed by a low byte. The default pair packs as red << 16 | blue,
  // which gives 0x02300120.
  c[9] = 0x01, c[10] = 0x20, c[11] = 0x02, c[12] = 0x30;   // default: blue 0x0120, red 0x0230
  // The steps are single bytes, blue 4 and red 8, which pack to 0x00080004.
  c[13] = 0x04, c[14] = 0x08;                              // steps
  // The maxima are blue 0x03F0 and red 0x03E0, which pack to 0x03E003F0. The minima below pack the
  // same way to 0x00200010.
  c[15] = 0x03, c[16] = 0xF0, c[17] = 0x03, c[18] = 0xE0;  // maxima
  c[19] = 0x00, c[20] = 0x10, c[21] = 0x00, c[22] = 0x20;  // minima
  // Going by the green expectations: bytes 25 and 26 give the default 0x0140, byte 27 the step 2,
  // bytes 28 and 29 the maximum 0x03D0, and bytes 30 and 31 the minimum 0x0030.
  c[25] = 0x01, c[26] = 0x40, c[27] = 0x02, c[28] = 0x03, c[29] = 0xD0, c[30] = 0x00, c[31] = 0x30;
  c[24] = 0x01;
  ASSERT_NO_FATAL_FAILURE(Start(p));
  // Clearing here means only the lines printed by the second initialisation can match.
  harness::nt::ClearDebugLines();
  ASSERT_EQ(Capture()->InitializeControlRanges(), STATUS_SUCCESS);
  PDEVICE_EXTENSION ext = Ext();
  EXPECT_EQ(static_cast<ULONG>(ext->m_WBC.MaxValue), 0x03E003F0u);
  EXPECT_EQ(static_cast<ULONG>(ext->m_WBC.MinValue), 0x00200010u);
  EXPECT_EQ(static_cast<ULONG>(ext->m_WBC.DeviceDefault), 0x02300120u);
  EXPECT_EQ(ext->m_WBC.DefaultValue, ext->m_WBC.DeviceDefault);
  EXPECT_EQ(static_cast<ULONG>(ext->m_WBC.StepValue), 0x00080004u);
  EXPECT_EQ(ext->m_WBC_Green.MaxValue, 0x03D0);
  EXPECT_EQ(ext->m_WBC_Green.MinValue, 0x0030);
  EXPECT_EQ(ext->m_WBC_Green.DeviceDefault, 0x0140);
  EXPECT_EQ(ext->m_WBC_Green.StepValue, 2);
  // Green's DefaultValue stays 0 even though its DeviceDefault is 0x0140, unlike the blue/red
  // pair, whose DefaultValue equals its device default.
  EXPECT_EQ(ext->m_WBC_Green.DefaultValue, 0);
  EXPECT_EQ(ext->WBComponentAuto.DeviceDefault, 1);
  // The current values are the chip's, read through the unit's commands.
  EXPECT_EQ(static_cast<ULONG>(ext->m_WBC.CurrentValue), 0x02300120u);
  EXPECT_EQ(ext->m_WBC_Green.CurrentValue, 0x0140);
  EXPECT_EQ(ext->WBComponentAuto.CurrentValue, 1);
  // The lines print hex without leading zeros (0x2300120), with the driver's own spacing, so the
  // strings must match character for character.
  EXPECT_TRUE(harness::nt::HasDebugLine("pdx->m_WBC.CurrentValue=0x2300120"));
  EXPECT_TRUE(harness::nt::HasDebugLine("pdx->m_WBC_Green.CurrentValue=0x140"));
  EXPECT_TRUE(harness::nt::HasDebugLine("pdx->m_AuxLedMode.CurrentValue =0x0"));
  EXPECT_TRUE(harness::nt::HasDebugLine("WBC_RED_MAX_ADDR_H=0x3,WBC_RED_MAX_ADDR_L=0xe0"));
  EXPECT_TRUE(harness::nt::HasDebugLine("pdx->m_WBC.MaxValue=0x3e003f0,pdx->m_WBC.MinValue=0x200010"));
  EXPECT_TRUE(harness::nt::HasDebugLine("pdx->m_WBC_Green.MaxValue=0x3d0,pdx->m_WBC_Green.MinValue=0x30"));
  // The white-balance component never becomes a video-processing item.
  for (ULONG id : ItemIds(ext, 1)) EXPECT_NE(id, static_cast<ULONG>(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE_COMPONENT));
}

TEST_F(ControlsTest, PrivacyAndTheLedComeFromTheUnitAndAFailedReadLeavesTheirValues) {
  camera::Profile p = camera::DefaultProfile();
  p.chip.capabilities[7] = 1;  // privacy on by default
  ASSERT_NO_FATAL_FAILURE(Start(p));
  PDEVICE_EXTENSION ext = Ext();
  // The unit supplies privacy's default and current value, 1 here, and the LED mode, 0.
  EXPECT_EQ(ext->m_CameraDefault[17], 1);
  EXPECT_EQ(ext->m_CurrentValue[17], 1);
  EXPECT_EQ(ext->m_AuxLedMode.CurrentValue, 0);

  // Every read of the unit's commands fails: the values stay as they were.
  camera_model->AddRequestFault({{}, uint8_t{UVC_GET_CUR}, uint16_t{0x0600}, uint16_t{3 << 8}});
  // The sentinels 5 to 9 differ from anything the camera holds, so a kept value cannot be mistaken
  // for a re-read one.
  ext->m_CurrentValue[17] = 5;
  ext->m_AuxLedMode.CurrentValue = 6;
  ext->m_WBC.CurrentValue = 7;
  ext->m_WBC_Green.CurrentValue = 8;
  ext->WBComponentAuto.CurrentValue = 9;
  ASSERT_EQ(Capture()->InitializeControlRanges(), STATUS_SUCCESS);
  EXPECT_EQ(ext->m_CurrentValue[17], 5);
  EXPECT_EQ(ext->m_AuxLedMode.CurrentValue, 6);
  EXPECT_EQ(ext->m_WBC_Green.CurrentValue, 8);
  EXPECT_EQ(ext->WBComponentAuto.CurrentValue, 9);
  // Privacy is still the last camera item after the failed reads.
  EXPECT_EQ(ItemIds(ext, 0).back(), static_cast<ULONG>(KSPROPERTY_CAMERACONTROL_PRIVACY));
}

TEST_F(ControlsTest, WithoutTheExtensionUnitTheWhiteBalanceComponentsComeFromTheProcessingUnit) {
  // The terminal declares nothing, and the processing unit declares only the white-balance
  // component (0x0C) and its automatic mode (0x0D).
  camera::Profile p = WithUnits({}, {0x0C, 0x0D}, false);
  p.chip.capabilities.fill(0xFF);  // capability bytes unreadable: every feature flag set
  // Each list gives the first half and then the second. The minimum is 16/32, the maximum
  // 1000/900, the step 2/3 and the default 256/300.
  p.controls.push_back({kProcessing, 0x0C, 0, {}, {16, 32}, {1000, 900}, {2, 3}, {256, 300}});
  p.controls.push_back({kProcessing, 0x0D, 0, {}, {0}, {1}, {1}, {0}});
  ASSERT_NO_FATAL_FAILURE(Start(p));
  PDEVICE_EXTENSION ext = Ext();
  // Each pair packs as first | second << 16. For example, 1000 | 900 << 16 is 0x038403E8.
  EXPECT_EQ(ext->m_WBC.MaxValue, 1000 | 900 << 16);
  EXPECT_EQ(ext->m_WBC.MinValue, 16 | 32 << 16);
  EXPECT_EQ(ext->m_WBC.StepValue, 2 | 3 << 16);
  EXPECT_EQ(ext->m_WBC.DeviceDefault, 256 | 300 << 16);
  EXPECT_EQ(ext->WBComponentAuto.DeviceDefault, 0);
  // Neither set gets an item, because the component and its automatic mode produce none.
  EXPECT_TRUE(ItemIds(ext, 0).empty());
  EXPECT_TRUE(ItemIds(ext, 1).empty());
}

}  // namespace
