// The private sets through the filter: a chip register byte, the private controls with their
// records and the bounds the capability bytes give, the defaults requests, and digital zoom.
#include <gtest/gtest.h>

#include "property_test_support.h"

namespace {

using namespace proptest;

// Byte offsets of the bound fields in a property record, read with At; the value field sits at
// kValue from the support header, and tests check offsets 28 and 32 stay zero for zoom gets.
constexpr size_t kMin = 28, kMax = 32, kDefault = 36, kStep = 40;
// Command numbers that open each 7-byte command write, as the expected writes below show; the LED
// uses command 0.
constexpr uint8_t kCmdWbcLow = 1, kCmdWbcHigh = 2, kCmdWbcAuto = 3, kCmdGreen = 5;

class PrivatePropertyTest : public PropertyTest {
 protected:
  // The caller's buffer is replaced by a fresh 304-byte record first, so nothing left in it from
  // an earlier get can pass for a value.
  PropertyResult GetCustom(ULONG id, Bytes* data) {
    *data = Record(304);
    return Get(PROPSETID_CUSTOM_PROP, id, *data, Record(304));
  }
  NTSTATUS SetCustom(ULONG id, int32_t value) {
    // Only the status is kept; tests read the stored value back through GetCustom or check the
    // unit transfers.
    Bytes data = Record(304, kValue, value);
    return Set(PROPSETID_CUSTOM_PROP, id, data, Record(304)).status;
  }
  // The command writes (selector 6 SET_CUR without the read flag) sent to the maker's unit.
  std::vector<Bytes> CommandWrites() {
    std::vector<Bytes> out;
    for (const auto& t : UnitTransfers()) {
      // Transfers are kept in the order recorded, so tests can compare exact write sequences; byte
      // 6 being zero is how a write is told from a read.
      if (t.setup.bRequest == UVC_SET_CUR && t.setup.wValue == 0x0600 && t.data.size() == 7 && t.data[6] == 0) {
        out.push_back(t.data);
      }
    }
    return out;
  }
};

TEST_F(PrivatePropertyTest, TheRegisterSetReadsAndWritesOneByteOfTheChip) {
  camera::Profile profile = camera::DefaultProfile();
  profile.chip.registers = {{0x1234, {0x5A}}};
  ASSERT_NO_FATAL_FAILURE(Open(profile));
  // The register byte comes back at offset 28 of the 40-byte record, which the get reports as
  // fully used.
  Bytes data = Record(40, 24, 0xABCD1234);  // only the low 16 bits address
  PropertyResult r = Get(PROPSETID_CUSTOM_ASICREGISTER, 0, data, Record(40));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 40u);
  EXPECT_EQ(data[28], 0x5A);

  Bytes write = Record(40, 24, 0x1234);
  write[28] = 0xC3;
  // Item 1 writes the byte at offset 28 to the register at offset 24; the chip model shows 0xC3 at
  // 0x1234 afterwards.
  ASSERT_EQ(Set(PROPSETID_CUSTOM_ASICREGISTER, 1, write, Record(40)).status, STATUS_SUCCESS);
  EXPECT_EQ(camera_model->ChipRegister(0x1234), 0xC3);
}

TEST_F(PrivatePropertyTest, StoredControlsKeepTheirValues) {
  ASSERT_NO_FATAL_FAILURE(Open());
  struct Case {
    ULONG id;
    int32_t value;
    NTSTATUS set_status;
  };
  // Rotation and snapshot refuse the set with NOT_SUPPORTED, yet the loop expects every value,
  // theirs included, to read back as given.
  const Case cases[] = {
      {CUSTOM_PROP_MIRROR, 1, STATUS_SUCCESS},          {CUSTOM_PROP_FLIP, 1, STATUS_SUCCESS},
      {CUSTOM_PROP_BW_MODE, 1, STATUS_SUCCESS},         {CUSTOM_PROP_STILL_SIZE, 5, STATUS_SUCCESS},
      {CUSTOM_PROP_ROTATION, 2, STATUS_NOT_SUPPORTED},  {CUSTOM_PROP_SNAPSHOT, 1, STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(SetCustom(c.id, c.value), c.set_status);
    Bytes data;
    ASSERT_EQ(GetCustom(c.id, &data).status, STATUS_SUCCESS);
    EXPECT_EQ(At(data, kValue), c.value);
  }
  // None of these controls reach the camera's unit; they are held by the driver alone.
  EXPECT_TRUE(UnitTransfers().empty());
  // Flip and mirror also show in the zoom set's orientation item.
  Bytes zoom = Record(40);
  ASSERT_EQ(Get(PROPSETID_CUSTOM_DIGITALZOOM, 18, zoom, Record(40)).status, STATUS_SUCCESS);
  // Mirror and flip were both set to 1 above, so the orientation item reads 1 | 2 = 3.
  EXPECT_EQ(At(zoom, kValue), 3);
}

// The zoom set's orientation item: flip in bit 1, mirror in bit 0.
TEST_F(PrivatePropertyTest, TheOrientationItemHoldsFlipAboveMirror) {
  ASSERT_NO_FATAL_FAILURE(Open());
  struct Case {
    int32_t mirror, flip, reported;
  };
  // Each case sets both mirror and flip before reading, so the previous case leaves nothing
  // behind.
  for (const Case& c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{0, 1, 2}, Case{1, 1, 3}}) {
    SCOPED_TRACE(testing::Message() << "mirror " << c.mirror << " flip " << c.flip);
    ASSERT_EQ(SetCustom(CUSTOM_PROP_MIRROR, c.mirror), STATUS_SUCCESS);
    ASSERT_EQ(SetCustom(CUSTOM_PROP_FLIP, c.flip), STATUS_SUCCESS);
    Bytes zoom = Record(40);
    ASSERT_EQ(Get(PROPSETID_CUSTOM_DIGITALZOOM, 18, zoom, Record(40)).status, STATUS_SUCCESS);
    EXPECT_EQ(At(zoom, kValue), c.reported);
  }
}

TEST_F(PrivatePropertyTest, ReadOnlyFactsAndRefusedIds) {
  ASSERT_NO_FATAL_FAILURE(Open());
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  // Width and height come from the current resolution index, set here directly to 640x480 without
  // streaming.
  camera->m_ResolutionIndex = ResolutionIndex(640, 480);
  struct Case {
    ULONG id;
    NTSTATUS get;
    int32_t value;
  };
  // The capability fact is reported inverted from m_CapabilityBit2, and item 8 is not implemented
  // for gets.
  const Case cases[] = {
      {CUSTOM_PROP_FRAME_WIDTH, STATUS_SUCCESS, 640},
      {CUSTOM_PROP_FRAME_HEIGHT, STATUS_SUCCESS, 480},
      {CUSTOM_PROP_PROPERTY_PAGE, STATUS_SUCCESS, static_cast<int32_t>(pDevExt->PropertyPageControl)},
      {CUSTOM_PROP_STILL_METHOD, STATUS_SUCCESS, pDevExt->m_StillCaptureMethod},
      {CUSTOM_PROP_CAPABILITY, STATUS_SUCCESS, pDevExt->m_CapabilityBit2 ? 0 : 1},
      {CUSTOM_PROP_STREAM_FORMAT, STATUS_SUCCESS, static_cast<int32_t>(camera->m_StreamFormatCode[0])},
      {8, STATUS_NOT_IMPLEMENTED, 0},
      {CUSTOM_PROP_DENOISE_MODE, STATUS_NOT_SUPPORTED, 0},  // the DeNoiseMode UI switch is off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Bytes data;
    EXPECT_EQ(GetCustom(c.id, &data).status, c.get);
    if (c.get == STATUS_SUCCESS) {
      EXPECT_EQ(At(data, kValue), c.value);
    }
  }
  // These ids refuse any set with NOT_IMPLEMENTED, whatever the value.
  for (ULONG id : {ULONG{7}, ULONG{8}, ULONG{10}, ULONG{11}, ULONG{19}, ULONG{24}}) {
    EXPECT_EQ(SetCustom(id, 1), STATUS_NOT_IMPLEMENTED) << id;
  }
  // With the UI switch on the get succeeds, while the set still answers NOT_SUPPORTED but leaves 2
  // to read back, within bounds 0 to 3 in steps of 1.
  pDevExt->DeNoiseMode_UIEnable = 1;
  ASSERT_EQ(SetCustom(CUSTOM_PROP_DENOISE_MODE, 2), STATUS_NOT_SUPPORTED);
  Bytes data;
  ASSERT_EQ(GetCustom(CUSTOM_PROP_DENOISE_MODE, &data).status, STATUS_SUCCESS);
  EXPECT_EQ(At(data, kValue), 2);
  EXPECT_EQ(At(data, kMin), 0);
  EXPECT_EQ(At(data, kMax), 3);
  EXPECT_EQ(At(data, kStep), 1);
}

TEST_F(PrivatePropertyTest, WhiteBalanceComponentsGoThroughTheUnitWithinTheirBounds) {
  ASSERT_NO_FATAL_FAILURE(Open());
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  Bytes data;
  ASSERT_EQ(GetCustom(CUSTOM_PROP_WB_COMPONENT, &data).status, STATUS_SUCCESS);
  EXPECT_EQ(At(data, kMax), 0x03FF03FF);  // capability bytes 15-18
  EXPECT_EQ(At(data, kMin), 0);
  EXPECT_EQ(At(data, kStep), 0x00010001);
  // The default puts 0x0100 in each 16-bit half.
  EXPECT_EQ(At(data, kDefault), 0x01000100);

  // Blue in bits 0-15, red in 16-31: the bytes 56 04 23 01 send 56 04 then 23 01.
  ASSERT_EQ(SetCustom(CUSTOM_PROP_WB_COMPONENT, 0x01230356), STATUS_SUCCESS);
  // 0x01230356 splits into blue 0x0356 and red 0x0123; each goes out as command byte, zero, the
  // half in little-endian order, then three zeros, blue first.
  EXPECT_EQ(CommandWrites(), (std::vector<Bytes>{{kCmdWbcLow, 0, 0x56, 0x03, 0, 0, 0}, {kCmdWbcHigh, 0, 0x23, 0x01, 0, 0, 0}}));
  EXPECT_EQ(camera_model->ChipCommandValue(kCmdWbcLow), 0x0356);
  EXPECT_EQ(camera_model->ChipCommandValue(kCmdWbcHigh), 0x0123);
  ASSERT_EQ(GetCustom(CUSTOM_PROP_WB_COMPONENT, &data).status, STATUS_SUCCESS);
  EXPECT_EQ(At(data, kValue), 0x01230356);

  // Bits 8 and up, and the low byte, each outside its bound.
  Reset();
  // With the bound lowered to 0x03FF03F0, 0x04000000 puts red at 0x0400 above 0x03FF and
  // 0x000007FF puts blue at 0x07FF above 0x03F0; both are refused before any write.
  for (int32_t value : {0x04000000, 0x000007FF}) {
    pDevExt->m_WBC.MaxValue = 0x03FF03F0;
    EXPECT_EQ(SetCustom(CUSTOM_PROP_WB_COMPONENT, value), STATUS_INVALID_PARAMETER) << std::hex << value;
  }
  EXPECT_TRUE(CommandWrites().empty());

  // Green: a low byte outside its bounds changes nothing and still answers success.
  pDevExt->m_WBC_Green.MaxValue = 0x0380;
  // 0x0390 is above the green bound 0x0380, so no write goes out although the set reports success.
  ASSERT_EQ(SetCustom(CUSTOM_PROP_WB_COMPONENT_GREEN, 0x0390), STATUS_SUCCESS);
  EXPECT_TRUE(CommandWrites().empty());
  ASSERT_EQ(SetCustom(CUSTOM_PROP_WB_COMPONENT_GREEN, 0x0240), STATUS_SUCCESS);
  // 0x0240 is within bounds and goes out as command 5 with bytes 40 02.
  EXPECT_EQ(CommandWrites(), (std::vector<Bytes>{{kCmdGreen, 0, 0x40, 0x02, 0, 0, 0}}));
  ASSERT_EQ(GetCustom(CUSTOM_PROP_WB_COMPONENT_GREEN, &data).status, STATUS_SUCCESS);
  EXPECT_EQ(At(data, kValue), 0x0240);

  // Automatic component mode: 0 or 1 only.
  Reset();
  // Any value other than 0 or 1 is refused with no write; 0 then sends command 3 with a zero
  // value.
  EXPECT_EQ(SetCustom(CUSTOM_PROP_WB_COMPONENT_AUTO, 2), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(CommandWrites().empty());
  ASSERT_EQ(SetCustom(CUSTOM_PROP_WB_COMPONENT_AUTO, 0), STATUS_SUCCESS);
  EXPECT_EQ(CommandWrites(), (std::vector<Bytes>{{kCmdWbcAuto, 0, 0, 0, 0, 0, 0}}));
  ASSERT_EQ(GetCustom(CUSTOM_PROP_WB_COMPONENT_AUTO, &data).status, STATUS_SUCCESS);
  EXPECT_EQ(At(data, kValue), 0);
}

TEST_F(PrivatePropertyTest, ControlsTheCameraLacksAreNotSupported) {
  camera::Profile profile = camera::DefaultProfile();
  profile.chip.capabilities[0] |= 1;   // no LED through the unit
  profile.chip.capabilities[8] |= 1;   // components through the processing unit, which lacks them
  profile.chip.capabilities[23] |= 1;  // component auto likewise
  ASSERT_NO_FATAL_FAILURE(Open(profile));
  Bytes data;
  for (ULONG id : {ULONG{CUSTOM_PROP_AUXLED_MODE}, ULONG{CUSTOM_PROP_WB_COMPONENT}, ULONG{CUSTOM_PROP_WB_COMPONENT_GREEN},
                   ULONG{CUSTOM_PROP_WB_COMPONENT_AUTO}}) {
    // Each of the four gets answers NOT_SUPPORTED once its capability bit is set.
    EXPECT_EQ(GetCustom(id, &data).status, STATUS_NOT_SUPPORTED) << id;
  }
  EXPECT_TRUE(harness::nt::HasDebugLine("KSPROPERTY_CUSTOM_PROP_WBComponentControl NOT support"));
  // Their sets change nothing: the LED and green answer success, the mode is refused.
  EXPECT_EQ(SetCustom(CUSTOM_PROP_AUXLED_MODE, 0x0100), STATUS_SUCCESS);
  EXPECT_EQ(SetCustom(CUSTOM_PROP_WB_COMPONENT_GREEN, 0x10), STATUS_SUCCESS);
  // Mode 1 is in range yet refused here, unlike the LED and green sets, which answer success while
  // sending nothing.
  EXPECT_EQ(SetCustom(CUSTOM_PROP_WB_COMPONENT_AUTO, 1), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(CommandWrites().empty());
}

TEST_F(PrivatePropertyTest, TheLedReportsItsCapabilityBoundsAndIgnoresABrightnessOutsideThem) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Bytes data;
  ASSERT_EQ(GetCustom(CUSTOM_PROP_AUXLED_MODE, &data).status, STATUS_SUCCESS);
  EXPECT_EQ(At(data, kMin), 0);   // capability byte 5
  EXPECT_EQ(At(data, kMax), 3);   // byte 4
  EXPECT_EQ(At(data, kStep), 1);  // byte 3
  // The low byte is the mode and the high byte the brightness, so 0x0401 asks for mode 1 at
  // brightness 4.
  ASSERT_EQ(SetCustom(CUSTOM_PROP_AUXLED_MODE, 0x0401), STATUS_SUCCESS);  // brightness 4 > 3
  EXPECT_TRUE(CommandWrites().empty());
  ASSERT_EQ(SetCustom(CUSTOM_PROP_AUXLED_MODE, 0x0201), STATUS_SUCCESS);
  // 0x0201 within bounds goes out as command 0 with bytes 01 02, and the chip model holds 0x0201.
  EXPECT_EQ(CommandWrites(), (std::vector<Bytes>{{0, 0, 0x01, 0x02, 0, 0, 0}}));
  EXPECT_EQ(camera_model->ChipCommandValue(0), 0x0201);
}

TEST_F(PrivatePropertyTest, NoiseReductionPresetsAreKeptAsFiveValues) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // The presets sit as five int32 values at offsets 24, 28, 32, 36 and 40 of a 48-byte record.
  Bytes data = Record(48);
  ASSERT_EQ(Get(PROPSETID_CUSTOM_PROP, CUSTOM_PROP_NR_PRESETS, data, Record(48)).status, STATUS_SUCCESS);
  EXPECT_EQ((std::vector<int32_t>{At(data, 24), At(data, 28), At(data, 32), At(data, 36), At(data, 40)}),
            (std::vector<int32_t>{0, 16, 80, 16, 4}));
  Bytes write = Record(48);
  // Slot i gets the value i, so the read back is 0 to 4 in order.
  for (int i = 0; i < 5; ++i) std::memcpy(write.data() + 24 + 4 * i, &i, 4);
  ASSERT_EQ(Set(PROPSETID_CUSTOM_PROP, CUSTOM_PROP_NR_PRESETS, write, Record(48)).status, STATUS_SUCCESS);
  ASSERT_EQ(Get(PROPSETID_CUSTOM_PROP, CUSTOM_PROP_NR_PRESETS, data, Record(48)).status, STATUS_SUCCESS);
  EXPECT_EQ((std::vector<int32_t>{At(data, 24), At(data, 28), At(data, 32), At(data, 36), At(data, 40)}),
            (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

TEST_F(PrivatePropertyTest, RestoringTheDefaultsMakesTheNextModeWritesSendThem) {
  ASSERT_NO_FATAL_FAILURE(Open());
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  for (ULONG id : {ULONG{CUSTOM_PROP_RESTORE_DEFAULTS}, ULONG{CUSTOM_PROP_RESTORE_CUSTOM_DEFAULTS}}) {
    // The three pending flags are cleared first so that the sum counts only what this request
    // sets; each restore request brings it to 3.
    pDevExt->m_RestorePending[0] = pDevExt->m_RestorePending[1] = pDevExt->m_RestorePending[2] = 0;
    ASSERT_EQ(SetCustom(id, 0), STATUS_SUCCESS);
    EXPECT_EQ(pDevExt->m_RestorePending[0] + pDevExt->m_RestorePending[1] + pDevExt->m_RestorePending[2], 3u);
  }
  // The auto-exposure mode write sends the default instead of the value given.
  Reset();
  // The value 1 given here is replaced by the mode's default, which is what the get reads back.
  ASSERT_EQ(SetCustom(CUSTOM_PROP_AE_MODE, 1), STATUS_SUCCESS);
  Bytes data;
  ASSERT_EQ(GetCustom(CUSTOM_PROP_AE_MODE, &data).status, STATUS_SUCCESS);
  EXPECT_EQ(At(data, kValue), pDevExt->AEModeControl.DefaultValue);
}

TEST_F(PrivatePropertyTest, SavingCustomDefaultsWritesTheCustomDefaultSettingsKey) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // Mirror is set first so the saved key holds 1 rather than the default.
  ASSERT_EQ(SetCustom(CUSTOM_PROP_MIRROR, 1), STATUS_SUCCESS);
  ASSERT_EQ(SetCustom(CUSTOM_PROP_SAVE_CUSTOM_DEFAULTS, 0), STATUS_SUCCESS);
  EXPECT_TRUE(harness::nt::HasDebugLine("SetDeviceProperty::CurrentSettings!!"));
  ULONG mirror = 0;
  ASSERT_TRUE(harness::nt::RegistryGetDword(camera->m_CustomDefaultSettingsPath, u"Mirror", &mirror));
  EXPECT_EQ(mirror, 1u);
}

TEST_F(PrivatePropertyTest, ZoomSetsChangeTheGeometryAndGetsReadItBack) {
  ASSERT_NO_FATAL_FAILURE(Open());
  camera->m_ResolutionIndex = ResolutionIndex(640, 480);
  // Zoom is switched off before each id; each of these sets answers UNSUCCESSFUL yet leaves zoom
  // enabled and not busy.
  for (ULONG id : {ULONG{0}, ULONG{2}, ULONG{4}, ULONG{6}}) {
    camera->m_bZoomEnabled = 0;
    Bytes data = Record(40, kValue, 1);
    EXPECT_EQ(Set(PROPSETID_CUSTOM_DIGITALZOOM, id, data, Record(40)).status, STATUS_UNSUCCESSFUL) << id;
    EXPECT_EQ(camera->m_bZoomEnabled, 1);
    EXPECT_EQ(camera->m_bZoomBusy, 0);
  }
  Bytes level = Record(40, kValue, 40);
  ASSERT_EQ(Set(PROPSETID_CUSTOM_DIGITALZOOM, 8, level, Record(40)).status, STATUS_SUCCESS);
  EXPECT_EQ(camera->m_ZoomLevel, 40);
  EXPECT_EQ(camera->m_bZoomBusy, 0);
  Bytes right = Record(40);
  // Item 5 moves the pan right by one step of 2 from centre; its record value is not used here.
  ASSERT_EQ(Set(PROPSETID_CUSTOM_DIGITALZOOM, 5, right, Record(40)).status, STATUS_SUCCESS);
  EXPECT_EQ(camera->m_PanX, 2);
  // Far past the maximum: clamped by the geometry, which reports the limit reached.
  Bytes far = Record(40, kValue, 100000);
  ASSERT_EQ(Set(PROPSETID_CUSTOM_DIGITALZOOM, 8, far, Record(40)).status, STATUS_SUCCESS);
  struct Case {
    ULONG id;
    int32_t value;
  };
  // Item 8 reads back the level as given, 100000, while the clamp shows in the limit flags checked
  // after the loop.
  const Case cases[] = {
      {8, 100000},
      {9, camera->m_MaxZoomLevel},
      {10, camera->m_ZoomLimitFlags},
      {11, 1},
      {13, 0},
      {14, camera->m_PanLimitX},
      {15, camera->m_PanX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The buffer is filled with 0xEE so that zeros at offsets 28 and 32 prove the get wrote them.
    Bytes data(40, 0xEE);
    PropertyResult r = Get(PROPSETID_CUSTOM_DIGITALZOOM, c.id, data, Record(40));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 40u);
    EXPECT_EQ(At(data, kValue), c.value);
    EXPECT_EQ(At(data, 28), 0);
    EXPECT_EQ(At(data, 32), 0);
  }
  EXPECT_TRUE(camera->m_ZoomLimitFlags & ZOOM_AT_MAX);
  // Switching zoom off returns to no zoom, centred.
  Bytes off = Record(40, kValue, 0);
  // Item 11 with 0 switches zoom off and brings level and pan back to 0.
  ASSERT_EQ(Set(PROPSETID_CUSTOM_DIGITALZOOM, 11, off, Record(40)).status, STATUS_SUCCESS);
  EXPECT_EQ(camera->m_bZoomEnabled, 0);
  EXPECT_EQ(camera->m_ZoomLevel, 0);
  EXPECT_EQ(camera->m_PanX, 0);
}

}  // namespace
