// Default settings and device switches: the DefaultSettings key replaces the camera's defaults
// where it has a value (without a range check), its switches reach the device, and a restore
// puts the reported defaults back to the camera's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../camera/src/transport_stream.h"
#include "controls_test_support.h"

namespace {

using controlstest::ControlsTest;

class DefaultSettingsTest : public ControlsTest {
 protected:
  static constexpr size_t kTsPacket = 188;

  std::u16string Defaults() { return NextDriverKey() + u"\\DefaultSettings"; }

  // Starts the transport-stream pin and reads it until `want` bytes came (reads that timed
  // out deliver a null packet, which is left out), then stops it.
  void ReadTransportStream(size_t want, std::vector<UCHAR>* stream) {
    PDEVICE_EXTENSION ext = Ext();
    ASSERT_TRUE(ext->m_bTsFormatPresent);
    ASSERT_EQ(camera->AllocateFrameBuffers(), STATUS_SUCCESS);
    ext->m_pCaptureDevice->m_bFrameBuffersReady = TRUE;
    const ULONG tsPin = static_cast<ULONG>(ext->m_TsPinIndex);
    camera->m_ReadSize[tsPin] = 4 * kTsPacket;
    ASSERT_EQ(camera->SelectVideoFormat(nullptr), STATUS_SUCCESS);
    KSPIN pin{};
    pin.Id = tsPin;
    ASSERT_EQ(camera->StartStreaming(nullptr, &pin), STATUS_SUCCESS);
    std::vector<UCHAR> out(4 * kTsPacket);
    EXPECT_TRUE(RunUntil([&] {
      if (!NT_SUCCESS(camera->ReadFrame(out.data(), nullptr, FALSE))) return false;
      const ULONG n = camera->m_TsBytesDelivered;
      const bool null = n == kTsPacket && out[0] == 0x47 && out[1] == 0x1F && out[2] == 0xFF;
      if (!null) stream->insert(stream->end(), out.begin(), out.begin() + n);
      return stream->size() >= want;
    }));
    EXPECT_EQ(camera->StopStreaming(tsPin), STATUS_SUCCESS);
    EXPECT_TRUE(RunUntil([&] { return camera->GetOutstandingIsoCount() == 0; }));
  }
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

// TSMuxEnable decides at device start whether the driver multiplexes a camera's H.264 frames:
// without it the transport-stream pin reads the camera's bytes as they came; with it the pin
// reads 188-byte packets, PAT and PMT first and the first frame as a PES on PID 0x100.
TEST_F(DefaultSettingsTest, TheTransportStreamMultiplexerFollowsTsMuxEnable) {
  camera::Profile h264 = camera::DefaultProfile();
  h264.descriptors.transport_stream->payload = camera::TsPayload::H264;
  const camera::Bytes first = camera::H264Stream().AccessUnit(0);
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "TSMuxEnable 1" : "no TSMuxEnable");
    if (on) harness::nt::RegistrySetDword(Defaults(), u"TSMuxEnable", 1);
    ASSERT_NO_FATAL_FAILURE(Start(h264));
    EXPECT_EQ(Ext()->TSMuxEnable, on ? 1u : 0u);
    EXPECT_EQ(camera->m_bTsMuxOn != 0, on);
    std::vector<UCHAR> stream;
    ASSERT_NO_FATAL_FAILURE(ReadTransportStream(8 * kTsPacket, &stream));
    if (!on) {
      ASSERT_GE(stream.size(), first.size());
      EXPECT_TRUE(std::equal(first.begin(), first.end(), stream.begin())) << "not the camera's bytes";
      continue;
    }
    // Packets only; the first ones the tables, then the frame's PES.
    ASSERT_EQ(stream.size() % kTsPacket, 0u);
    for (size_t at = 0; at < stream.size(); at += kTsPacket) ASSERT_EQ(stream[at], 0x47) << "at " << at;
    auto pid = [&](size_t packet) { return ((stream[packet * kTsPacket + 1] & 0x1F) << 8) | stream[packet * kTsPacket + 2]; };
    EXPECT_EQ(pid(0), 0x0000);
    EXPECT_EQ(pid(1), 0x0030);
    ASSERT_EQ(pid(2), 0x0100);
    const UCHAR* packet = &stream[2 * kTsPacket];
    ASSERT_TRUE(packet[1] & 0x40);  // a payload unit starts here
    size_t payload = 4 + ((packet[3] & 0x20) ? 1 + packet[4] : 0);
    const UCHAR* pes = packet + payload;
    ASSERT_EQ((std::vector<UCHAR>{pes[0], pes[1], pes[2], pes[3]}), (std::vector<UCHAR>{0, 0, 1, 0xE0}));
    const UCHAR* frame = pes + 9 + pes[8];
    size_t room = static_cast<size_t>(packet + kTsPacket - frame);
    size_t compare = std::min(room, first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + static_cast<ptrdiff_t>(compare), frame))
        << "the PES does not carry the camera's first frame";
  }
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
