// Current settings: a load reads the Settings key up to its first missing value and sends what
// passes its bit and range test to the camera (converted), a save writes every value in its
// order; and when each build saves and loads them (start, stop, power-down while streaming).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "controls_test_support.h"
#include "streaming_support.h"

namespace {

using controlstest::ControlsTest;
using controlstest::kProcessing;
using controlstest::kTerminal;

// The values of a complete Settings key, in the order the driver saves them.
const char16_t* const kSaveNames[] = {
    u"Brightness", u"Contrast", u"Hue",       u"Saturation", u"Sharpness",         u"Gamma",
    u"WhiteBalance", u"WBComponent", u"BackLight", u"PowerLineFrequency", u"Gain", u"Exposure",
    u"Focus",      u"FocusAuto", u"Iris",     u"Zoom",       u"Pan",               u"Tilt",
    u"Roll",       u"Privacy",  u"WBTemperatureAuto", u"WBComponentAuto", u"Mirror", u"Flip",
    u"BWMode",     u"AEModeControl", u"AEPriorityControl", u"Rotation", u"SnapshotControl", u"AuxLedMode",
    u"DeNoiseMode", u"WBComponentGreen"};

using Values = std::map<std::u16string, LONG>;

// A Settings key as a save leaves it: every value the default camera would report, with changes.
Values SavedValues(const Values& changes) {
  // These values are those the default camera reports after a start. WBComponent 0x01000100 is red
  // 0x100 in the high half and blue 0x100 in the low half. ReinstallDriver is also written, though
  // a save does not write it, so a full key here has 33 values against the 32 in kSaveNames.
  Values v = {{u"Brightness", 50}, {u"Contrast", 50},  {u"Hue", 0},          {u"Saturation", 64},
              {u"Sharpness", 50},  {u"Gamma", 100},    {u"WhiteBalance", 4600}, {u"WBTemperatureAuto", 1},
              {u"WBComponent", 0x01000100}, {u"WBComponentAuto", 1}, {u"BackLight", 1}, {u"PowerLineFrequency", 1},
              {u"Gain", 0}, {u"Exposure", -5}, {u"FocusAuto", 1}, {u"Focus", 0}, {u"Iris", 0}, {u"Zoom", 100},
              {u"Pan", 0}, {u"Tilt", 0}, {u"Roll", 0}, {u"Privacy", 0}, {u"AEModeControl", 8},
              {u"AEPriorityControl", 0}, {u"Mirror", 0}, {u"Flip", 0}, {u"BWMode", 0}, {u"Rotation", 0},
              {u"AuxLedMode", 0}, {u"SnapshotControl", 0}, {u"DeNoiseMode", 0}, {u"WBComponentGreen", 0x100},
              {u"ReinstallDriver", 0}};
  // A change replaces a default or adds a name. Callers erase a name afterwards to leave a gap.
  for (const auto& [name, value] : changes) v[name] = value;
  return v;
}

void WriteValues(const std::u16string& key, const Values& values) {
  // Each LONG is stored as a REG_DWORD, so a negative value such as Hue -20 or Exposure -6 goes in
  // as its two's-complement ULONG.
  for (const auto& [name, value] : values) harness::nt::RegistrySetDword(key, name, static_cast<ULONG>(value));
}

// (unit, selector, value) of each SET_CUR; an 8-byte record gives its first half.
using Sent = std::vector<std::tuple<uint8_t, uint8_t, int64_t>>;

// Adds a registry-journal mark and a (unit, selector, value) view of the sent SET_CUR requests.
class CurrentSettingsTest : public ControlsTest {
 protected:
  std::u16string SettingsKey() { return Capture()->m_SettingsPath; }

  Sent SentValues() {
    Sent out;
    // An 8-byte pan/tilt record is reduced to its pan half. Any other record is read as up to 4
    // bytes, little-endian and unsigned, so a narrow negative value shows as a large positive one.
    for (const auto& r : Sets()) out.emplace_back(r.unit, r.selector, r.data.size() == 8 ? r.Half(0) : r.Value());
    return out;
  }

  // The journal is cleared first so that SentValues shows only this load. Across the file,
  // CurrentSettings(1, 1) loads the Settings key, (1, 0) saves to it, and (0, 0) saves to the
  // CustomDefaultSettings key.
  NTSTATUS Load() {
    ClearJournal();
    return Capture()->CurrentSettings(1, 1);
  }

  // Registry writes since the last mark.
  void Mark() { mark_ = harness::nt::RegistryJournal().size(); }
  // Copies the journal from the mark to its end. Mark must be called before the action being
  // examined, and before any Mark the slice starts at 0, so it covers the whole journal.
  std::vector<harness::nt::RegistryWrite> Written() {
    auto journal = harness::nt::RegistryJournal();
    return {journal.begin() + static_cast<std::ptrdiff_t>(mark_), journal.end()};
  }
  std::vector<std::u16string> WrittenNames() {
    std::vector<std::u16string> names;
    for (const auto& w : Written()) names.push_back(w.name);
    return names;
  }

 private:
  size_t mark_ = 0;
};

TEST_F(CurrentSettingsTest, WithoutSavedValuesEverySupportedControlIsSentTheCamerasValue) {
  ASSERT_NO_FATAL_FAILURE(Start());
  harness::nt::ClearDebugLines();
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  // Exposure goes out as 312, the time for its log2 default of -5: 10000 × 2^-5 = 312.5,
  // truncated. The power line is sent 0, the driver's automatic mode. Pan/tilt shows only its pan
  // half.
  const Sent expected = {
      {kProcessing, 0x02, 50}, {kProcessing, 0x03, 50}, {kProcessing, 0x06, 0},   {kProcessing, 0x07, 64},
      {kProcessing, 0x08, 50}, {kProcessing, 0x09, 100}, {kProcessing, 0x0A, 4600}, {kProcessing, 0x0B, 1},
      {kProcessing, 0x01, 1},  {kProcessing, 0x04, 0},  {kProcessing, 0x05, 0},  // automatic power line
      {kTerminal, 0x02, 8},    {kTerminal, 0x04, 312},  {kTerminal, 0x08, 1},    {kTerminal, 0x06, 0},
      {kTerminal, 0x0B, 100},  {kTerminal, 0x0D, 0},    {kTerminal, 0x03, 0},
  };
  EXPECT_EQ(SentValues(), expected);
  EXPECT_TRUE(harness::nt::HasDebugLine("Set FOCUSAUTO Current =1"));
  EXPECT_TRUE(harness::nt::HasDebugLine("Set CT_AE_PRIORITY_CONTROL Current =0"));
}

TEST_F(CurrentSettingsTest, SavedValuesAreLoadedConvertedAndSent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The changes cover a signed proc-amp value, a log2 exposure, pan and tilt in degrees, a
  // non-default auto-exposure mode and several driver-side values.
  WriteValues(SettingsKey(), SavedValues({{u"Brightness", 70}, {u"Hue", -20}, {u"Exposure", -6}, {u"Pan", 10},
                                          {u"Tilt", -5}, {u"AEModeControl", 1}, {u"Zoom", 300},
                                          {u"PowerLineFrequency", 2}, {u"Privacy", 1}, {u"Mirror", 1},
                                          {u"DeNoiseMode", 2}, {u"AEPriorityControl", 1}}));
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  PDEVICE_EXTENSION ext = Ext();
  EXPECT_EQ(ext->m_CurrentValue[0], 70);
  EXPECT_EQ(ext->m_CurrentValue[2], -20);
  EXPECT_EQ(ext->AEModeControl.CurrentValue, 1);
  EXPECT_EQ(ext->AEPriorityControl.CurrentValue, 1);
  EXPECT_EQ(ext->Mirror.CurrentValue, 1);
  EXPECT_EQ(ext->DeNoiseMode.CurrentValue, 2);
  // Privacy from the registry is the driver's state; the camera's own control is not touched.
  EXPECT_EQ(ext->m_CurrentValue[17], 1);
  // The camera's stored value shows the conversion and width each control was sent with.
  EXPECT_EQ(camera_model->ControlValue(kProcessing, 0x02), std::vector<int64_t>{70});
  EXPECT_EQ(camera_model->ControlValue(kProcessing, 0x06), std::vector<int64_t>{-20});
  EXPECT_EQ(camera_model->ControlValue(kProcessing, 0x05), std::vector<int64_t>{2});
  EXPECT_EQ(camera_model->ControlValue(kTerminal, 0x02), std::vector<int64_t>{1});
  // Exposure -6 is 2^-6 s, or 1/64 s, which is 10000 / 64 = 156.25 units and truncates to 156.
  EXPECT_EQ(camera_model->ControlValue(kTerminal, 0x04), std::vector<int64_t>{156});  // 10000 / 64
  EXPECT_EQ(camera_model->ControlValue(kTerminal, 0x0B), std::vector<int64_t>{300});
  EXPECT_EQ(camera_model->ControlValue(kTerminal, 0x03), std::vector<int64_t>{1});
  // Pan and tilt in one 8-byte request.
  int panTiltRequests = 0;
  // Pan 10° becomes 36000 arc-seconds in the first half, and tilt -5° becomes -18000 in the
  // second. Counting the requests ensures that pan and tilt share one 8-byte SET_CUR.
  for (const auto& r : Sets()) {
    if (r.unit != kTerminal || r.selector != 0x0D) continue;
    ++panTiltRequests;
    EXPECT_EQ(r.length, 8);
    EXPECT_EQ(r.Half(0), 36000);
    EXPECT_EQ(r.Half(1), -18000);
  }
  EXPECT_EQ(panTiltRequests, 1);
}

TEST_F(CurrentSettingsTest, TheMakersValuesGoThroughTheExtensionUnit) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // WBComponent 0x01230156 splits into blue 0x0156 (low half) and red 0x0123 (high half). Each
  // half goes to its own chip command.
  WriteValues(SettingsKey(), SavedValues({{u"WBComponent", 0x01230156}, {u"WBComponentAuto", 0},
                                          {u"WBComponentGreen", 0x01FF}, {u"AuxLedMode", 0x0200}}));
  harness::nt::ClearDebugLines();
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(camera_model->ChipCommandValue(camera::uvc::kCmdWbcBlue), 0x0156);
  EXPECT_EQ(camera_model->ChipCommandValue(camera::uvc::kCmdWbcRed), 0x0123);
  EXPECT_EQ(camera_model->ChipCommandValue(camera::uvc::kCmdWbcAuto), 0);
  EXPECT_EQ(camera_model->ChipCommandValue(camera::uvc::kCmdWbcGreen), 0x01FF);
  EXPECT_EQ(camera_model->ChipCommandValue(camera::uvc::kCmdAuxLed), 0x0200);
  // 19071318 is 0x01230156 in decimal, and 511 is 0x01FF.
  EXPECT_TRUE(harness::nt::HasDebugLine("Set WHITEBALANCEComponent Current =19071318"));
  EXPECT_TRUE(harness::nt::HasDebugLine("Set WHITEBALANCEComponentAuto Current =0"));
  EXPECT_TRUE(harness::nt::HasDebugLine("Set WHITEBALANCEComponentGreen Current =511"));

  // A component outside its bounds (red above 0x03FF) is not sent; neither is an automatic mode of 2.
  WriteValues(SettingsKey(), SavedValues({{u"WBComponent", 0x04000100}, {u"WBComponentAuto", 2}}));
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(camera_model->ChipCommandValue(camera::uvc::kCmdWbcRed), 0x0123);
  EXPECT_EQ(camera_model->ChipCommandValue(camera::uvc::kCmdWbcAuto), 0);
}

// A camera refuses a manual value while its automatic mode runs, as after power-up: a manual
// value saved with its automatic mode off must reach the camera after that mode is off.
TEST_F(CurrentSettingsTest, AManualValueSavedWithItsAutomaticModeOffTakes) {
  camera::Profile p = camera::DefaultProfile();
  p.chip.capabilities[8] |= 1;   // white-balance components through the processing unit
  p.chip.capabilities[23] |= 1;  // and their automatic mode too
  // The processing unit also declares the component and component-auto selectors, so both are
  // loaded and sent.
  for (auto& unit : p.descriptors.units) {
    if (unit.type != camera::UnitType::Processing) continue;
    unit.selectors.push_back(camera::uvc::kPuWhiteBalanceComponent);
    unit.selectors.push_back(camera::uvc::kPuWhiteBalanceComponentAuto);
  }
  struct Case {
    LONG automatic;
    int64_t temperature, red, blue;  // what the camera holds after the start
    std::vector<uint8_t> order;      // processing-unit selectors a load sends, in order
  };
  // Saved with the automatic modes on, the manual values are refused as before (the camera's
  // own 4600 and 0x100 stay) and each mode follows its value, as the load's order has it.
  const Case cases[] = {
      {0, 3000, 0x123, 0x156, {0x02, 0x03, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0A, 0x0D, 0x0C, 0x01, 0x04, 0x05}},
      {1, 4600, 0x100, 0x100, {0x02, 0x03, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x04, 0x05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.automatic);
    // The key is written before Start, so the start's own load reads it.
    WriteValues(NextDriverKey() + u"\\Settings",
                SavedValues({{u"WhiteBalance", 3000}, {u"WBTemperatureAuto", c.automatic},
                             {u"WBComponent", 0x01230156}, {u"WBComponentAuto", c.automatic}}));
    ASSERT_NO_FATAL_FAILURE(Start(p));  // a camera fresh from power-up: both automatic modes on
    EXPECT_EQ(camera_model->ControlValue(kProcessing, camera::uvc::kPuWhiteBalanceTemperature),
              std::vector<int64_t>{c.temperature});
    // The component reads back as blue first, then red.
    EXPECT_EQ(camera_model->ControlValue(kProcessing, camera::uvc::kPuWhiteBalanceComponent),
              (std::vector<int64_t>{c.blue, c.red}));
    EXPECT_EQ(camera_model->ControlValue(kProcessing, camera::uvc::kPuWhiteBalanceTemperatureAuto),
              std::vector<int64_t>{c.automatic});
    EXPECT_EQ(camera_model->ControlValue(kProcessing, camera::uvc::kPuWhiteBalanceComponentAuto),
              std::vector<int64_t>{c.automatic});
    // A second load, separate from the start's, records the order in which selectors are sent.
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    std::vector<uint8_t> order;
    for (const auto& [unit, selector, value] : SentValues()) {
      if (unit == kProcessing) order.push_back(selector);
    }
    EXPECT_EQ(order, c.order);
  }
}

// A camera that has never streamed starts from its own power-line default, but a value the
// Settings key holds is the one the start sent, and it stays.
TEST_F(CurrentSettingsTest, ASavedPowerLineFrequencyOutlivesTheFirstStartsReset) {
  struct Case {
    bool saved;
    LONG expected;
  };
  // When saved, 2 must survive the first start. When not saved, the power line stays 0, the
  // driver's automatic mode.
  for (const Case& c : {Case{true, 2}, Case{false, 0}}) {
    SCOPED_TRACE(c.saved);
    const std::u16string settings = NextDriverKey() + u"\\Settings";
    if (c.saved) WriteValues(settings, SavedValues({{u"PowerLineFrequency", 2}}));
    ASSERT_NO_FATAL_FAILURE(Start());
    // The sentinel 7 does not matter once the read reports no USBInitialized value in the Settings
    // key.
    ULONG initialized = 7;
    EXPECT_FALSE(harness::nt::RegistryGetDword(SettingsKey(), u"USBInitialized", &initialized));
    EXPECT_EQ(Ext()->m_CurrentValue[CONTROL_INDEX_POWER_LINE], c.expected);
    if (c.saved) {
      EXPECT_EQ(camera_model->ControlValue(kProcessing, 0x05), std::vector<int64_t>{2});
    }
    // A save straight after the start must write the same power-line value that the start left.
    Mark();
    ASSERT_EQ(Capture()->CurrentSettings(1, 0), STATUS_SUCCESS);
    ULONG v = 7;
    ASSERT_TRUE(harness::nt::RegistryGetDword(SettingsKey(), u"PowerLineFrequency", &v));
    EXPECT_EQ(static_cast<LONG>(v), c.expected);
  }
}

TEST_F(CurrentSettingsTest, TheLoadStopsAtTheFirstMissingValue) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // ReinstallDriver is set to 1 to show that a value after the gap is not loaded.
  Values values = SavedValues({{u"Brightness", 71}, {u"Zoom", 200}, {u"Tilt", 9}, {u"ReinstallDriver", 1}});
  // With Pan removed, the load stops there. Brightness and Zoom, which come before Pan, are
  // loaded, while Tilt, Flip and ReinstallDriver after it are not.
  values.erase(u"Pan");
  WriteValues(SettingsKey(), values);
  PDEVICE_EXTENSION ext = Ext();
  // The sentinels 3 and 4 prove that Tilt and Flip were left alone.
  ext->m_CurrentValue[18] = 3;
  ext->Flip.CurrentValue = 4;
  Mark();
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(ext->m_CurrentValue[0], 71);
  EXPECT_EQ(ext->m_CurrentValue[14], 200);
  EXPECT_EQ(ext->m_CurrentValue[18], 3);  // Tilt and everything after Pan keep their values
  EXPECT_EQ(ext->Flip.CurrentValue, 4);
  EXPECT_EQ(Capture()->m_ReinstallDriver, 0);
  // A load that stops early writes nothing back to the registry.
  EXPECT_TRUE(WrittenNames().empty());
}

TEST_F(CurrentSettingsTest, AValueOutsideItsRangeOrBitIsCachedButNotSent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char16_t* name;
    LONG value;
    uint8_t unit, selector;
    bool sent;
  };
  // Each case rewrites the whole key with one change, so an earlier bad value is gone. Only the
  // control's own (unit, selector) is looked for, because every other control is still sent its
  // default. Auto-exposure mode 8 is one bit; 0 has none and 9 (8 + 1) has two. Exposure 1 is
  // above its maximum of 0, the automatic switches accept only 0 or 1, and Pan 181 exceeds 180.
  const Case cases[] = {
      {u"Brightness", 500, kProcessing, 0x02, false}, {u"Brightness", 100, kProcessing, 0x02, true},
      {u"AEModeControl", 0, kTerminal, 0x02, false},  {u"AEModeControl", 8, kTerminal, 0x02, true},
      {u"AEModeControl", 9, kTerminal, 0x02, false},  {u"Exposure", 1, kTerminal, 0x04, false},
      {u"WBTemperatureAuto", 2, kProcessing, 0x0B, false}, {u"FocusAuto", 0, kTerminal, 0x08, true},
      {u"FocusAuto", 2, kTerminal, 0x08, false},      {u"Pan", 181, kTerminal, 0x0D, false},
      {u"AEPriorityControl", 2, kTerminal, 0x03, false}, {u"Iris", 5, kTerminal, 0x09, false},  // no iris
  };
  // Out-of-range values still land in the cache, as brightness 500 and priority 2 show.
  WriteValues(SettingsKey(), SavedValues({{u"Brightness", 500}, {u"AEPriorityControl", 2}}));
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->m_CurrentValue[0], 500);
  EXPECT_EQ(Ext()->AEPriorityControl.CurrentValue, 2);
  for (const Case& c : cases) {
    WriteValues(SettingsKey(), SavedValues({{c.name, c.value}}));
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    bool found = false;
    for (const auto& [unit, selector, value] : SentValues()) found |= unit == c.unit && selector == c.selector;
    EXPECT_EQ(found, c.sent) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) << " "
                             << c.value;
  }
}

TEST_F(CurrentSettingsTest, AfterAReturnToD0TheCachedPrivacyIsSentAndTheSavedOneIgnored) {
  camera::Profile p = camera::DefaultProfile();
  p.chip.capabilities[6] = 0x01;  // privacy on the camera terminal
  for (auto& unit : p.descriptors.units) {
    // The terminal also declares selector 0x11, the UVC privacy control, so privacy has a camera
    // request.
    if (unit.type == camera::UnitType::Camera) unit.selectors.push_back(0x11);
  }
  ASSERT_NO_FATAL_FAILURE(Start(p));
  WriteValues(SettingsKey(), SavedValues({{u"Privacy", 1}}));
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->m_CurrentValue[17], 1);
  // A normal load caches the saved privacy but sends no SET_CUR to 0x11.
  for (const auto& [unit, selector, value] : SentValues()) EXPECT_NE(selector == 0x11 && unit == kTerminal, true);

  WriteValues(SettingsKey(), SavedValues({{u"Privacy", 0}}));
  // With m_bResumed set, the load sends the cached 1 to the camera and ignores the saved 0.
  Capture()->m_bResumed = TRUE;
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->m_CurrentValue[17], 1);
  EXPECT_EQ(camera_model->ControlValue(kTerminal, 0x11), std::vector<int64_t>{1});
}

TEST_F(CurrentSettingsTest, ReinstallPutsThePriorityBackToItsDefaultOnce) {
  // Writing priority 1 to DefaultSettings and ReinstallDriver 1 to Settings before the start makes
  // the start apply the default.
  harness::nt::RegistrySetDword(NextDriverKey() + u"\\DefaultSettings", u"AEPriorityControl", 1);
  WriteValues(NextDriverKey() + u"\\Settings", SavedValues({{u"ReinstallDriver", 1}}));
  ASSERT_NO_FATAL_FAILURE(Start());
  PDEVICE_EXTENSION ext = Ext();
  // Index 20 holds the copy of the priority, which also reaches the terminal's selector 0x03.
  EXPECT_EQ(ext->m_CurrentValue[20], 1);
  EXPECT_EQ(ext->AEPriorityControl.CurrentValue, 1);
  EXPECT_EQ(camera_model->ControlValue(kTerminal, 0x03), std::vector<int64_t>{1});
  ULONG reinstall = 7, priority = 7;
  ASSERT_TRUE(harness::nt::RegistryGetDword(SettingsKey(), u"ReinstallDriver", &reinstall));
  ASSERT_TRUE(harness::nt::RegistryGetDword(SettingsKey(), u"AEPriorityControl", &priority));
  // The start writes ReinstallDriver back as 0 and saves priority 1, so the reset happens once.
  // The load at 708 then finds nothing to reset and writes nothing.
  EXPECT_EQ(reinstall, 0u);
  EXPECT_EQ(priority, 1u);
  EXPECT_EQ(Capture()->m_ReinstallDriver, 0);

  Mark();
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_TRUE(WrittenNames().empty());
}

TEST_F(CurrentSettingsTest, ASaveWritesEveryValueInItsOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  PDEVICE_EXTENSION ext = Ext();
  ext->m_CurrentValue[0] = 42;
  ext->AEModeControl.CurrentValue = 4;
  // Only AEModeControl.CurrentValue (4) is saved, never the copy at index 19.
  ext->m_CurrentValue[19] = 9;  // the copy is not what is saved
  ext->m_WBC_Green.CurrentValue = 0x123;
  Mark();
  ASSERT_EQ(Capture()->CurrentSettings(1, 0), STATUS_SUCCESS);
  auto journal = Written();
  // A save writes all 32 names, changed or not, each as a 4-byte REG_DWORD in kSaveNames order.
  ASSERT_EQ(journal.size(), std::size(kSaveNames));
  for (size_t i = 0; i < journal.size(); ++i) {
    EXPECT_EQ(journal[i].name, kSaveNames[i]);
    EXPECT_EQ(journal[i].key, SettingsKey());
    EXPECT_EQ(journal[i].type, static_cast<ULONG>(REG_DWORD));
    EXPECT_EQ(journal[i].data.size(), 4u);
  }
  ULONG v = 0;
  ASSERT_TRUE(harness::nt::RegistryGetDword(SettingsKey(), u"Brightness", &v));
  EXPECT_EQ(v, 42u);
  ASSERT_TRUE(harness::nt::RegistryGetDword(SettingsKey(), u"AEModeControl", &v));
  EXPECT_EQ(v, 4u);
  ASSERT_TRUE(harness::nt::RegistryGetDword(SettingsKey(), u"WBComponentGreen", &v));
  EXPECT_EQ(v, 0x123u);

  // The user's defaults go to the CustomDefaultSettings key.
  Mark();
  // CurrentSettings(0, 0) writes the same 32 values to the CustomDefaultSettings key.
  ASSERT_EQ(Capture()->CurrentSettings(0, 0), STATUS_SUCCESS);
  journal = Written();
  ASSERT_EQ(journal.size(), std::size(kSaveNames));
  EXPECT_EQ(journal[0].key, std::u16string(camera->m_CustomDefaultSettingsPath));
}

// Every saved value comes from its own place: each place holds a value of its own, so a row
// that reads a neighbour's place (focus and focus auto, pan and tilt) shows.
TEST_F(CurrentSettingsTest, EachSavedValueIsItsOwnControls) {
  ASSERT_NO_FATAL_FAILURE(Start());
  PDEVICE_EXTENSION ext = Ext();
  LONG* current = ext->m_CurrentValue;
  // The indices do not follow name order: focus is 11 and focus auto 12, roll is 16 and tilt 18. A
  // std::map iterates in name order, so the numbers 1000 onward are handed out alphabetically,
  // giving each place a value different from every other.
  const std::map<std::u16string, LONG*> places = {
      {u"Brightness", &current[0]}, {u"Contrast", &current[1]}, {u"Hue", &current[2]},
      {u"Saturation", &current[3]}, {u"Sharpness", &current[4]}, {u"Gamma", &current[5]},
      {u"WhiteBalance", &current[6]}, {u"WBComponent", &ext->m_WBC.CurrentValue}, {u"BackLight", &current[7]},
      {u"PowerLineFrequency", &current[8]}, {u"Gain", &current[9]}, {u"Exposure", &current[10]},
      {u"Focus", &current[11]}, {u"FocusAuto", &current[12]}, {u"Iris", &current[13]}, {u"Zoom", &current[14]},
      {u"Pan", &current[15]}, {u"Tilt", &current[18]}, {u"Roll", &current[16]}, {u"Privacy", &current[17]},
      {u"WBTemperatureAuto", &ext->WBTemperatureAuto.CurrentValue},
      {u"WBComponentAuto", &ext->WBComponentAuto.CurrentValue}, {u"Mirror", &ext->Mirror.CurrentValue},
      {u"Flip", &ext->Flip.CurrentValue}, {u"BWMode", &ext->BWMode.CurrentValue},
      {u"AEModeControl", &ext->AEModeControl.CurrentValue}, {u"AEPriorityControl", &ext->AEPriorityControl.CurrentValue},
      {u"Rotation", &ext->Rotation.CurrentValue}, {u"SnapshotControl", &ext->SnapshotControl.CurrentValue},
      {u"AuxLedMode", &ext->m_AuxLedMode.CurrentValue}, {u"DeNoiseMode", &ext->DeNoiseMode.CurrentValue},
      {u"WBComponentGreen", &ext->m_WBC_Green.CurrentValue},
  };
  // 32 places means every saved name is covered.
  ASSERT_EQ(places.size(), std::size(kSaveNames));
  LONG next = 1000;
  for (const auto& [name, place] : places) *place = next++;
  // If a save read index 19 or 20 instead of the auto-exposure fields, it would write -1 or -2.
  current[19] = -1;  // the auto-exposure mode's copy is not what is saved
  current[20] = -2;
  ASSERT_EQ(Capture()->CurrentSettings(1, 0), STATUS_SUCCESS);
  for (const auto& [name, place] : places) {
    ULONG v = 0;
    ASSERT_TRUE(harness::nt::RegistryGetDword(SettingsKey(), name, &v));
    EXPECT_EQ(static_cast<LONG>(v), *place) << std::string(name.begin(), name.end());
  }
}

TEST_F(CurrentSettingsTest, AFailedWriteEndsTheSaveExceptForThreeValues) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A failed write of any of these three names does not end the save. Rotation, AuxLedMode and
  // DeNoiseMode after them are still written, and the result is success.
  for (const char16_t* name : {u"AEPriorityControl", u"SnapshotControl", u"WBComponentGreen"}) {
    harness::nt::FailRegistryWrite(name, STATUS_ACCESS_DENIED);
  }
  Mark();
  EXPECT_EQ(Capture()->CurrentSettings(1, 0), STATUS_SUCCESS);
  std::vector<std::u16string> written = WrittenNames();
  for (const char16_t* name : {u"Rotation", u"AuxLedMode", u"DeNoiseMode"}) {
    EXPECT_NE(std::find(written.begin(), written.end(), name), written.end());
  }
  harness::nt::ClearRegistryFaults();

  // A failed Gain write ends the save with that status. Exposure, the next name, is missing, and
  // PowerLineFrequency before it is present.
  harness::nt::FailRegistryWrite(u"Gain", STATUS_ACCESS_DENIED);
  Mark();
  EXPECT_EQ(Capture()->CurrentSettings(1, 0), STATUS_ACCESS_DENIED);
  written = WrittenNames();
  EXPECT_EQ(std::find(written.begin(), written.end(), u"Exposure"), written.end());
  EXPECT_NE(std::find(written.begin(), written.end(), u"PowerLineFrequency"), written.end());
  harness::nt::ClearRegistryFaults();
}

TEST_F(CurrentSettingsTest, SettingsSavedAtStopAreLoadedAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::u16string settings = SettingsKey();
  // Indices 0 and 14 are brightness and zoom. Stopping the device saves them to the Settings key.
  ASSERT_EQ(camera->AccessControl(0, TRUE, 70), STATUS_SUCCESS);
  ASSERT_EQ(camera->AccessControl(14, TRUE, 321), STATUS_SUCCESS);
  ASSERT_EQ(machine->Stop(*device), STATUS_SUCCESS);
  ULONG v = 0;
  ASSERT_TRUE(harness::nt::RegistryGetDword(settings, u"Brightness", &v));
  EXPECT_EQ(v, 70u);
  ASSERT_TRUE(harness::nt::RegistryGetDword(settings, u"Zoom", &v));
  EXPECT_EQ(v, 321u);

  // The next start sends what the Settings key holds then.
  harness::nt::RegistrySetDword(settings, u"Brightness", 55);
  harness::nt::RegistrySetDword(settings, u"Zoom", 222);
  ASSERT_EQ(machine->Start(*device), STATUS_SUCCESS);
  EXPECT_EQ(camera_model->ControlValue(kProcessing, 0x02), std::vector<int64_t>{55});
  EXPECT_EQ(camera_model->ControlValue(kTerminal, 0x0B), std::vector<int64_t>{222});
  EXPECT_EQ(Ext()->m_CurrentValue[0], 55);
}

TEST_F(CurrentSettingsTest, WithoutMemoryForTheQueryTableNothingIsReadOrSent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  WriteValues(SettingsKey(), SavedValues({{u"Brightness", 90}}));
  // Every PagedPool allocation fails, and both loaders return STATUS_INSUFFICIENT_RESOURCES before
  // reading a value or sending a request.
  harness::nt::FailAllocationsWhere([](POOL_TYPE type, ULONG, size_t) { return type == PagedPool; });
  EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Capture()->LoadDefaultSettings(0, 0), STATUS_INSUFFICIENT_RESOURCES);
  harness::nt::ClearPoolFaults();
  EXPECT_TRUE(Sets().empty());
  // Brightness keeps the start's 50 even though 90 was saved.
  EXPECT_EQ(Ext()->m_CurrentValue[0], 50);
}

class PowerDownSettingsTest : public StreamingTest {};

TEST_F(PowerDownSettingsTest, PowerDownWhileStreamingSavesTheSettingsOnlyInTheWindows10Build) {
  Start();
  KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
  ASSERT_EQ(Run(header), STATUS_SUCCESS);
  // The stream state is forced to KSSTATE_RUN so that the power-down finds the camera streaming.
  DevExt(*device)->m_VideoStreamState = KSSTATE_RUN;
  ASSERT_EQ(camera->AccessControl(0, TRUE, 66), STATUS_SUCCESS);
  EXPECT_EQ(machine->SetPower(*device, PowerDeviceD3), STATUS_SUCCESS);
  ULONG v = 0;
  const bool saved = harness::nt::RegistryGetDword(DevExt(*device)->m_pCaptureDevice->m_SettingsPath, u"Brightness", &v);
  // kBuild selects the expectation. The Win10 build saves brightness 66 at D3, and any other build
  // leaves Brightness unwritten.
  if (kBuild == host::DriverBuild::Win10) {
    ASSERT_TRUE(saved);
    EXPECT_EQ(v, 66u);
  } else {
    EXPECT_FALSE(saved);
  }
  // The streaming harness must still report drained after the power-down.
  EXPECT_TRUE(Drained());
}

}  // namespace
