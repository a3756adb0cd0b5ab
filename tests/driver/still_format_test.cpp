// The still-image format and trigger on a started camera: still probe and commit on the
// wire, the still row a still format gets (and the sizes refused before anything is stored),
// and when the still trigger asks the camera and when it does not.
#include <gtest/gtest.h>

#include <cstring>

#include "streaming_support.h"

namespace {

// YUY2 stills up to 2048x1536 beside a 640x480 stream; MJPEG stills at two sizes.
const char kLargeStills[] = R"({"descriptors": {"video": {"formats": [
  {"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [333333]}],
   "stills": [[640, 480], [1280, 720], [2048, 1536]]},
  {"type": "mjpeg", "frames": [{"width": 640, "height": 480, "intervals": [333333]}],
   "stills": [[640, 480], [1280, 720]]}]}}})";

constexpr USHORT kStillProbe = VS_STILL_PROBE_CONTROL << 8;
constexpr USHORT kStillCommit = VS_STILL_COMMIT_CONTROL << 8;
constexpr USHORT kStillTrigger = VS_STILL_IMAGE_TRIGGER_CONTROL << 8;

uint32_t Get32(const std::vector<uint8_t>& data, size_t at) {
  uint32_t value;
  std::memcpy(&value, &data[at], 4);
  return value;
}

class StillFormat : public StreamingTest {
 protected:
  // The still requests (probe, commit, trigger) on the bus since the journal was cleared.
  std::vector<harness::usb::TransferRecord> StillTransfers() {
    std::vector<harness::usb::TransferRecord> out;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      if (t.type != harness::usb::TransferType::Control) continue;
      USHORT v = t.setup.wValue;
      if (v == kStillProbe || v == kStillCommit || v == kStillTrigger) out.push_back(t);
    }
    return out;
  }

  static KS_VIDEOINFOHEADER StillHeader(LONG width, LONG height, ULONG fourCC) {
    KS_VIDEOINFOHEADER header = Header(width, height, fourCC, 10000000);
    header.bmiHeader.biSizeImage = static_cast<ULONG>(width) * height * (fourCC == kYuy2 ? 2 : 3);
    return header;
  }

  // Index of the still row of that size and FourCC.
  ULONG StillRow(USHORT width, USHORT height, ULONG fourCC) {
    PDEVICE_EXTENSION pDevExt = DevExt(*device);
    for (ULONG i = 0; i < pDevExt->m_StillRowCount; ++i) {
      const FORMAT_TABLE_ENTRY& row = pDevExt->m_StillFormats[i];
      if (row.Width == width && row.Height == height && row.FourCC == fourCC) return i;
    }
    ADD_FAILURE() << "no still row " << width << "x" << height;
    return 0;
  }

  LONG StillPin() { return DevExt(*device)->m_StillPinIndex; }
};

TEST_F(StillFormat, StillProbeAndCommitCarryTheRowAndTheCamerasAnswer) {
  Start(camera::ParseProfile(kLargeStills));
  ASSERT_EQ(StillPin(), 1);
  camera->m_PayloadSize = 0;
  KS_VIDEOINFOHEADER still = StillHeader(1280, 720, kYuy2);
  ASSERT_EQ(camera->SelectStillFormat(&still), STATUS_SUCCESS);

  const ULONG row = StillRow(1280, 720, kYuy2);
  const FORMAT_TABLE_ENTRY& entry = DevExt(*device)->m_StillFormats[row];
  auto sent = StillTransfers();
  ASSERT_EQ(sent.size(), 3u);
  const struct {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
  } expected[] = {{0x21, UVC_SET_CUR, kStillProbe}, {0xA1, UVC_GET_CUR, kStillProbe}, {0x21, UVC_SET_CUR, kStillCommit}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].setup.bmRequestType, expected[i].bmRequestType);
    EXPECT_EQ(sent[i].setup.bRequest, expected[i].bRequest);
    EXPECT_EQ(sent[i].setup.wValue, expected[i].wValue);
    EXPECT_EQ(sent[i].setup.wIndex, 1);  // the video streaming interface
    EXPECT_EQ(sent[i].setup.wLength, 11);
  }
  std::vector<uint8_t> probe(11, 0);
  probe[0] = entry.FormatIndex;
  probe[1] = entry.FrameIndex;
  EXPECT_EQ(entry.FrameIndex, 2);  // the second size pattern
  EXPECT_EQ(sent[0].data, probe);
  ASSERT_EQ(sent[1].data.size(), 11u);
  EXPECT_EQ(sent[2].data, sent[1].data);  // the commit sends the probe's answer unchanged
  EXPECT_EQ(Get32(sent[1].data, 3), 1280u * 720 * 2);

  EXPECT_EQ(camera->m_ProbedFrameSize, Get32(sent[1].data, 3));
  EXPECT_EQ(camera->m_PayloadSize, Get32(sent[1].data, 7));  // a still probe raises the next video start's bandwidth
  EXPECT_EQ(DevExt(*device)->m_SelectedFormatRow[1], row);
  EXPECT_EQ(camera->m_StreamFormatCode[1], static_cast<ULONG>(STREAM_FORMAT_YUY2));
  EXPECT_EQ(camera->m_StillResolutionIndex, ResolutionIndex(1280, 720));
}

TEST_F(StillFormat, StillFormatSelectionByCase) {
  Start(camera::ParseProfile(kLargeStills));
  constexpr ULONG kUntouched = 7;
  struct Case {
    const char* name;
    LONG width, height;
    ULONG fourCC;
    ULONG biSizeImage;  // 0: the format's own size
    NTSTATUS status;
    bool probed;         // any still request went out
    LONG row;            // the row index stored for the still pin; -1: left as it was
    LONG resolution;     // the still resolution index afterwards; -1: left as it was
    UCHAR scaled;
  };
  const Case cases[] = {
      {"a still row of that size", 640, 480, kYuy2, 0, STATUS_SUCCESS, true, 0, ResolutionIndex(640, 480), 0},
      {"below 640x480 is negotiated as 640x480", 320, 240, kYuy2, 0, STATUS_SUCCESS, true, 0, ResolutionIndex(320, 240),
       1},
      {"an MJPEG row larger than the camera's size estimate is still taken", 1280, 720, kMjpg, 0, STATUS_SUCCESS,
       true, static_cast<LONG>(4), ResolutionIndex(1280, 720), 0},
      {"a YUY2 row the camera sizes short is refused", 640, 480, kYuy2, 640 * 480 * 2 + 1, STATUS_INVALID_PARAMETER,
       true, 0, -1, 0},
      {"no still row of that size", 800, 600, kYuy2, 0, STATUS_INVALID_PARAMETER, false, 0, -1, 0},
      {"a size outside the resolution table is refused first", 1000, 1000, kYuy2, 0, STATUS_UNSUCCESSFUL, false, -1,
       -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine->Bus().GetJournal().Clear();
    DevExt(*device)->m_SelectedFormatRow[1] = kUntouched;
    camera->m_StillResolutionIndex = RESOLUTION_COUNT;
    camera->m_StreamFormatCode[1] = 0;
    camera->m_bScaleFrom640x480 = 0xEE;
    KS_VIDEOINFOHEADER still = StillHeader(c.width, c.height, c.fourCC);
    if (c.biSizeImage) still.bmiHeader.biSizeImage = c.biSizeImage;
    EXPECT_EQ(camera->SelectStillFormat(&still), c.status);
    EXPECT_EQ(!StillTransfers().empty(), c.probed);
    EXPECT_EQ(DevExt(*device)->m_SelectedFormatRow[1], c.row < 0 ? kUntouched : static_cast<ULONG>(c.row));
    EXPECT_EQ(camera->m_StillResolutionIndex, c.resolution < 0 ? RESOLUTION_COUNT : c.resolution);
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(camera->m_StreamFormatCode[1], c.fourCC == kYuy2 ? STREAM_FORMAT_YUY2 : STREAM_FORMAT_MJPEG);
      EXPECT_EQ(camera->m_bScaleFrom640x480, c.scaled);
    }
  }
}

TEST_F(StillFormat, ARefusedStillProbeTriesTheNextRowAndThenFails) {
  Start(camera::ParseProfile(kLargeStills));
  camera::RequestFault stall;
  stall.request = UVC_SET_CUR;
  stall.value = kStillProbe;
  camera_model->AddRequestFault(stall);
  DevExt(*device)->m_SelectedFormatRow[1] = 7;
  KS_VIDEOINFOHEADER still = StillHeader(640, 480, kYuy2);
  EXPECT_EQ(camera->SelectStillFormat(&still), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(DevExt(*device)->m_SelectedFormatRow[1], 0u);
  EXPECT_EQ(camera->m_ProbedFrameSize, 0u);
  for (const auto& t : StillTransfers()) EXPECT_NE(t.setup.wValue, kStillCommit);
}

// A camera that declares still method 2 but no still frame: the filter has no still pin,
// and the still format's refusal writes nothing through a pin index of -1.
TEST_F(StillFormat, WithoutAStillPinNothingIsWrittenThroughItsIndex) {
  Start(camera::ParseProfile(R"({"descriptors": {"video": {"still_method": 2, "formats": [
    {"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [333333]}]}]}}})"));
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  ASSERT_EQ(pDevExt->m_StillPinIndex, -1);
  ASSERT_EQ(pDevExt->m_StillCaptureMethod, 2);
  // The fields on either side of the per-pin arrays keep their values.
  PUCHAR const marker = reinterpret_cast<PUCHAR>(~uintptr_t{0});
  pDevExt->m_pStillImageBuffer = marker;
  camera->m_TsFrameIndex = static_cast<SHORT>(0xA5A5);
  const ULONG rows[PIN_COUNT] = {pDevExt->m_SelectedFormatRow[0], pDevExt->m_SelectedFormatRow[1],
                                 pDevExt->m_SelectedFormatRow[2]};
  KS_VIDEOINFOHEADER still = StillHeader(640, 480, kYuy2);
  EXPECT_EQ(camera->SelectStillFormat(&still), STATUS_INVALID_PARAMETER);
  camera->m_StillSizeCode = 19;  // no still row at all: the trigger falls back to a size of 0 x 0
  EXPECT_EQ(camera->TriggerStill(), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(StillTransfers().empty());
  EXPECT_EQ(pDevExt->m_pStillImageBuffer, marker);
  EXPECT_EQ(camera->m_TsFrameIndex, static_cast<SHORT>(0xA5A5));
  for (ULONG i = 0; i < PIN_COUNT; ++i) EXPECT_EQ(pDevExt->m_SelectedFormatRow[i], rows[i]);
  pDevExt->m_pStillImageBuffer = nullptr;
}

TEST_F(StillFormat, TriggerAsksTheCameraOnlyWhenTheStillNeedsIt) {
  Start(camera::ParseProfile(kLargeStills));
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  KS_VIDEOINFOHEADER video = Header(640, 480, kYuy2, 333333);
  ASSERT_EQ(Run(video), STATUS_SUCCESS);
  ASSERT_EQ(camera->m_ResolutionIndex, ResolutionIndex(640, 480));
  struct Case {
    const char* name;
    ULONG sizeCode;
    USHORT method;
    bool stillPin;
    NTSTATUS status;
    bool triggered;    // the trigger went out
    bool requested;    // m_bStillRequested afterwards
    USHORT width, height;  // the still size afterwards
  };
  const Case cases[] = {
      {"a small still is taken from the video", 3, 2, false, STATUS_SUCCESS, false, true, 320, 240},
      {"a camera without still frames is not asked", 19, 1, false, STATUS_SUCCESS, false, true, 320, 240},
      {"a large still is asked for at its code's size", 19, 2, false, STATUS_SUCCESS, true, true, 1280, 720},
      {"code 11 asks for 2048x1536", 11, 2, false, STATUS_SUCCESS, true, true, 2048, 1536},
      {"code 22 asks for 2048x1536", 22, 2, false, STATUS_SUCCESS, true, true, 2048, 1536},
      {"a size without a still row fails untriggered", 21, 2, false, STATUS_INVALID_PARAMETER, false, false, 1920,
       1080},
      {"the video's own size needs no trigger", 99, 2, false, STATUS_SUCCESS, false, false, 640, 480},
      {"the still pin triggers at once", 3, 2, true, STATUS_SUCCESS, true, true, 320, 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine->Bus().GetJournal().Clear();
    camera->m_StillSizeCode = c.sizeCode;
    camera->m_StillWidth = 320;
    camera->m_StillHeight = 240;
    camera->m_StillFourCC = kYuy2;
    camera->m_bStillRequested = FALSE;
    pDevExt->m_StillCaptureMethod = c.method;
    pDevExt->m_pStillPinContext = c.stillPin ? pDevExt : nullptr;  // any non-NULL context
    EXPECT_EQ(camera->TriggerStill(), c.status);
    auto sent = StillTransfers();
    const bool triggered = !sent.empty() && sent.back().setup.wValue == kStillTrigger;
    EXPECT_EQ(triggered, c.triggered);
    if (triggered) {
      EXPECT_EQ(sent.back().setup.bmRequestType, 0x21);
      EXPECT_EQ(sent.back().setup.bRequest, UVC_SET_CUR);
      EXPECT_EQ(sent.back().setup.wIndex, 1);
      EXPECT_EQ(sent.back().data, std::vector<uint8_t>{1});
    }
    EXPECT_EQ(camera->m_bStillRequested, c.requested);
    EXPECT_EQ(camera->m_StillWidth, c.width);
    EXPECT_EQ(camera->m_StillHeight, c.height);
  }
  pDevExt->m_pStillPinContext = nullptr;
}

TEST_F(StillFormat, ALargeStillFollowsTheStreamsCompressionAndIsNegotiatedFirst) {
  Start(camera::ParseProfile(kLargeStills));
  KS_VIDEOINFOHEADER video = Header(640, 480, kMjpg, 333333);
  ASSERT_EQ(Run(video), STATUS_SUCCESS);
  camera->m_StreamFourCC = kMjpg;
  camera->m_StillSizeCode = 21;  // 1920x1080, clamped to the widest MJPEG still
  camera->m_StillFourCC = kYuy2;
  ASSERT_EQ(camera->TriggerStill(), STATUS_SUCCESS);
  EXPECT_EQ(camera->m_StillFourCC, kMjpg);
  EXPECT_EQ(camera->m_StillWidth, 1280);
  EXPECT_EQ(camera->m_StillHeight, 720);
  EXPECT_EQ(camera->m_StillImageSize, 1280u * 720 * 2);
  auto sent = StillTransfers();
  ASSERT_EQ(sent.size(), 4u);  // probe, its answer, commit, then the trigger
  const FORMAT_TABLE_ENTRY& row = DevExt(*device)->m_StillFormats[StillRow(1280, 720, kMjpg)];
  EXPECT_EQ(sent[0].data[0], row.FormatIndex);
  EXPECT_EQ(sent[0].data[1], row.FrameIndex);
  EXPECT_EQ(sent[3].setup.wValue, kStillTrigger);

  // Asked again at the same size: no new negotiation, only the trigger.
  machine->Bus().GetJournal().Clear();
  ASSERT_EQ(camera->TriggerStill(), STATUS_SUCCESS);
  sent = StillTransfers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].setup.wValue, kStillTrigger);
  EXPECT_EQ(camera->StopStreaming(0), STATUS_SUCCESS);
  EXPECT_TRUE(Drained());
}

TEST_F(StillFormat, AFailedTriggerStillMarksTheStillRequested) {
  Start(camera::ParseProfile(kLargeStills));
  camera::RequestFault stall;
  stall.value = kStillTrigger;
  camera_model->AddRequestFault(stall);
  DevExt(*device)->m_pStillPinContext = DevExt(*device);
  camera->m_bStillRequested = FALSE;
  EXPECT_FALSE(NT_SUCCESS(camera->TriggerStill()));
  EXPECT_TRUE(camera->m_bStillRequested);
  DevExt(*device)->m_pStillPinContext = nullptr;
}

}  // namespace
