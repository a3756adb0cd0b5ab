// Default settings and device switches: the DefaultSettings key replaces the camera's defaults
// where it has a value (without a range check), its switches reach the device, and a restore
// puts the reported defaults back to the camera's own.
#include <gtest/gtest.h>

#include <string>

#include "controls_test_support.h"

namespace {

using controlstest::ControlsTest;

class DefaultSettingsTest : public ControlsTest {
 protected:
  std::u16string Defaults() { return NextDriverKey() + u"\\DefaultSettings"; }
};

TEST_F(DefaultSettingsTest, WithoutValuesTheCamerasOwnDefaultsAreReported) {
  ASSERT_NO_FATAL_FAILURE(Start());
  PDEVICE_EXTENSION ext = Ext();
  EXPECT_EQ(ext->m_ControlDefaults[0], 50);   // brightness GET_DEF
  EXPECT_EQ(ext->m_ControlDefaults[10], -5);  // exposure, as a step
  EXPECT_EQ(ext->m_ControlDefaults[14], 100);
  EXPECT_EQ(ext->m_ControlDefaults[12], 1);   // focus auto
  EXPECT_EQ(ext->AEModeControl.DefaultValue, 8);
  EXPECT_EQ(ext->m_WBC.DefaultValue, 0x01000100);
  EXPECT_EQ(ext->PropertyPageControl, 0x2Fu);
  EXPECT_EQ(ext->DeNoiseMode_UIEnable, 0u);
  EXPECT_EQ(ext->SuspendEnable | ext->AutoStartEnable | ext->TSMuxEnable, 0u);
  EXPECT_EQ(camera->m_bCifViewAngle, 0);
  EXPECT_EQ(camera->m_HSclOffset, 0);
}

TEST_F(DefaultSettingsTest, RegistryValuesReplaceTheDefaultsWithoutARangeCheck) {
  const std::u16string key = Defaults();
  harness::nt::RegistrySetDword(key, u"Brightness", 400);  // outside the camera's 0..100
  harness::nt::RegistrySetDword(key, u"Exposure", static_cast<ULONG>(-3));
  harness::nt::RegistrySetDword(key, u"Pan", 20);
  harness::nt::RegistrySetDword(key, u"Tilt", static_cast<ULONG>(-7));
  harness::nt::RegistrySetDword(key, u"FocusAuto", 0);
  harness::nt::RegistrySetDword(key, u"AEModeControl", 1);
  harness::nt::RegistrySetDword(key, u"WBComponent", 0x00800090);
  harness::nt::RegistrySetDword(key, u"WBComponentGreen", 0x77);
  harness::nt::RegistrySetDword(key, u"Mirror", 1);
  harness::nt::RegistrySetDword(key, u"AuxLedMode", 0x0200);
  harness::nt::RegistrySetDword(key, u"PropertyPageControl", 0x40);
  harness::nt::RegistrySetDword(key, u"DeNoiseMode_UIEnable", 1);
  harness::nt::RegistrySetDword(key, u"CIFViewAngle", 1);
  harness::nt::RegistrySetDword(key, u"HSclOffset", 12);
  harness::nt::RegistrySetDword(key, u"TSMuxEnable", 1);
  harness::nt::RegistrySetString(key, u"Contrast", u"70");  // not a DWORD: the camera's default stays
  ASSERT_NO_FATAL_FAILURE(Start());
  PDEVICE_EXTENSION ext = Ext();
  EXPECT_EQ(ext->m_ControlDefaults[0], 400);
  EXPECT_EQ(ext->m_ControlDefaults[1], 50);
  EXPECT_EQ(ext->m_ControlDefaults[10], -3);
  EXPECT_EQ(ext->m_ControlDefaults[15], 20);
  EXPECT_EQ(ext->m_ControlDefaults[18], -7);
  EXPECT_EQ(ext->m_ControlDefaults[12], 0);
  EXPECT_EQ(ext->AEModeControl.DefaultValue, 1);
  EXPECT_EQ(ext->AEModeControl.DeviceDefault, 8);
  EXPECT_EQ(ext->m_WBC.DefaultValue, 0x00800090);
  EXPECT_EQ(ext->m_WBC_Green.DefaultValue, 0x77);
  EXPECT_EQ(ext->Mirror.DefaultValue, 1);
  EXPECT_EQ(ext->m_AuxLedMode.DefaultValue, 0x0200);
  EXPECT_EQ(ext->PropertyPageControl, 0x40u);
  EXPECT_EQ(ext->DeNoiseMode_UIEnable, 1u);
  EXPECT_EQ(camera->m_bCifViewAngle, 1);
  EXPECT_EQ(camera->m_HSclOffset, 12);
  EXPECT_EQ(ext->TSMuxEnable, 1u);
  // The camera defaults themselves stay the camera's.
  EXPECT_EQ(ext->m_CameraDefault[0], 50);
}

TEST_F(DefaultSettingsTest, TheLedDefaultIsReadOnlyWhenTheLedIsDrivenThroughTheUnit) {
  camera::Profile p = camera::DefaultProfile();
  p.chip.capabilities[0] = 0x01;
  harness::nt::RegistrySetDword(Defaults(), u"AuxLedMode", 0x0200);
  ASSERT_NO_FATAL_FAILURE(Start(p));
  EXPECT_EQ(Ext()->m_AuxLedMode.DefaultValue, 0);
}

TEST_F(DefaultSettingsTest, TheTransportStreamMultiplexerFollowsTsMuxEnable) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_FALSE(camera->m_bTsMuxOn);
  harness::nt::RegistrySetDword(Defaults(), u"TSMuxEnable", 1);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Ext()->TSMuxEnable, 1u);
}

TEST_F(DefaultSettingsTest, ARestoreReportsTheCamerasDefaultsAgainAndResetsDriverValues) {
  const std::u16string key = Defaults();
  harness::nt::RegistrySetDword(key, u"Brightness", 40);
  harness::nt::RegistrySetDword(key, u"FocusAuto", 0);
  harness::nt::RegistrySetDword(key, u"AEModeControl", 1);
  harness::nt::RegistrySetDword(key, u"Mirror", 1);
  harness::nt::RegistrySetDword(key, u"DeNoiseMode", 2);
  ASSERT_NO_FATAL_FAILURE(Start());
  PDEVICE_EXTENSION ext = Ext();
  ext->AEModeControl.CurrentValue = 8;
  ext->Mirror.CurrentValue = 0;
  ext->DeNoiseMode.CurrentValue = 0;
  ext->m_AuxLedMode.CurrentValue = 5;
  ext->SnapshotControl.CurrentValue = 6;
  ClearJournal();
  ASSERT_EQ(Capture()->LoadDefaultSettings(0, 1), STATUS_SUCCESS);
  EXPECT_EQ(ext->m_ControlDefaults[0], 50);
  EXPECT_EQ(ext->m_ControlDefaults[12], 0);  // focus auto keeps the registry's default
  EXPECT_EQ(ext->AEModeControl.CurrentValue, 1);
  EXPECT_EQ(ext->Mirror.CurrentValue, 1);
  EXPECT_EQ(ext->DeNoiseMode.CurrentValue, 2);
  EXPECT_EQ(ext->m_AuxLedMode.CurrentValue, 0);
  EXPECT_EQ(ext->SnapshotControl.CurrentValue, 6);  // not among the restored values
  EXPECT_TRUE(UnitRequests().empty());
}

// Every reported default of the camera's controls returns to the camera's own, the last
// index (tilt) included; focus auto alone keeps its default.
TEST_F(DefaultSettingsTest, ARestoreReachesEveryControlDefault) {
  ASSERT_NO_FATAL_FAILURE(Start());
  PDEVICE_EXTENSION ext = Ext();
  for (ULONG i = 0; i <= 18; ++i) {
    ext->m_CameraDefault[i] = static_cast<LONG>(100 + i);
    ext->m_ControlDefaults[i] = -1;
  }
  ASSERT_EQ(Capture()->LoadDefaultSettings(0, 1), STATUS_SUCCESS);
  for (ULONG i = 0; i <= 18; ++i) EXPECT_EQ(ext->m_ControlDefaults[i], i == 12 ? -1 : static_cast<LONG>(100 + i)) << i;
}

}  // namespace
