// Low-light control: the parameter file's token rules and refusals, the ramp, the threshold by
// mains frequency, the brightness and contrast boost with its clipping and restore, and the
// switch on and off as a stream reads dark frames, pauses and stops.
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "low_light.h"
#include "shell.h"
#include "streaming_support.h"

namespace {

constexpr uint8_t kProcessingUnit = 2;  // ids of the built-in camera profile
constexpr uint8_t kMakerXu = 3;

struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
  std::array<int, 10> values;  // ramp points, steps, boost
};

const ParseCase kParseCases[] = {
    {"OneLineIsTheBuiltInRampWithABoost", "1 0 32 32 2 24 30 15 10\n", true, {1, 0, 32, 32, 1, 2, 24, 30, 15, 10}},
    {"NoNewlineAtTheEnd", "1 0 32 32 2 24 30 15 10", true, {1, 0, 32, 32, 1, 2, 24, 30, 15, 10}},
    // Every line feed after a carriage return is an empty token of value 0: the values shift.
    {"CarriageReturnsShiftTheValues", "1 0 32\r\n32 2 24 30 15\n", true, {1, 0, 32, 0, 1, 32, 2, 24, 30, 15}},
    {"CharactersAreRightAlignedModulo256", "3 9 07 1 999 0 0 1 a\n", true, {3, 9, 7, 1, 3, 231, 0, 0, 1, 49}},
    {"AFourCharacterTokenIsRefused", "1 0 32 32 2 24 30 0015 10\n", false, {}},
    {"FewerThanNineValuesAreRefused", "1 0 32 32 2 24 30 15\n", false, {}},
    {"NoStepsAreRefused", "1 0 32 32 2 24 30 0 10\n", false, {}},
    {"AWeightAbove32IsRefused", "1 0 33 32 2 24 30 15 10\n", false, {}},
    {"EmptyFileIsRefused", "", false, {}},
};

TEST(LowLightParameters, TokenRulesAndRefusals) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    int values[10] = {};
    BOOLEAN ok = LowLight_ParseParameters(reinterpret_cast<const UCHAR*>(c.text.data()),
                                          static_cast<ULONG>(c.text.size()), values);
    EXPECT_EQ(ok != FALSE, c.ok);
    if (c.ok) {
      EXPECT_TRUE(std::equal(c.values.begin(), c.values.end(), values));
    }
  }
}

TEST(LowLightParameters, OnlyTheFirst200BytesCount) {
  // Nine values at the start of a longer file: read, whatever follows.
  std::string text = "1 0 32 32 2 24 30 15 10 " + std::string(300, '9');
  int values[10] = {};
  EXPECT_TRUE(LowLight_ParseParameters(reinterpret_cast<const UCHAR*>(text.data()), 200, values));
  EXPECT_EQ(values[9], 10);
}

TEST(LowLightParameters, BuiltInRampSteps) {
  LowLight_SetBuiltInValues();
  CShell shell{};
  const int threshold[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 2};
  const int strong[16] = {32, 32, 31, 31, 30, 30, 29, 29, 28, 28, 27, 27, 26, 26, 25, 24};
  const int weak[16] = {32, 32, 32, 32, 32, 32, 32, 32, 31, 31, 31, 31, 31, 31, 31, 30};
  for (int s = 0; s <= 15; ++s) {
    SCOPED_TRACE(s);
    g_LowLightStep = s;
    CUsbCamera::InterpolateTnrParameters(&shell);
    EXPECT_EQ(shell.TnrParams.Mode, 1);
    EXPECT_EQ(shell.TnrParams.ThresholdU, threshold[s]);
    EXPECT_EQ(shell.TnrParams.ThresholdV, threshold[s]);
    EXPECT_EQ(shell.TnrParams.StrongWeight, strong[s]);
    EXPECT_EQ(shell.TnrParams.WeakWeight, weak[s]);
  }
  const UCHAR knots[TNR_KNOT_COUNT] = {16, 32, 48, 48, 64, 64, 64, 64, 64};
  EXPECT_EQ(std::memcmp(shell.TnrParams.Knots, knots, sizeof(knots)), 0);
}

class LowLight : public StreamingTest {
 protected:
  void SetUp() override {
    StreamingTest::SetUp();
    // Driver-wide values as a driver load finds them.
    g_LowLightStep = 0;
    g_LowLightBoost = 0;
    g_LowLightMaxStep = 15;
  }
  static std::filesystem::path ParameterFile(const std::filesystem::path& state) {
    return state / "Windows" / "System32" / "drivers" / "KelvorTNRPara.txt";
  }
  void WriteParameterFile(const std::string& text) {
    std::filesystem::path path = ParameterFile(ScratchFolder("state"));
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  NTSTATUS SetPu(uint8_t selector, int value) {
    ULONG data = static_cast<ULONG>(value);
    return camera->UvcControlRequest(UVC_SET_CUR, static_cast<USHORT>(selector << 8), kProcessingUnit << 8, &data, 2,
                                     FALSE);
  }
  int64_t Pu(uint8_t selector) { return camera_model->ControlValue(kProcessingUnit, selector).at(0); }
};

TEST_F(LowLight, ThresholdFollowsTheMainsFrequencyAndModel) {
  Start();
  struct Row {
    int powerLine;
    ULONG model;
    uint16_t exposure;
    bool dark;
  };
  const Row rows[] = {
      {1, 0, 12, false}, {1, 0, 13, true},  {1, 10, 9, false}, {1, 10, 10, true}, {2, 0, 15, false},
      {2, 0, 16, true},  {2, 10, 11, false}, {2, 10, 12, true}, {0, 0, 0xFFFF, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.powerLine) + "/" + std::to_string(r.model) + "/" + std::to_string(r.exposure));
    ASSERT_EQ(SetPu(0x05, r.powerLine), STATUS_SUCCESS);
    camera->m_ModelOption = r.model;
    camera_model->SetExposureValue(r.exposure);
    EXPECT_EQ(camera->IsLowLight() != FALSE, r.dark);
  }
  // A failed read of either value is never dark.
  ASSERT_EQ(SetPu(0x05, 1), STATUS_SUCCESS);
  camera_model->SetExposureValue(100);
  camera->m_ModelOption = 0;
  camera::RequestFault fault;
  fault.value = 0x0900;
  fault.index = kMakerXu << 8;
  camera_model->AddRequestFault(fault);
  EXPECT_FALSE(camera->IsLowLight());
  EXPECT_TRUE(harness::nt::HasDebugLine("Can't exposure value"));
  camera_model->ClearFaults();
  fault.value = 0x0500;
  fault.index = kProcessingUnit << 8;
  camera_model->AddRequestFault(fault);
  EXPECT_FALSE(camera->IsLowLight());
  EXPECT_TRUE(harness::nt::HasDebugLine("Can't get PLF value"));
}

TEST_F(LowLight, BoostIsClippedAtTheBoundsAndRestoredOnLeaving) {
  Start();
  LowLight_SetBuiltInValues();
  g_LowLightBoost = 10;
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  struct Row {
    int brightness, contrast;
    int boostedBrightness, boostedContrast;
  };
  for (const Row& r : {Row{50, 50, 60, 40}, Row{95, 5, 100, 0}, Row{100, 0, 100, 0}}) {
    SCOPED_TRACE(std::to_string(r.brightness) + "/" + std::to_string(r.contrast));
    ASSERT_EQ(SetPu(0x02, r.brightness), STATUS_SUCCESS);
    ASSERT_EQ(SetPu(0x03, r.contrast), STATUS_SUCCESS);
    camera->SwitchLowLightMode(TRUE);
    EXPECT_EQ(Pu(0x02), r.boostedBrightness);
    EXPECT_EQ(Pu(0x03), r.boostedContrast);
    EXPECT_EQ(pDevExt->m_CurrentValue[0], r.boostedBrightness);
    EXPECT_EQ(pDevExt->m_CurrentValue[1], r.boostedContrast);
    camera->SwitchLowLightMode(TRUE);  // the boost is applied once per entry
    EXPECT_EQ(Pu(0x02), r.boostedBrightness);
    camera->SwitchLowLightMode(FALSE);
    EXPECT_EQ(Pu(0x02), r.brightness);
    EXPECT_EQ(Pu(0x03), r.contrast);
    camera->SwitchLowLightMode(FALSE);  // and undone once
    EXPECT_EQ(Pu(0x02), r.brightness);
  }
  // Without a clip, leaving takes the boost off whatever the value is then.
  ASSERT_EQ(SetPu(0x02, 5), STATUS_SUCCESS);
  camera->SwitchLowLightMode(TRUE);
  ASSERT_EQ(SetPu(0x02, 3), STATUS_SUCCESS);
  camera->SwitchLowLightMode(FALSE);
  EXPECT_EQ(Pu(0x02), 0);
  EXPECT_TRUE(harness::nt::HasDebugLine("Brightness value is wrong."));
  // A failed brightness write stops the boost before contrast is touched.
  ASSERT_EQ(SetPu(0x03, 50), STATUS_SUCCESS);
  camera::RequestFault fault;
  fault.request = UVC_SET_CUR;
  fault.value = 0x0200;
  camera_model->AddRequestFault(fault);
  camera->SwitchLowLightMode(TRUE);
  EXPECT_TRUE(harness::nt::HasDebugLine("Can't set brightness value"));
  EXPECT_EQ(Pu(0x03), 50);
}

TEST_F(LowLight, RampClimbsOneStepPerDarkFrameAndFallsBackAtOnce) {
  Start();
  LowLight_SetBuiltInValues();
  CShell* shell = camera->m_pShell;
  for (int frame = 1; frame <= 20; ++frame) {
    camera->SwitchLowLightMode(TRUE);
    EXPECT_EQ(g_LowLightStep, frame < 15 ? frame : 15);
  }
  EXPECT_EQ(shell->bTnrActive, 1);
  EXPECT_EQ(shell->TnrParams.StrongWeight, 24);
  EXPECT_EQ(shell->TnrParams.WeakWeight, 30);
  camera->SwitchLowLightMode(FALSE);
  EXPECT_EQ(g_LowLightStep, 0);
  EXPECT_EQ(shell->bTnrActive, 0);
  camera->SwitchLowLightMode(TRUE);
  EXPECT_EQ(g_LowLightStep, 1);
}

TEST_F(LowLight, StreamStartReadsTheFileOrTakesTheBuiltInValues) {
  struct Case {
    const char* text;  // nullptr: no file
    int mode, steps, boost;
  };
  const Case cases[] = {{nullptr, 1, 15, 0}, {"3 1 30 31 4 20 22 7 12\n", 3, 7, 12}, {"3 1 30 31 4 20 22 7 1234\n", 1, 15, 12}};
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "no file");
    if (c.text) WriteParameterFile(c.text);
    KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
    ASSERT_EQ(Run(header), STATUS_SUCCESS);
    EXPECT_EQ(g_TnrFileValues[0], c.mode);
    EXPECT_EQ(g_TnrFileValues[4], c.mode);
    EXPECT_EQ(g_LowLightMaxStep, c.steps);
    EXPECT_EQ(g_LowLightBoost, c.boost);  // a refused file leaves the boost as it was
    ASSERT_EQ(camera->StopStreaming(0), STATUS_SUCCESS);
    ASSERT_TRUE(Drained());
  }
}

// Dark frames switch low light on in the read path; pause and stop switch it off and restore
// brightness; a mode value without its lowest bit never switches it on.
TEST_F(LowLight, DarkFramesSwitchItOnAndPauseAndStopSwitchItOff) {
  Start();
  ASSERT_TRUE(camera->m_bLowLightProbe);
  ASSERT_EQ(SetPu(0x05, 1), STATUS_SUCCESS);
  ASSERT_EQ(SetPu(0x02, 40), STATUS_SUCCESS);
  WriteParameterFile("1 0 32 32 2 24 30 15 10\n");
  camera_model->SetExposureValue(20);
  KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
  ASSERT_EQ(Run(header), STATUS_SUCCESS);
  camera->m_ReadSize[0] = 640 * 480 * 2;
  std::vector<uint8_t> out(640 * 480 * 2);
  auto readFrames = [&](int n) {
    int read = 0;
    RunUntil([&] {
      if (NT_SUCCESS(camera->ReadFrame(out.data(), &header, FALSE))) ++read;
      return read >= n;
    });
    return read;
  };
  ASSERT_EQ(readFrames(3), 3);
  EXPECT_EQ(camera->m_pShell->bTnrActive, 1);
  EXPECT_GE(g_LowLightStep, 3);  // one step per frame taken, delivered or not
  EXPECT_EQ(Pu(0x02), 50);
  ASSERT_EQ(camera->PauseStreaming(0), STATUS_SUCCESS);
  EXPECT_EQ(camera->m_pShell->bTnrActive, 0);
  EXPECT_EQ(Pu(0x02), 40);
  ASSERT_EQ(camera->StopStreaming(0), STATUS_SUCCESS);
  ASSERT_TRUE(Drained());

  // The scene turns bright: the next frame leaves low light.
  ASSERT_EQ(Run(header), STATUS_SUCCESS);
  ASSERT_EQ(readFrames(2), 2);
  EXPECT_EQ(camera->m_pShell->bTnrActive, 1);
  camera_model->SetExposureValue(2);
  ASSERT_EQ(readFrames(1), 1);
  EXPECT_EQ(camera->m_pShell->bTnrActive, 0);
  EXPECT_EQ(Pu(0x02), 40);
  ASSERT_EQ(camera->StopStreaming(0), STATUS_SUCCESS);
  ASSERT_TRUE(Drained());

  // Mode value 2: the requests still run each frame, low light never comes.
  WriteParameterFile("2 0 32 32 2 24 30 15 10\n");
  camera_model->SetExposureValue(20);
  ASSERT_EQ(Run(header), STATUS_SUCCESS);
  machine->Bus().GetJournal().Clear();
  ASSERT_EQ(readFrames(2), 2);
  EXPECT_EQ(camera->m_pShell->bTnrActive, 0);
  int exposureReads = 0;
  for (const auto& t : machine->Bus().GetJournal().Transfers()) {
    if (t.type == harness::usb::TransferType::Control && t.setup.wValue == 0x0900) ++exposureReads;
  }
  EXPECT_GE(exposureReads, 2);
  ASSERT_EQ(camera->StopStreaming(0), STATUS_SUCCESS);
  ASSERT_TRUE(Drained());
}

// Power-down while the video pin runs in low light: both builds leave low light (the Windows 10
// build before it saves the settings, so the saved brightness is the unboosted one; the legacy
// build saves nothing and leaves low light when it stops the pin).
TEST_F(LowLight, PowerDownWhileStreamingLeavesLowLight) {
  Start();
  ASSERT_EQ(SetPu(0x05, 1), STATUS_SUCCESS);
  ASSERT_EQ(SetPu(0x02, 40), STATUS_SUCCESS);
  DevExt(*device)->m_CurrentValue[0] = 40;
  WriteParameterFile("1 0 32 32 2 24 30 15 10\n");
  camera_model->SetExposureValue(20);
  KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
  ASSERT_EQ(Run(header), STATUS_SUCCESS);
  camera->m_ReadSize[0] = 640 * 480 * 2;
  std::vector<uint8_t> out(640 * 480 * 2);
  ASSERT_TRUE(RunUntil([&] {
    camera->ReadFrame(out.data(), &header, FALSE);
    return camera->m_pShell->bTnrActive == 1;
  }));
  ASSERT_EQ(Pu(0x02), 50);
  const std::u16string settings = std::u16string(camera->m_SettingsPath);
  harness::nt::RegistrySetDword(settings, u"Brightness", 77);
  ASSERT_EQ(DevExt(*device)->m_pCaptureDevice->SetPower(PowerDeviceD3), STATUS_SUCCESS);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(camera->m_pShell->bTnrActive, 0);
  EXPECT_EQ(g_LowLightStep, 0);
  EXPECT_EQ(Pu(0x02), 40);
  ULONG saved = 0;
  ASSERT_TRUE(harness::nt::RegistryGetDword(settings, u"Brightness", &saved));
  EXPECT_EQ(saved, kBuild == host::DriverBuild::Legacy ? 77u : 40u);
}

}  // namespace
