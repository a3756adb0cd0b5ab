// The anti-flicker controller on a started device: the window, the votes, the decision and
// the power-line requests on the wire to the virtual camera, with the debug lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/driver_fixture.h"
#include "anti_flicker.h"
#include "camera/uvc.h"
#include "camera/virtual_camera.h"
#include "shell.h"

namespace {

// The working frame's luma plane is written at this width as its stride (PaintFrame), and SetUp
// gives the crop and scale a 640 x 480 window with an output of the same size, so the detector
// sees the painted rows unchanged.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// One power-line request taken from the bus journal: the class request code and the byte of its
// data stage. operator== lets EXPECT_EQ compare whole vectors of them.
struct PlfRequest {
  UCHAR request;
  int value;  // data stage byte, -1 without one
  bool operator==(const PlfRequest& o) const { return request == o.request && value == o.value; }
};

// Lets gtest print a mismatching request: the code in hex, then std::dec again so the value prints
// in decimal.
std::ostream& operator<<(std::ostream& os, const PlfRequest& r) {
  return os << "{" << std::hex << int(r.request) << std::dec << ", " << r.value << "}";
}

class AntiFlickerTest : public DriverTest {
 protected:
  // The order matters: the device must be plugged and started before its extension and shell
  // exist. AAF_Initialize arms the controller (see ArmedWithoutAWindowDecidesNothing). The crop
  // and scale are set with shifts 0 and scale 128, and the last argument 0 applies them at once
  // rather than at the next frame. Clearing the journal and the debug lines last keeps start-up
  // traffic out of every test's counts.
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(machine->PlugAndStart(camera_model, &device), STATUS_SUCCESS);
    pDevExt = DevExt(device);
    shell = Camera(device)->m_pShell;
    ASSERT_NE(shell, nullptr);
    params = &pDevExt->m_pCaptureDevice->m_AafParameters;
    AAF_Initialize(shell, params);
    const ULONG shifts[2] = {0, 0};
    const int scales[2] = {128, 128};
    CShell_SetCropScale(shell, kWidth * 2, kHeight, kWidth, kHeight, 0, 0, kWidth, kHeight, kWidth, kHeight, shifts,
                        scales, 0);
    machine->Bus().GetJournal().Clear();
    harness::nt::ClearDebugLines();
  }

  // Bands of 16 rows that swap places every frame: flicker. Or a still, flat picture.
  void PaintFrame(int frame, bool flicker) {
    for (int r = 0; r < kHeight; ++r) {
      // Worked example: at frame 0, rows 0..15 get 100 and rows 16..31 get 140. At frame 1, row 0
      // gets (0 + 1) % 2 = 1, so 140. Each band therefore alternates between 100 and 140. Without
      // flicker every row is a flat 120.
      UCHAR v = flicker ? (((r / 16) + frame) % 2 ? 140 : 100) : 120;
      std::memset(shell->pWorkFrame + size_t(r) * kWidth, v, kWidth);
    }
  }

  // One frame of the read path: the window step, the processing (with the detector for YUY2
  // and MJPEG output only) and the decision step.
  void Frame(int index, bool flicker, bool detectorRuns = true) {
    // The window step runs with the controller's current armed flag before the picture is painted.
    // AAF_Process comes last, so it sees this frame's count and votes.
    AAF_ControlFlickerDetection(shell, params->bRunAutoAntiFlicker);
    PaintFrame(index, flicker);
    if (detectorRuns) CShell_FlickerDetection(shell);
    AAF_Process(pDevExt, shell);
  }

  void Frames(int count, bool flicker, bool detectorRuns = true) {
    // The index restarts at 0 on each call. Only alternation between consecutive frames matters
    // for the bands.
    for (int i = 0; i < count; ++i) Frame(i, flicker, detectorRuns);
  }

  std::vector<PlfRequest> PowerLineRequests() {
    std::vector<PlfRequest> out;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      // Keeps only class requests (type 1) whose wValue carries selector 5, the control
      // CameraFrequency reads. Each one must address the processing unit in wIndex's high byte and
      // carry one byte. A transfer without data is recorded as -1.
      if (!t.has_setup || t.setup.Type() != 1 || t.setup.wValue != 0x0500) continue;
      EXPECT_EQ(t.setup.wIndex, pDevExt->m_ProcessingUnitId << 8);
      EXPECT_EQ(t.setup.wLength, 1);
      out.push_back({t.setup.bRequest, t.data.empty() ? -1 : t.data[0]});
    }
    return out;
  }

  // The controller's lines, without the per-frame lines of the window step.
  std::vector<std::string> AafLines() {
    std::vector<std::string> out;
    for (const auto& line : harness::nt::DebugLines())
      if (line.rfind("[AAF_", 0) == 0 && line.rfind("[AAF_ControlFlickerDetection]", 0) != 0) out.push_back(line);
    return out;
  }

  // .at(0) throws if the camera model holds no value for the control. The values seen in these
  // tests are 1 and 2, matching the log text "1: 50Hz, 2: 60Hz".
  int CameraFrequency() { return static_cast<int>(camera_model.ControlValue(pDevExt->m_ProcessingUnitId, 5).at(0)); }

  camera::VirtualCamera camera_model;
  host::Device device;
  PDEVICE_EXTENSION pDevExt = nullptr;
  CShell* shell = nullptr;
  AAF_PARAMETERS* params = nullptr;
};

// AAF_Restart logs these three lines on a started stream. They come before every decision in the
// expected AafLines.
const std::vector<std::string> kRestartLines = {
    "[AAF_Restart]Start",
    "[AAF_Restart]Start Video & Auto Flicker is Eable => Don't set PLF until AAF Alg detects flickers!!",
    "[AAF_Restart]End"};

TEST_F(AntiFlickerTest, FlickerInTheWindowSwitchesTo60Hz) {
  // Right after the restart the camera is at 1. The decision then reads that value once (GET_CUR
  // 1) and writes the other frequency, 2. The detector logs in 15 frames. The decision disarms the
  // controller and resets the votes to 0.
  AAF_Restart(pDevExt, shell, 610);
  EXPECT_EQ(CameraFrequency(), 1);
  Frames(625, true);
  EXPECT_EQ(shell->nFrameCount, 640);
  EXPECT_EQ(harness::nt::CountDebugLines("[CShell_FlickerDetection]Start detection"), 15u);
  EXPECT_EQ(harness::nt::CountDebugLines("[AAF_ControlFlickerDetection]bRunFlickerDetection = 1"), 15u);
  EXPECT_EQ(params->bRunAutoAntiFlicker, 0);
  EXPECT_EQ(shell->nFlickerVotes, 0);
  EXPECT_EQ(PowerLineRequests(), (std::vector<PlfRequest>{{UVC_SET_CUR, 1}, {UVC_GET_CUR, 1}, {UVC_SET_CUR, 2}}));
  std::vector<std::string> expected = kRestartLines;
  expected.insert(expected.end(), {"[AAF_Process]Start", "[AAF_Process]Flicker is detected",
                                   "[AAF_Process]Set PLF Value(1: 50Hz, 2: 60Hz) = 2", "[AAF_Process]End"});
  EXPECT_EQ(AafLines(), expected);
  EXPECT_EQ(CameraFrequency(), 2);

  // Disarmed: further frames neither count nor decide.
  harness::nt::ClearDebugLines();
  // The index restarts at 0, yet nothing is logged, because the window step never sees the flag
  // set again.
  Frames(40, true);
  EXPECT_TRUE(AafLines().empty());
  EXPECT_EQ(harness::nt::CountDebugLines("[AAF_ControlFlickerDetection]bRunAutoAntiFlicker = true"), 0u);
}

TEST_F(AntiFlickerTest, CameraAt60HzWithFlickerGoesTo50Hz) {
  // The manual SET_CUR 2 is the second journal entry, after the restart's write. The decision
  // reads 2 and writes 1, the mirror of the test above.
  AAF_Restart(pDevExt, shell, 30);
  UCHAR sixty = 2;
  ASSERT_EQ(Camera(device)->UvcControlRequest(UVC_SET_CUR, 0x0500, pDevExt->m_ProcessingUnitId << 8, &sixty, 1, FALSE),
            STATUS_SUCCESS);
  Frames(45, true);
  auto requests = PowerLineRequests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2], (PlfRequest{UVC_GET_CUR, 2}));
  EXPECT_EQ(requests[3], (PlfRequest{UVC_SET_CUR, 1}));
  EXPECT_TRUE(harness::nt::HasDebugLine("[AAF_Process]Set PLF Value(1: 50Hz, 2: 60Hz) = 1"));
  EXPECT_EQ(CameraFrequency(), 1);
}

// No bands, or no votes at all (RGB24 and I420 output run no detector): the frequency is
// read and printed, nothing is set, and the controller disarms at the window's end.
TEST_F(AntiFlickerTest, WithoutFlickerTheFrequencyIsOnlyRead) {
  struct Case {
    const char* name;
    bool flicker;
    bool detectorRuns;
    int frames;
    int detections;
  };
  // frames is the frame on which the window ends for each case. detections is how often the
  // detector logs its start: 15 for the still picture and 0 when it never runs.
  const Case cases[] = {{"still picture", false, true, 45, 15}, {"no detector", true, false, 60, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine->Bus().GetJournal().Clear();
    harness::nt::ClearDebugLines();
    AAF_Restart(pDevExt, shell, 30);
    // Stops one frame short so the test can show the controller is still armed. The single frame
    // after that triggers the decision.
    Frames(c.frames - 1, c.flicker, c.detectorRuns);
    EXPECT_EQ(params->bRunAutoAntiFlicker, 1) << "one frame before the end";
    Frame(0, c.flicker, c.detectorRuns);
    EXPECT_EQ(params->bRunAutoAntiFlicker, 0);
    EXPECT_EQ(harness::nt::CountDebugLines("[CShell_FlickerDetection]Start detection"), size_t(c.detections));
    // Only the restart's write and the decision's read appear: nothing is written when no flicker
    // is found.
    EXPECT_EQ(PowerLineRequests(), (std::vector<PlfRequest>{{UVC_SET_CUR, 1}, {UVC_GET_CUR, 1}}));
    std::vector<std::string> expected = kRestartLines;
    expected.insert(expected.end(), {"[AAF_Process]Start",
                                     "[AAF_Process]No flicker is detected , Set PLF Value(1: 50Hz, 2: 60Hz) = 1",
                                     "[AAF_Process]End"});
    EXPECT_EQ(AafLines(), expected);
  }
}

// A camera that fails the read is not written: the controller keeps what it had.
TEST_F(AntiFlickerTest, FailedReadIsNotFollowedByAWrite) {
  AAF_Restart(pDevExt, shell, 30);
  // Every class-interface GET_CUR of the power-line control stalls and completes with
  // STATUS_DEVICE_DATA_ERROR. Faults are cleared after the frames so later bus traffic runs
  // normally.
  machine->Bus().FailUrbsWhere(
      [](const harness::usb::UrbInfo& info) {
        return info.function == URB_FUNCTION_CLASS_INTERFACE &&
               info.urb->UrbControlVendorClassRequest.Request == UVC_GET_CUR &&
               info.urb->UrbControlVendorClassRequest.Value == 0x0500;
      },
      USBD_STATUS_STALL_PID, STATUS_DEVICE_DATA_ERROR);
  Frames(45, true);
  machine->Bus().ClearFaults();
  EXPECT_EQ(params->bRunAutoAntiFlicker, 0);
  // Any number of requests may appear, but none of them may be a write of 2.
  for (const auto& r : PowerLineRequests()) EXPECT_NE(r, (PlfRequest{UVC_SET_CUR, 2}));
  EXPECT_FALSE(harness::nt::HasDebugLine("[AAF_Process]Set PLF Value(1: 50Hz, 2: 60Hz) = 0"));
  EXPECT_FALSE(harness::nt::HasDebugLine("[AAF_Process]Set PLF Value(1: 50Hz, 2: 60Hz) = 2"));
  EXPECT_TRUE(harness::nt::HasDebugLine("[AAF_Process]Flicker is detected"));
  EXPECT_EQ(CameraFrequency(), 1);
}

TEST_F(AntiFlickerTest, DecisionWhenTheCountPassesTheWindowsEnd) {
  AAF_Restart(pDevExt, shell, 30);
  // Places the count past nDetectEnd without running frames. The decision still runs and disarms,
  // so it fires beyond the end and not only exactly at it.
  shell->nFrameCount = shell->nDetectEnd + 1;
  AAF_Process(pDevExt, shell);
  EXPECT_EQ(params->bRunAutoAntiFlicker, 0);
  EXPECT_TRUE(harness::nt::HasDebugLine("[AAF_Process]End"));
}

TEST_F(AntiFlickerTest, ArmedWithoutAWindowDecidesNothing) {
  ASSERT_EQ(params->bRunAutoAntiFlicker, 1);  // AAF_Initialize arms
  // Without AAF_Restart there is no window: 100 flickering frames start no detection, log nothing
  // and send nothing.
  Frames(100, true);
  EXPECT_EQ(params->bRunAutoAntiFlicker, 1);
  EXPECT_TRUE(AafLines().empty());
  EXPECT_EQ(harness::nt::CountDebugLines("[CShell_FlickerDetection]Start detection"), 0u);
  EXPECT_TRUE(PowerLineRequests().empty());
}

TEST_F(AntiFlickerTest, NullArgumentsDoNothing) {
  // Each entry point gets one null pointer and otherwise valid arguments, so only the null can
  // explain the absence of logs and bus traffic.
  AAF_Initialize(nullptr, params);
  AAF_Initialize(shell, nullptr);
  AAF_Restart(nullptr, shell, 30);
  AAF_Restart(pDevExt, nullptr, 30);
  AAF_ControlFlickerDetection(nullptr, TRUE);
  AAF_Process(nullptr, shell);
  AAF_Uninitialize(nullptr);
  EXPECT_TRUE(harness::nt::DebugLines().empty());
  EXPECT_TRUE(PowerLineRequests().empty());
}

}  // namespace
