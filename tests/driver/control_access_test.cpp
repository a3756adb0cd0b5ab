// Control access by index: the request each index becomes on the wire, the unit conversions of
// exposure and pan/tilt (at their limits too), the automatic modes, the driver's own values
// and the caches a successful or failed access leaves.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "control_units.h"
#include "controls_test_support.h"

namespace {

using camera::uvc::kCtExposureAbsolute;
using camera::uvc::kCtPanTiltAbsolute;
using controlstest::ControlsTest;
using controlstest::kProcessing;
using controlstest::kTerminal;

// The step is the power of two of the exposure in seconds, and times are in 100 µs units, so step
// 0 is 10000. The cases fit the largest step whose truncated time below is not above the given
// time, capped at step 0. For example, 400 falls between 312 (step -5) and 625 (step -4) and gives
// -5, and 1 gives -13 because 10000/8192 truncates to 1. Only 0 reaches -14.
TEST_F(ControlsTest, ExposureTimesAndStepsAtTheirLimits) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    ULONG time;
    LONG step;
  };
  const Case toStep[] = {{312, -5}, {400, -5}, {1, -13}, {0, -14}, {10000, 0}, {20000, 0}, {9999, -1}, {5000, -1},
                         {4999, -2}, {0xFFFFFFFF, 0}};
  for (const Case& c : toStep) EXPECT_EQ(camera->ExposureTimeToStep(c.time), c.step) << c.time;

  struct Back {
    LONG step;
    ULONG time;
  };
  // Times truncate, so -11 gives 10000/2048 = 4.88, which becomes 4. Step 18 is 10000·2^18 =
  // 2621440000, which still fits in 32 bits. Step 19 would be 5242880000, so it and larger steps
  // saturate at 0xFFFFFFFF, while INT32_MIN falls to 0.
  const Back toTime[] = {{0, 10000},   {-4, 625},    {-5, 312},         {-6, 156},         {-11, 4},
                         {-14, 0},     {1, 20000},   {18, 2621440000u}, {19, 0xFFFFFFFFu}, {INT32_MAX, 0xFFFFFFFFu},
                         {INT32_MIN, 0}};
  for (const Back& b : toTime) EXPECT_EQ(ExposureStepToTime(b.step), b.time) << b.step;
}

// Degrees times 3600 saturate at the 32-bit limits. 596523·3600 = 2147482800 fits, but 596524·3600
// = 2147486400 exceeds INT32_MAX.
TEST(ControlUnits, PanAndTiltDegreesSaturateInArcSeconds) {
  EXPECT_EQ(DegreesToArcSeconds(10), 36000);
  EXPECT_EQ(DegreesToArcSeconds(-180), -648000);
  EXPECT_EQ(DegreesToArcSeconds(596523), 2147482800);
  EXPECT_EQ(DegreesToArcSeconds(596524), INT32_MAX);
  EXPECT_EQ(DegreesToArcSeconds(INT32_MIN), INT32_MIN);
}

// Each index is written and then read back. This must produce exactly a SET_CUR followed by a
// GET_CUR to the unit, selector and length in the table. The cache keeps the signed 16-bit value,
// which is why -100 survives.
TEST_F(ControlsTest, PlainControlsReadAndWriteTheirUnitAndCacheSigned16BitValues) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    ULONG index;
    uint8_t unit, selector;
    uint16_t length;
    LONG value;
  };
  const Case cases[] = {
      {0, kProcessing, 0x02, 2, 70}, {2, kProcessing, 0x06, 2, -100}, {5, kProcessing, 0x09, 2, 300},
      {7, kProcessing, 0x01, 2, 2},  {9, kProcessing, 0x04, 2, 33},   {14, kTerminal, 0x0B, 2, 250},
      {20, kTerminal, 0x03, 1, 1},
  };
  // The journal is cleared per case so that `sent` holds only this index's two requests.
  for (const Case& c : cases) {
    ClearJournal();
    ASSERT_EQ(camera->AccessControl(c.index, TRUE, c.value), STATUS_SUCCESS) << c.index;
    ASSERT_EQ(camera->AccessControl(c.index, FALSE, 0), STATUS_SUCCESS) << c.index;
    auto sent = UnitRequests();
    ASSERT_EQ(sent.size(), 2u) << c.index;
    EXPECT_EQ(sent[0].request, UVC_SET_CUR);
    EXPECT_EQ(sent[1].request, UVC_GET_CUR);
    for (const auto& r : sent) {
      EXPECT_EQ(r.unit, c.unit) << c.index;
      EXPECT_EQ(r.selector, c.selector) << c.index;
      EXPECT_EQ(r.length, c.length) << c.index;
    }
    EXPECT_EQ(static_cast<int16_t>(sent[0].Value()), c.value) << c.index;
    EXPECT_EQ(Ext()->m_CurrentValue[c.index], c.value) << c.index;
  }
  // Both indexes of the auto-exposure priority keep both caches.
  ASSERT_EQ(camera->AccessControl(25, TRUE, 0), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->m_CurrentValue[20], 0);
  EXPECT_EQ(Ext()->AEPriorityControl.CurrentValue, 0);
  EXPECT_EQ(camera_model->ControlValue(kTerminal, 0x03), std::vector<int64_t>{0});
}

// With step 19 the saturated time 0xFFFFFFFF reaches the wire only because the added control's
// range allows it. The profile's camera would otherwise refuse it.
TEST_F(ControlsTest, ExposureCrossesAsALogarithmicStep) {
  camera::Profile profile = camera::DefaultProfile();
  // A camera that takes any exposure time, so that the saturated one reaches the wire.
  profile.controls.push_back({kTerminal, kCtExposureAbsolute, 0, {}, {0}, {0xFFFFFFFF}, {}, {}});
  ASSERT_NO_FATAL_FAILURE(Start(profile));
  ASSERT_NO_FATAL_FAILURE(ManualExposure());
  struct Case {
    LONG step;
    uint32_t time;
  };
  // A write sends the step's time as a 4-byte value, but the cache keeps the step itself, not the
  // time.
  for (const Case& c : {Case{-5, 312}, Case{1, 20000}, Case{0, 10000}, Case{-13, 1}, Case{19, 0xFFFFFFFF}}) {
    ClearJournal();
    ASSERT_EQ(camera->AccessControl(10, TRUE, c.step), STATUS_SUCCESS) << c.step;
    auto sent = UnitRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].selector, kCtExposureAbsolute);
    EXPECT_EQ(sent[0].length, 4);
    EXPECT_EQ(static_cast<uint32_t>(sent[0].Value()), c.time) << c.step;
    EXPECT_EQ(Ext()->m_CurrentValue[10], c.step);
  }
  // A read converts the camera's time back: 31.2 ms is 2^-5 s.
  ASSERT_EQ(camera->AccessControl(10, TRUE, -5), STATUS_SUCCESS);
  // The cache is overwritten with 99 so the check proves the read refilled it from the camera's
  // 312, which converts back to -5.
  Ext()->m_CurrentValue[10] = 99;
  ASSERT_EQ(camera->AccessControl(10, FALSE, 0), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->m_CurrentValue[10], -5);
}

// AE mode 8 is aperture priority in UVC. Index 24 mirrors it into the cache of index 19.
TEST_F(ControlsTest, InAperturePriorityAnExposureWriteIsOnlyCached) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(camera->AccessControl(24, TRUE, 8), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->AEModeControl.CurrentValue, 8);
  EXPECT_EQ(Ext()->m_CurrentValue[19], 8);
  ClearJournal();
  // While that mode is on, the exposure write succeeds with no request, and only the cache
  // changes.
  EXPECT_EQ(camera->AccessControl(10, TRUE, -3), STATUS_SUCCESS);
  EXPECT_TRUE(UnitRequests().empty());
  EXPECT_EQ(Ext()->m_CurrentValue[10], -3);
}

// Tilt is written first so that the later pan write must carry the cached tilt in the second half
// of the same 8-byte request. The camera then holds 10·3600 and -5·3600.
TEST_F(ControlsTest, PanAndTiltTravelTogetherInArcSeconds) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(camera->AccessControl(18, TRUE, -5), STATUS_SUCCESS);
  ClearJournal();
  ASSERT_EQ(camera->AccessControl(15, TRUE, 10), STATUS_SUCCESS);
  auto sent = UnitRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].selector, kCtPanTiltAbsolute);
  EXPECT_EQ(sent[0].length, 8);
  EXPECT_EQ(sent[0].Half(0), 10 * 3600);
  EXPECT_EQ(sent[0].Half(1), -5 * 3600);
  EXPECT_EQ(Ext()->m_CurrentValue[15], 10);
  EXPECT_EQ(Ext()->m_CurrentValue[18], -5);
  EXPECT_EQ(camera_model->ControlValue(kTerminal, kCtPanTiltAbsolute), (std::vector<int64_t>{36000, -18000}));

  // A read divides both halves, truncating toward zero.
  camera_model->ClearFaults();
  // Both caches are set to 77 so the read of tilt alone is seen to refresh pan from the same
  // request as well.
  ASSERT_EQ(camera->AccessControl(15, TRUE, 0), STATUS_SUCCESS);
  Ext()->m_CurrentValue[15] = Ext()->m_CurrentValue[18] = 77;
  ASSERT_EQ(camera->AccessControl(18, FALSE, 0), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->m_CurrentValue[15], 0);
  EXPECT_EQ(Ext()->m_CurrentValue[18], -5);
}

// Writing 2 disarms the anti-flicker controller and sends 2 to selector 0x05 of the processing
// unit. A read in this manual mode goes to the camera.
TEST_F(ControlsTest, PowerLineZeroIsTheDriversAutomaticMode) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AAF_PARAMETERS& aaf = Capture()->m_AafParameters;

  ASSERT_EQ(camera->AccessControl(8, TRUE, 2), STATUS_SUCCESS);
  EXPECT_EQ(aaf.bRunAutoAntiFlicker, 0);
  EXPECT_EQ(camera_model->ControlValue(kProcessing, 0x05), std::vector<int64_t>{2});
  EXPECT_EQ(Ext()->m_CurrentValue[8], 2);
  ClearJournal();
  ASSERT_EQ(camera->AccessControl(8, FALSE, 0), STATUS_SUCCESS);
  EXPECT_EQ(UnitRequests().size(), 1u);

  // 0: nothing of the caller's goes out; the anti-flicker controller is armed and starts at 50 Hz.
  ClearJournal();
  ASSERT_EQ(camera->AccessControl(8, TRUE, 0), STATUS_SUCCESS);
  EXPECT_EQ(aaf.bRunAutoAntiFlicker, 1);
  EXPECT_EQ(Ext()->m_CurrentValue[8], 0);
  auto sent = Sets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Value(), 1);  // the controller's own 50 Hz
  ClearJournal();
  // In automatic mode a read answers from the cache without a request.
  ASSERT_EQ(camera->AccessControl(8, FALSE, 0), STATUS_SUCCESS);
  EXPECT_TRUE(UnitRequests().empty());
  EXPECT_EQ(Ext()->m_CurrentValue[8], 0);

  // A manual value disarms the controller before it is sent.
  ASSERT_EQ(camera->AccessControl(8, TRUE, 2), STATUS_SUCCESS);
  EXPECT_EQ(aaf.bRunAutoAntiFlicker, 0);
}

// Privacy is kept as the DWORD "Privacy" under the driver's settings path, not in the camera. A
// read answers the cached value without any request.
TEST_F(ControlsTest, PrivacyIsARegistryValueOfTheDriver) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::u16string settings = Capture()->m_SettingsPath;
  ClearJournal();
  ASSERT_EQ(camera->AccessControl(17, TRUE, 1), STATUS_SUCCESS);
  ULONG stored = 0;
  ASSERT_TRUE(harness::nt::RegistryGetDword(settings, u"Privacy", &stored));
  EXPECT_EQ(stored, 1u);
  EXPECT_EQ(Ext()->m_CurrentValue[17], 1);
  ASSERT_EQ(camera->AccessControl(17, FALSE, 0), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->m_CurrentValue[17], 1);
  EXPECT_TRUE(UnitRequests().empty());

  // A failed registry write is the answer, and the cached state stays.
  harness::nt::FailRegistryWrite(u"Privacy", STATUS_ACCESS_DENIED);
  EXPECT_EQ(camera->AccessControl(17, TRUE, 0), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Ext()->m_CurrentValue[17], 1);
  // This removes the injected registry fault.
  harness::nt::ClearRegistryFaults();
}

// Mirror, flip and black-and-white mode succeed without a request. Rotation, snapshot and denoise
// return STATUS_NOT_SUPPORTED, yet the write still stores 2 in their record. For all six, a read
// leaves the record as it is.
TEST_F(ControlsTest, DriverSideIndexesAreStoredOrRefusedWithoutARequest) {
  ASSERT_NO_FATAL_FAILURE(Start());
  PDEVICE_EXTENSION ext = Ext();
  struct Case {
    ULONG index;
    CONTROL_VALUE* record;
    NTSTATUS write;
    NTSTATUS read;
  };
  const Case cases[] = {
      {21, &ext->Mirror, STATUS_SUCCESS, STATUS_SUCCESS},
      {22, &ext->Flip, STATUS_SUCCESS, STATUS_SUCCESS},
      {23, &ext->BWMode, STATUS_SUCCESS, STATUS_SUCCESS},
      {29, &ext->Rotation, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
      {30, &ext->SnapshotControl, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
      {31, &ext->DeNoiseMode, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(camera->AccessControl(c.index, TRUE, 2), c.write) << c.index;
    EXPECT_EQ(c.record->CurrentValue, 2) << c.index;
    c.record->CurrentValue = 5;
    EXPECT_EQ(camera->AccessControl(c.index, FALSE, 0), c.read) << c.index;
    EXPECT_EQ(c.record->CurrentValue, 5) << c.index;
  }
  // Index 19 is refused here even though the AE mode write fills its cache. Indexes past the
  // table, up to the largest ULONG, are refused both ways.
  for (ULONG index : {19u, 32u, 1000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(camera->AccessControl(index, TRUE, 1), STATUS_NOT_SUPPORTED) << index;
    EXPECT_EQ(camera->AccessControl(index, FALSE, 0), STATUS_NOT_SUPPORTED) << index;
  }
  EXPECT_TRUE(UnitRequests().empty());
}

// Focus auto (index 12) and white-balance temperature auto (index 27) each gate a manual control.
// While they are on, writes to index 11 and index 6 only update the cache.
TEST_F(ControlsTest, ManualValuesWhileTheirAutomaticModeIsOnAreOnlyCached) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(camera->AccessControl(12, TRUE, 1), STATUS_SUCCESS);   // focus auto
  ASSERT_EQ(camera->AccessControl(27, TRUE, 1), STATUS_SUCCESS);   // white-balance temperature auto
  ClearJournal();
  EXPECT_EQ(camera->AccessControl(11, TRUE, 120), STATUS_SUCCESS);
  EXPECT_EQ(camera->AccessControl(6, TRUE, 5000), STATUS_SUCCESS);
  EXPECT_TRUE(UnitRequests().empty());
  EXPECT_EQ(Ext()->m_CurrentValue[11], 120);
  EXPECT_EQ(Ext()->m_CurrentValue[6], 5000);

  // With the modes off the values go to the camera.
  ASSERT_EQ(camera->AccessControl(12, TRUE, 0), STATUS_SUCCESS);
  ASSERT_EQ(camera->AccessControl(27, TRUE, 0), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->WBTemperatureAuto.CurrentValue, 0);
  ClearJournal();
  EXPECT_EQ(camera->AccessControl(11, TRUE, 120), STATUS_SUCCESS);
  EXPECT_EQ(camera->AccessControl(6, TRUE, 5000), STATUS_SUCCESS);
  EXPECT_EQ(Sets().size(), 2u);
  EXPECT_EQ(camera_model->ControlValue(kTerminal, 0x06), std::vector<int64_t>{120});
  EXPECT_EQ(camera_model->ControlValue(kProcessing, 0x0A), std::vector<int64_t>{5000});
}

// Setting every pending flag makes the next write of AE mode, focus auto and white-balance
// temperature auto send its default instead of the caller's value, and that write clears its flag.
TEST_F(ControlsTest, AfterARestoreTheNextWriteOfEachAutomaticModeSendsItsDefault) {
  ASSERT_NO_FATAL_FAILURE(Start());
  PDEVICE_EXTENSION ext = Ext();
  ext->AEModeControl.DefaultValue = 8;
  ext->m_ControlDefaults[12] = 1;
  ext->WBTemperatureAuto.DefaultValue = 1;
  for (ULONG& flag : ext->m_RestorePending) flag = 1;
  harness::nt::ClearDebugLines();
  struct Case {
    ULONG index;
    uint8_t unit, selector;
    LONG given, sent;
  };
  const Case cases[] = {{24, kTerminal, 0x02, 1, 8}, {12, kTerminal, 0x08, 0, 1}, {27, kProcessing, 0x0B, 0, 1}};
  // The first write of each index consumes the flag and sends the default. The second write is
  // then checked to send the given value.
  for (const Case& c : cases) {
    ClearJournal();
    ASSERT_EQ(camera->AccessControl(c.index, TRUE, c.given), STATUS_SUCCESS);
    ClearJournal();
    ASSERT_EQ(camera->AccessControl(c.index, TRUE, c.given), STATUS_SUCCESS);
    EXPECT_EQ(Sets()[0].Value(), c.given) << c.index;
  }
  // After one write per index, all three flags must be cleared.
  EXPECT_EQ(ext->m_RestorePending[0] + ext->m_RestorePending[1] + ext->m_RestorePending[2], 0u);
  EXPECT_TRUE(harness::nt::HasDebugLine("****Set WHITEBALANCETEMP AUTO Current =1"));

  // The default itself, on the first write after the restore.
  for (ULONG& flag : ext->m_RestorePending) flag = 1;
  // With the flags set again, a single write sends the default: 24 sends 8 instead of 1, and 12
  // and 27 send 1 instead of 0. The caches take the default, and AE mode mirrors into index 19.
  for (const Case& c : cases) {
    ClearJournal();
    ASSERT_EQ(camera->AccessControl(c.index, TRUE, c.given), STATUS_SUCCESS);
    auto sent = Sets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].unit, c.unit);
    EXPECT_EQ(sent[0].selector, c.selector);
    EXPECT_EQ(sent[0].Value(), c.sent) << c.index;
  }
  EXPECT_EQ(ext->AEModeControl.CurrentValue, 8);
  EXPECT_EQ(ext->m_CurrentValue[19], 8);
  EXPECT_EQ(ext->m_CurrentValue[12], 1);
  EXPECT_EQ(ext->WBTemperatureAuto.CurrentValue, 1);
}

// The fault's 16-bit fields hold selector 0x02 and the processing unit, each in the high byte as
// UVC requests lay out wValue and wIndex. That is brightness, index 0, so both its write and its
// read fail and the cache stays at 60.
TEST_F(ControlsTest, AFailedRequestIsTheAnswerAndLeavesTheCaches) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(camera->AccessControl(0, TRUE, 60), STATUS_SUCCESS);
  camera_model->AddRequestFault({{}, {}, uint16_t{0x0200}, uint16_t{kProcessing << 8}});
  EXPECT_FALSE(NT_SUCCESS(camera->AccessControl(0, TRUE, 70)));
  EXPECT_EQ(Ext()->m_CurrentValue[0], 60);
  EXPECT_FALSE(NT_SUCCESS(camera->AccessControl(0, FALSE, 0)));
  EXPECT_EQ(Ext()->m_CurrentValue[0], 60);
  // Out of the camera's range: the camera refuses it.
  camera_model->ClearFaults();
  // With the faults cleared, 1000 is outside the camera's range and the camera itself rejects it.
  EXPECT_FALSE(NT_SUCCESS(camera->AccessControl(0, TRUE, 1000)));
  EXPECT_EQ(Ext()->m_CurrentValue[0], 60);
  // Selector 0x0D is UVC's pan/tilt absolute control. Its failure leaves the pan cache at the
  // value planted just before.
  camera_model->AddRequestFault({{}, {}, uint16_t{0x0D00}, uint16_t{kTerminal << 8}});
  Ext()->m_CurrentValue[15] = 3;
  EXPECT_FALSE(NT_SUCCESS(camera->AccessControl(15, TRUE, 10)));
  EXPECT_EQ(Ext()->m_CurrentValue[15], 3);
}

// Adding selector 0x0C to the processing unit gives the camera the white-balance component
// control. Without its auto counterpart, index 26 may be written.
TEST_F(ControlsTest, TheWhiteBalanceComponentIsCachedWhole) {
  camera::Profile profile = camera::DefaultProfile();
  for (auto& unit : profile.descriptors.units) {
    if (unit.type == camera::UnitType::Processing) unit.selectors.push_back(0x0C);
  }
  ASSERT_NO_FATAL_FAILURE(Start(profile));
  ClearJournal();
  // Component auto is absent on this camera, so the components may be set: blue low, red high.
  const LONG value = 0x01230156;
  ASSERT_EQ(camera->AccessControl(26, TRUE, value), STATUS_SUCCESS);
  auto sent = Sets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].length, 4);
  EXPECT_EQ(sent[0].Value(), value);
  EXPECT_EQ(Ext()->m_WBC.CurrentValue, value);
  // Zeroing the cache shows that the read restores the whole 32-bit value from the camera.
  Ext()->m_WBC.CurrentValue = 0;
  ASSERT_EQ(camera->AccessControl(26, FALSE, 0), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->m_WBC.CurrentValue, value);
}

}  // namespace
