// Stream control on a started camera: probe and commit on the wire, the frame interval and
// alternate setting a format gets, start, pause and stop with requests in flight, failing
// requests, power-down and surprise removal while streaming.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "../../camera/src/transport_stream.h"
#include "camera/image.h"
#include "streaming_support.h"
#include "uvc_descriptors.h"

namespace {

// One 640x480 YUY2 frame with four rates: each needs a different alternate setting of the
// built-in packet sizes (512, 1024, 1536, 2048 and 3072 bytes per microframe).
const char kFourRates[] = R"({"descriptors": {"video": {"formats": [
  {"type": "yuy2", "frames": [
    {"width": 640, "height": 480, "intervals": [333333, 500000, 1000000, 2000000]},
    {"width": 640, "height": 240, "intervals": [333333]},
    {"width": 320, "height": 480, "intervals": [333333]}]}]}}})";

constexpr size_t kVgaYuy2 = 640 * 480 * 2;

uint32_t Get32(const std::vector<uint8_t>& data, size_t at) {
  uint32_t value;
  std::memcpy(&value, &data[at], 4);
  return value;
}

class StreamControl : public StreamingTest {
 protected:
  // The probe and commit requests of one streaming interface since the journal was cleared.
  std::vector<harness::usb::TransferRecord> ProbeTransfers(USHORT interfaceNumber) {
    std::vector<harness::usb::TransferRecord> out;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      if (t.type != harness::usb::TransferType::Control || t.setup.wIndex != interfaceNumber) continue;
      if (t.setup.wValue == VS_PROBE_CONTROL << 8 || t.setup.wValue == VS_COMMIT_CONTROL << 8) out.push_back(t);
    }
    return out;
  }

  uint32_t FrameNumber(const std::vector<uint8_t>& frame) {
    return camera::ReadFrameNumber(frame.data(), 640, 480).value_or(~0u);
  }

  // The SET_INTERFACE requests the camera received since the journal was cleared, as
  // (interface, alternate setting), with the serial of each.
  std::vector<std::pair<USHORT, USHORT>> SetInterfaces(std::vector<uint64_t>* serials = nullptr) {
    std::vector<std::pair<USHORT, USHORT>> out;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      if (t.type != harness::usb::TransferType::Control || t.setup.bRequest != USB_REQUEST_SET_INTERFACE) continue;
      if (t.status != USBD_STATUS_SUCCESS) continue;
      out.emplace_back(t.setup.wIndex, t.setup.wValue);
      if (serials) serials->push_back(t.serial);
    }
    return out;
  }

  void StopAndDrain(ULONG pin = 0) {
    EXPECT_EQ(camera->StopStreaming(pin), STATUS_SUCCESS);
    EXPECT_TRUE(Drained());
  }
};

TEST_F(StreamControl, ProbeAndCommitCarryTheChosenRowAndTheCamerasAnswer) {
  Start();
  KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
  ASSERT_EQ(camera->SelectVideoFormat(&header), STATUS_SUCCESS);
  const FORMAT_TABLE_ENTRY& row = DevExt(*device)->m_VideoFormats[DevExt(*device)->m_SelectedFormatRow[0]];
  auto sent = ProbeTransfers(1);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].setup.bRequest, UVC_SET_CUR);
  EXPECT_EQ(sent[0].setup.wValue, 0x0100);
  EXPECT_EQ(sent[1].setup.bRequest, UVC_GET_CUR);
  EXPECT_EQ(sent[1].setup.wValue, 0x0100);
  EXPECT_EQ(sent[2].setup.bRequest, UVC_SET_CUR);
  EXPECT_EQ(sent[2].setup.wValue, 0x0200);
  std::vector<uint8_t> probe(26, 0);
  probe[1] = 0x01;  // bmHint 0x0100
  probe[2] = row.FormatIndex;
  probe[3] = row.FrameIndex;
  std::memcpy(&probe[4], "\x15\x16\x05\x00", 4);  // 333333
  EXPECT_EQ(sent[0].data, probe);
  ASSERT_EQ(sent[1].data.size(), 26u);
  EXPECT_EQ(sent[2].data, sent[1].data);  // the commit sends the probe's answer unchanged
  EXPECT_EQ(camera->m_ProbedFrameSize, Get32(sent[1].data, 18));
  EXPECT_EQ(camera->m_PayloadSize, Get32(sent[1].data, 22));
  EXPECT_EQ(camera->m_StreamFormatCode[0], static_cast<ULONG>(STREAM_FORMAT_YUY2));
}

TEST_F(StreamControl, TheTransportStreamProbeAsksForFormatOneOnInterfaceTwo) {
  Start();
  ASSERT_EQ(camera->SelectVideoFormat(nullptr), STATUS_SUCCESS);
  auto sent = ProbeTransfers(2);
  ASSERT_EQ(sent.size(), 3u);
  std::vector<uint8_t> probe(26, 0);
  probe[1] = 0x01;
  probe[2] = 1;
  EXPECT_EQ(sent[0].data, probe);
  EXPECT_EQ(camera->m_TsPayloadSize, Get32(sent[1].data, 22));
  EXPECT_EQ(camera->m_StreamFormatCode[DevExt(*device)->m_TsPinIndex], static_cast<ULONG>(STREAM_FORMAT_TS));
  EXPECT_TRUE(ProbeTransfers(1).empty());
}

TEST_F(StreamControl, SizesBelowVgaAreNegotiatedAsVgaAndScaled) {
  Start(camera::ParseProfile(kFourRates));
  struct Case {
    LONG width, height;
    ULONG activeWidth, activeHeight;
    bool scaled;
  };
  for (const Case& c : {Case{320, 240, 640, 480, true}, Case{640, 240, 640, 240, false},
                        Case{320, 480, 320, 480, false}, Case{640, 480, 640, 480, false}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    KS_VIDEOINFOHEADER header = Header(c.width, c.height, kYuy2, 333333);
    ASSERT_EQ(camera->SelectVideoFormat(&header), STATUS_SUCCESS);
    EXPECT_EQ(camera->m_bScaleFrom640x480, c.scaled);
    EXPECT_EQ(DevExt(*device)->m_ActiveWidth, c.activeWidth);
    EXPECT_EQ(DevExt(*device)->m_ActiveHeight, c.activeHeight);
    const FORMAT_TABLE_ENTRY& row = DevExt(*device)->m_VideoFormats[DevExt(*device)->m_SelectedFormatRow[0]];
    EXPECT_EQ(row.Width, c.activeWidth);
    EXPECT_EQ(row.Height, c.activeHeight);
  }
  KS_VIDEOINFOHEADER missing = Header(800, 600, kYuy2, 333333);
  EXPECT_EQ(camera->SelectVideoFormat(&missing), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(DevExt(*device)->m_SelectedFormatRow[0], 0u);
}

// Each request rate gets the row's nearest shorter interval and the smallest alternate
// setting that carries the camera's payload size for it.
TEST_F(StreamControl, IntervalAndAlternateSettingFollowTheRequestedRate) {
  Start(camera::ParseProfile(kFourRates));
  struct Case {
    LONGLONG requested;
    LONGLONG interval;
    UCHAR altSetting;
  };
  const Case cases[] = {
      {333333, 333333, 6},    // exact, 2316-byte payload: 3 x 1024
      {400000, 333333, 6},    // between two: the shorter
      {100000, 333333, 6},    // below every interval: the first
      {500000, 500000, 5},    // 1548 bytes: 2 x 1024
      {700000, 500000, 5},
      {1000000, 1000000, 3},  // 780 bytes: 1024
      {2000000, 2000000, 2},  // 396 bytes: 512
      {9000000, 2000000, 2},  // above every interval: the last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    machine->Bus().GetJournal().Clear();
    KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, c.requested);
    ASSERT_EQ(Run(header), STATUS_SUCCESS);
    EXPECT_EQ(DevExt(*device)->m_CurrentFrameInterval, c.interval);
    auto sent = ProbeTransfers(1);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(Get32(sent[0].data, 4), static_cast<uint32_t>(c.interval));
    EXPECT_EQ(camera->m_AltSetting, c.altSetting);
    EXPECT_EQ(camera->m_StreamPayloadSize, Get32(sent[1].data, 22));
    EXPECT_EQ(camera->m_PayloadSize, 0u);
    StopAndDrain();
    EXPECT_EQ(camera->m_AltSetting, 0);
  }
}

// The shortest interval on offer is the default frame's first; a rate faster than that is
// probed as that interval even on a row whose own intervals are all longer, and the camera's
// answer (the row's nearest) is what the stream then runs at.
TEST_F(StreamControl, ARateFasterThanTheShortestOnOfferGetsTheShortestOnOffer) {
  Start(camera::ParseProfile(R"({"descriptors": {"video": {"formats": [
    {"type": "yuy2", "default_frame": 1, "frames": [
      {"width": 640, "height": 480, "intervals": [333333, 666666]},
      {"width": 640, "height": 240, "intervals": [666666, 1000000]}]}]}}})"));
  EXPECT_EQ(DevExt(*device)->m_MinFrameInterval, 333333);
  struct Case {
    LONGLONG requested;
    LONGLONG probed;
    LONGLONG committed;
  };
  const Case cases[] = {{100000, 333333, 666666}, {333332, 333333, 666666}, {333333, 666666, 666666},
                        {700000, 666666, 666666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    machine->Bus().GetJournal().Clear();
    KS_VIDEOINFOHEADER header = Header(640, 240, kYuy2, c.requested);
    ASSERT_EQ(camera->SelectVideoFormat(&header), STATUS_SUCCESS);
    auto sent = ProbeTransfers(1);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Get32(sent[0].data, 4), static_cast<uint32_t>(c.probed));
    EXPECT_EQ(Get32(sent[2].data, 4), static_cast<uint32_t>(c.committed));
    EXPECT_EQ(DevExt(*device)->m_CurrentFrameInterval, c.committed);
  }
}

// The camera may answer the probe with another interval than the one asked; the driver
// commits the answer, and the interval it then reports (the actual frame rate property) is the
// committed one, whether the camera runs slower or faster than asked.
TEST_F(StreamControl, TheIntervalReportedIsTheOneTheCameraCommitted) {
  struct Case {
    const char* profile;
    ULONG width;
    ULONG height;
    DWORD fourCC;
    LONGLONG requested;
    uint32_t probed;
    uint32_t committed;
  };
  // 640x480 lists one interval, the last frame a slower one: the driver's floor is the slow one.
  const char* oneFastOneSlow = R"({"descriptors": {"video": {"formats": [
    {"type": "yuy2", "frames": [
      {"width": 640, "height": 480, "intervals": [666666]},
      {"width": 320, "height": 240, "intervals": [2000000]}]}]}}})";
  // Asked faster than the fastest on offer, the driver probes the default frame's interval; the
  // 800x600 frames run slower than that (YUY2 and MJPEG beside it with other intervals).
  const char* slowerThanAsked = R"({"descriptors": {"video": {"formats": [
    {"type": "yuy2", "frames": [
      {"width": 640, "height": 480, "intervals": [333333, 666666]},
      {"width": 800, "height": 600, "intervals": [1000000, 2000000]}]},
    {"type": "mjpeg", "frames": [
      {"width": 640, "height": 480, "intervals": [333333]},
      {"width": 800, "height": 600, "intervals": [500000]}]}]}}})";
  const Case cases[] = {
      {oneFastOneSlow, 640, 480, kYuy2, 333333, 2000000, 666666},
      {oneFastOneSlow, 640, 480, kYuy2, 2000000, 666666, 666666},
      {slowerThanAsked, 800, 600, kYuy2, 100000, 333333, 1000000},
      {slowerThanAsked, 800, 600, kMjpg, 100000, 333333, 500000},
      {slowerThanAsked, 640, 480, kYuy2, 666666, 666666, 666666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << 'x' << c.height << ' ' << c.requested);
    Start(camera::ParseProfile(c.profile));
    machine->Bus().GetJournal().Clear();
    KS_VIDEOINFOHEADER header = Header(c.width, c.height, c.fourCC, c.requested);
    ASSERT_EQ(camera->SelectVideoFormat(&header), STATUS_SUCCESS);
    auto sent = ProbeTransfers(1);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Get32(sent[0].data, 4), c.probed);
    EXPECT_EQ(Get32(sent[2].data, 4), c.committed);
    EXPECT_EQ(DevExt(*device)->m_CurrentFrameInterval, static_cast<LONGLONG>(c.committed));
  }
}

// A camera that answers the probe with interval 0 has said nothing about the rate: the interval
// asked stays the one the driver reports. (The 800x600 frame lists only 0, so the camera answers
// 0 to any probe of it; asked faster than the driver's minimum, taken from the frame after the
// default one, the probe asks that minimum.)
TEST_F(StreamControl, AZeroIntervalInTheCamerasAnswerKeepsTheIntervalAsked) {
  // The list form cannot say interval 0: the 800x600 frame's marker interval becomes 0 in the
  // configuration bytes, which the camera then serves as they are.
  constexpr uint32_t kMarker = 123457;
  camera::Profile profile = camera::ParseProfile(R"({"descriptors": {"video": {"formats": [
    {"type": "yuy2", "frames": [{"width": 800, "height": 600, "intervals": [123457]},
                                {"width": 640, "height": 480, "intervals": [400000]}]}]}}})");
  std::vector<uint8_t> configuration = camera::BuildConfiguration(profile);
  int zeroed = 0;
  for (size_t at = 0; at + 4 <= configuration.size(); ++at) {
    if (Get32(configuration, at) != kMarker) continue;
    std::fill_n(configuration.begin() + static_cast<std::ptrdiff_t>(at), 4, uint8_t{0});
    ++zeroed;
  }
  ASSERT_GE(zeroed, 2);  // the default interval and the one listed
  profile.descriptors.raw_configuration = configuration;
  Start(profile);
  machine->Bus().GetJournal().Clear();
  KS_VIDEOINFOHEADER header = Header(800, 600, kYuy2, 100000);
  ASSERT_EQ(camera->SelectVideoFormat(&header), STATUS_SUCCESS);
  auto sent = ProbeTransfers(1);
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_EQ(Get32(sent[0].data, 4), 400000u) << "the case's premise: the probe asks the minimum";
  ASSERT_EQ(Get32(sent[1].data, 4), 0u) << "the case's premise: the camera answers 0";
  EXPECT_EQ(DevExt(*device)->m_CurrentFrameInterval, 400000);
}

// A table entry that names alternate setting 0 (a gap in the camera's numbering) is selected
// on the wire like any other, but the search goes on to the next entry.
TEST_F(StreamControl, AnEntryNamingSettingZeroIsSelectedButDoesNotEndTheSearch) {
  Start();
  KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
  ASSERT_EQ(camera->AllocateFrameBuffers(), STATUS_SUCCESS);
  DevExt(*device)->m_pCaptureDevice->m_bFrameBuffersReady = TRUE;
  ASSERT_EQ(camera->SelectVideoFormat(&header), STATUS_SUCCESS);
  camera->m_PayloadSize = 0;  // every entry is wide enough
  const ALT_SETTING_ENTRY kept = g_VideoAltSettings[1];
  g_VideoAltSettings[1] = ALT_SETTING_ENTRY{};
  machine->Bus().GetJournal().Clear();
  KSPIN pin{};
  NTSTATUS status = camera->StartStreaming(&header, &pin);
  g_VideoAltSettings[1] = kept;
  ASSERT_EQ(status, STATUS_SUCCESS);
  std::vector<USHORT> selected;
  for (const auto& t : machine->Bus().GetJournal().Transfers()) {
    if (t.setup.bRequest == USB_REQUEST_SET_INTERFACE && t.setup.wIndex == 1) selected.push_back(t.setup.wValue);
  }
  EXPECT_EQ(selected, (std::vector<USHORT>{0, 2}));
  EXPECT_EQ(camera->m_AltSetting, 2);
  StopAndDrain();
}

TEST_F(StreamControl, NoAlternateSettingWideEnoughSubmitsNothing) {
  Start();
  KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
  ASSERT_EQ(camera->AllocateFrameBuffers(), STATUS_SUCCESS);
  DevExt(*device)->m_pCaptureDevice->m_bFrameBuffersReady = TRUE;
  ASSERT_EQ(camera->SelectVideoFormat(&header), STATUS_SUCCESS);
  camera->m_PayloadSize = 3073;  // one byte more than the widest setting carries
  KSPIN pin{};
  EXPECT_EQ(camera->StartStreaming(&header, &pin), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(camera->GetOutstandingIsoCount(), 0);
  EXPECT_NE(DevExt(*device)->m_VideoStreamState, KSSTATE_RUN);
  EXPECT_EQ(machine->Bus().GetJournal().Iso(device->pdo, 0x81).requests, 0u);
}

TEST_F(StreamControl, FramesArriveWholeAndInOrderAcrossPauseAndRunAgain) {
  Start();
  KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
  ASSERT_EQ(Run(header), STATUS_SUCCESS);
  EXPECT_EQ(DevExt(*device)->m_VideoStreamState, KSSTATE_RUN);
  EXPECT_EQ(camera->GetOutstandingIsoCount(), 8);
  auto frames = ReadFrames(4, kVgaYuy2);
  ASSERT_EQ(frames.size(), 4u);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(FrameNumber(frames[i]), FrameNumber(frames[i - 1]));
  EXPECT_EQ(camera->m_SnapShotState, 2u);

  // Pause keeps the alternate setting; the requests come back and stay idle.
  UCHAR altSetting = camera->m_AltSetting;
  EXPECT_EQ(camera->PauseStreaming(0), STATUS_SUCCESS);
  EXPECT_EQ(DevExt(*device)->m_VideoStreamState, KSSTATE_PAUSE);
  EXPECT_TRUE(Drained());
  EXPECT_EQ(camera->m_AltSetting, altSetting);

  // Run again: renegotiated (the camera counts its frames from 0 again), eight requests,
  // and no frame left over from before the pause.
  ASSERT_EQ(Run(header), STATUS_SUCCESS);
  EXPECT_EQ(camera->GetOutstandingIsoCount(), 8);
  auto more = ReadFrames(3, kVgaYuy2);
  ASSERT_EQ(more.size(), 3u);
  EXPECT_LT(FrameNumber(more[0]), FrameNumber(frames.back()));
  for (size_t i = 1; i < more.size(); ++i) EXPECT_GT(FrameNumber(more[i]), FrameNumber(more[i - 1]));
  StopAndDrain();
  EXPECT_EQ(DevExt(*device)->m_VideoStreamState, KSSTATE_STOP);
  EXPECT_EQ(camera->m_SnapShotState, 0u);
}

// A second start while the first one's requests still circulate hands none of them down twice.
TEST_F(StreamControl, AStartWhileRunningSubmitsNoRequestTwice) {
  Start();
  KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
  ASSERT_EQ(Run(header), STATUS_SUCCESS);
  ASSERT_EQ(Run(header), STATUS_SUCCESS);
  EXPECT_EQ(camera->GetOutstandingIsoCount(), 8);
  EXPECT_EQ(ReadFrames(2, kVgaYuy2).size(), 2u);
  StopAndDrain();
}

// A stop hands the stream's bandwidth back: after the pipe's abort, the camera receives
// SET_INTERFACE with alternate setting 0 on the stream's interface, and on no other.
TEST_F(StreamControl, AStopSelectsSettingZeroOnTheWireAfterTheAbort) {
  struct Case {
    const char* what;
    bool transportStream;
    USHORT interfaceNumber;
  };
  for (const Case& c : {Case{"video pin", false, 1}, Case{"transport-stream pin", true, 2}}) {
    SCOPED_TRACE(c.what);
    Start();
    ULONG pinIndex = 0;
    if (c.transportStream) {
      ASSERT_EQ(camera->AllocateFrameBuffers(), STATUS_SUCCESS);
      DevExt(*device)->m_pCaptureDevice->m_bFrameBuffersReady = TRUE;
      pinIndex = static_cast<ULONG>(DevExt(*device)->m_TsPinIndex);
      ASSERT_EQ(camera->SelectVideoFormat(nullptr), STATUS_SUCCESS);
      KSPIN pin{};
      pin.Id = pinIndex;
      ASSERT_EQ(camera->StartStreaming(nullptr, &pin), STATUS_SUCCESS);
    } else {
      KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
      ASSERT_EQ(Run(header), STATUS_SUCCESS);
    }
    ASSERT_NE(camera->m_AltSetting, 0);
    auto started = SetInterfaces();
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back(), std::make_pair(c.interfaceNumber, static_cast<USHORT>(camera->m_AltSetting)));
    const uint8_t endpoint = c.transportStream ? 0x82 : 0x81;
    ASSERT_TRUE(RunUntil([&] { return machine->Bus().GetJournal().Iso(device->pdo, endpoint).requests >= 8; }));

    machine->Bus().GetJournal().Clear();
    StopAndDrain(pinIndex);
    std::vector<uint64_t> serials;
    EXPECT_EQ(SetInterfaces(&serials), (std::vector<std::pair<USHORT, USHORT>>{{c.interfaceNumber, 0}}));
    uint64_t aborted = 0;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      if (t.function == URB_FUNCTION_ABORT_PIPE) aborted = t.serial;
    }
    ASSERT_NE(aborted, 0u) << "no pipe abort";
    ASSERT_EQ(serials.size(), 1u);
    EXPECT_LT(aborted, serials[0]);
  }
}

// The camera's own transport stream bypasses the slots: payload after each header goes to
// the ring, and the reader's event is set once the ring holds more than one read.
TEST_F(StreamControl, TheCamerasTransportStreamFillsTheRing) {
  Start();
  ASSERT_TRUE(DevExt(*device)->m_bTsFormatPresent);
  ASSERT_FALSE(camera->m_bTsMuxOn);
  ASSERT_EQ(camera->AllocateFrameBuffers(), STATUS_SUCCESS);
  DevExt(*device)->m_pCaptureDevice->m_bFrameBuffersReady = TRUE;
  ULONG tsPin = static_cast<ULONG>(DevExt(*device)->m_TsPinIndex);
  camera->m_ReadSize[tsPin] = 188 * 20;
  ASSERT_EQ(camera->SelectVideoFormat(nullptr), STATUS_SUCCESS);
  KSPIN pin{};
  pin.Id = tsPin;
  ASSERT_EQ(camera->StartStreaming(nullptr, &pin), STATUS_SUCCESS);
  EXPECT_EQ(DevExt(*device)->m_TsStreamState, KSSTATE_RUN);
  EXPECT_EQ(DevExt(*device)->m_VideoStreamState, KSSTATE_STOP);
  EXPECT_EQ(camera->GetOutstandingIsoCount(), 8);
  EXPECT_TRUE(RunUntil([&] { return KeReadStateEvent(&camera->m_SecondStreamEvent) != 0; }));
  EXPECT_GT(static_cast<ULONG>(camera->m_TsFill), camera->m_ReadSize[tsPin]);
  EXPECT_EQ(camera->m_pTsRing[0], 0x47);  // packets start at the ring's start, headers stripped
  EXPECT_EQ(camera->m_pTsRing[188], 0x47);
  EXPECT_EQ(camera->m_FrameSlots[0].State, SLOT_FREE);
  StopAndDrain(tsPin);
  EXPECT_EQ(DevExt(*device)->m_TsStreamState, KSSTATE_STOP);
}

// The frames on the video PID of a transport stream (PES headers removed).
std::vector<std::vector<uint8_t>> VideoFrames(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + 188 <= stream.size(); at += 188) {
    const uint8_t* packet = &stream[at];
    if ((((packet[1] & 0x1F) << 8) | packet[2]) != 0x100) continue;
    const uint8_t* payload = packet + 4 + ((packet[3] & 0x20) ? 1 + packet[4] : 0);
    if (packet[1] & 0x40) {
      payload += 9 + payload[8];
      frames.emplace_back();
    }
    if (!frames.empty()) frames.back().insert(frames.back().end(), payload, packet + 188);
  }
  return frames;
}

// Pictures of a 16 x 16 stream mostly encode to less than the 100 bytes below which the
// driver's multiplexer skips a frame: the camera pads them, so the pin reads every one, each
// the camera's access unit of the next number.
TEST_F(StreamControl, TheCamerasShortH264PicturesAreAllMultiplexed) {
  constexpr int kSide = 16;
  harness::nt::RegistrySetDword(NextDriverKey() + u"\\DefaultSettings", u"TSMuxEnable", 1);
  camera::Profile profile = camera::DefaultProfile();
  profile.descriptors.transport_stream->payload = camera::TsPayload::H264;
  profile.descriptors.transport_stream->width = kSide;
  profile.descriptors.transport_stream->height = kSide;
  Start(profile);
  ASSERT_TRUE(camera->m_bTsMuxOn);
  ASSERT_EQ(camera->AllocateFrameBuffers(), STATUS_SUCCESS);
  DevExt(*device)->m_pCaptureDevice->m_bFrameBuffersReady = TRUE;
  ULONG tsPin = static_cast<ULONG>(DevExt(*device)->m_TsPinIndex);
  camera->m_ReadSize[tsPin] = 188 * 4;
  ASSERT_EQ(camera->SelectVideoFormat(nullptr), STATUS_SUCCESS);
  KSPIN pin{};
  pin.Id = tsPin;
  ASSERT_EQ(camera->StartStreaming(nullptr, &pin), STATUS_SUCCESS);
  std::vector<uint8_t> stream;
  std::vector<uint8_t> read(188 * 4);
  EXPECT_TRUE(RunUntil([&] {
    if (NT_SUCCESS(camera->ReadFrame(read.data(), nullptr, FALSE))) {
      stream.insert(stream.end(), read.begin(), read.begin() + camera->m_TsBytesDelivered);
    }
    return VideoFrames(stream).size() > 40;
  }));
  StopAndDrain(tsPin);

  std::vector<std::vector<uint8_t>> frames = VideoFrames(stream);
  ASSERT_GT(frames.size(), 40u);
  frames.pop_back();  // the last may be cut short by the stop
  camera::H264Stream reference("", kSide, kSide);
  std::vector<camera::Bytes> units;
  for (uint32_t n = 0; n < frames.size() + 60; ++n) units.push_back(reference.AccessUnit(n));
  const auto first = std::find(units.begin(), units.end(), frames[0]);
  ASSERT_NE(first, units.end()) << "the first frame is none of the camera's";
  const size_t start = static_cast<size_t>(first - units.begin());
  size_t short_pictures = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_LT(start + i, units.size());
    EXPECT_TRUE(frames[i] == units[start + i]) << "frame " << i << " is not the camera's unit " << start + i;
    const camera::Bytes filler = {0, 0, 0, 1, 0x0C};
    short_pictures += std::search(frames[i].begin(), frames[i].end(), filler.begin(), filler.end()) != frames[i].end();
  }
  EXPECT_GT(short_pictures, 0u) << "no padded picture: the stream tried nothing short";
}

TEST_F(StreamControl, StillPinStateChangesLeaveTheStreamsAlone) {
  harness::nt::RegistrySetDword(NextDriverKey() + u"\\DefaultSettings", u"StillPin_Enable", 1);
  Start();
  ASSERT_EQ(DevExt(*device)->m_StillPinIndex, 1);
  KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
  ASSERT_EQ(Run(header), STATUS_SUCCESS);
  machine->Bus().GetJournal().Clear();
  EXPECT_EQ(camera->PauseStreaming(1), STATUS_SUCCESS);
  EXPECT_EQ(camera->StopStreaming(1), STATUS_SUCCESS);
  EXPECT_TRUE(SetInterfaces().empty());  // the video stream keeps its bandwidth
  EXPECT_EQ(DevExt(*device)->m_VideoStreamState, KSSTATE_RUN);
  EXPECT_EQ(DevExt(*device)->m_TsStreamState, KSSTATE_STOP);
  EXPECT_EQ(camera->m_SnapShotState, 0u);
  EXPECT_EQ(camera->GetOutstandingIsoCount(), 8);
  EXPECT_EQ(ReadFrames(1, kVgaYuy2).size(), 1u);
  StopAndDrain();
}

// A request whose every packet was lost goes down again; any other failure ends it.
TEST_F(StreamControl, FailedRequestsAreResubmittedOnlyWhenTheirPacketsWereLost) {
  Start();
  KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
  ASSERT_EQ(Run(header), STATUS_SUCCESS);
  auto failNextIso = [&](USBD_STATUS status, int count) {
    auto left = std::make_shared<std::atomic<int>>(count);
    machine->Bus().FailUrbsWhere(
        [left](const harness::usb::UrbInfo& u) {
          return u.function == URB_FUNCTION_ISOCH_TRANSFER && left->fetch_sub(1) > 0;
        },
        status);
  };
  failNextIso(USBD_STATUS_ISOCH_REQUEST_FAILED, 3);
  EXPECT_EQ(ReadFrames(2, kVgaYuy2).size(), 2u);
  EXPECT_EQ(camera->GetOutstandingIsoCount(), 8);
  machine->Bus().ClearFaults();
  failNextIso(USBD_STATUS_DEV_NOT_RESPONDING, 2);
  EXPECT_TRUE(RunUntil([&] { return camera->GetOutstandingIsoCount() == 6; }));
  machine->Bus().ClearFaults();
  EXPECT_EQ(ReadFrames(1, kVgaYuy2).size(), 1u);
  StopAndDrain();
}

TEST_F(StreamControl, DamagedAndDroppedPacketsCostOnlyTheirFrames) {
  Start();
  KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
  ASSERT_EQ(Run(header), STATUS_SUCCESS);
  camera_model->AddPacketFault(camera::PacketFault::Error, 30, 10);
  camera_model->AddPacketFault(camera::PacketFault::Drop, 30, 500);
  auto frames = ReadFrames(6, kVgaYuy2);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_GT(machine->Bus().GetJournal().Iso(device->pdo, 0x81).error_packets, 0u);
  EXPECT_EQ(camera->GetOutstandingIsoCount(), 8);
  StopAndDrain();
}

TEST_F(StreamControl, PowerDownWhileStreamingStopsTheStreamAndKeepsItsBandwidth) {
  Start();
  KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
  ASSERT_EQ(Run(header), STATUS_SUCCESS);
  ULONG payload = camera->m_StreamPayloadSize;
  ASSERT_EQ(ReadFrames(1, kVgaYuy2).size(), 1u);
  EXPECT_EQ(machine->SetPower(*device, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_TRUE(Drained());
  EXPECT_EQ(DevExt(*device)->m_VideoStreamState, KSSTATE_STOP);
  EXPECT_EQ(camera->m_AltSetting, 0);
  EXPECT_EQ(camera->m_PayloadSize, payload);
  EXPECT_TRUE(DevExt(*device)->m_pCaptureDevice->m_bReloadSettings);
}

TEST_F(StreamControl, SurpriseRemovalWhileStreamingEndsEveryRequest) {
  Start();
  KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
  ASSERT_EQ(Run(header), STATUS_SUCCESS);
  ASSERT_EQ(ReadFrames(1, kVgaYuy2).size(), 1u);
  EXPECT_EQ(machine->SurpriseRemove(*device), STATUS_SUCCESS);
}

// Removal while the bus holds the stream's requests: the platform ends the requests of the
// pipes that alternate setting 0 closes; when the bus answers nothing at all, the driver
// cancels its own requests. Either way the removal returns and nothing is left behind.
TEST_F(StreamControl, RemovingADeviceWhoseRequestsAreHeldEndsThemAndTearsDown) {
  struct Case {
    const char* what;
    bool everything;  // every URB, not only the isochronous ones
  };
  for (const Case& c : {Case{"isochronous requests held", false}, Case{"nothing answered", true}}) {
    SCOPED_TRACE(c.what);
    Start();
    KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
    ASSERT_EQ(Run(header), STATUS_SUCCESS);
    ASSERT_EQ(ReadFrames(1, kVgaYuy2).size(), 1u);
    PDEVICE_OBJECT pdo = device->pdo;
    machine->Bus().HoldUrbsWhere([pdo, everything = c.everything](const harness::usb::UrbInfo& u) {
      return u.pdo == pdo && (everything || u.function == URB_FUNCTION_ISOCH_TRANSFER);
    });
    // Every request in flight comes back and goes down again into the hold.
    ASSERT_TRUE(RunUntil([&] { return camera->GetOutstandingIsoCount() == 8 && machine->Bus().PendingUrbs(pdo) == 8; }));
    LARGE_INTEGER settle;
    settle.QuadPart = -1000000;  // 100 ms: far longer than any request takes
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    ASSERT_EQ(camera->GetOutstandingIsoCount(), 8);

    EXPECT_EQ(machine->Remove(*device), STATUS_SUCCESS);
    EXPECT_EQ(machine->Bus().PendingUrbs(pdo), 0u);
    machine->Bus().ClearFaults();
  }
}

}  // namespace

// Whatever packet size the camera declares up to 3 x 1024 bytes, in either of the chip's
// transfer modes, the requests' packets fit their buffers and whole frames arrive; a larger
// declared size (wMaxPacketSize 0xFFFF: 2047 bytes in 4 transactions) fails the start with
// nothing submitted. Under AddressSanitizer a packet written past a buffer stops the test.
TEST_F(StreamControl, DeclaredPacketSizesFitTheBuffersOrFailTheStart) {
  struct Case {
    bool large;
    int packet;
    bool streams;
  };
  const Case cases[] = {{false, 0x1400, true}, {true, 0x1400, true}, {false, 0x0C00, true},
                        {false, 0xFFFF, false}, {true, 0xFFFF, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "large " << c.large << " packet " << std::hex << c.packet);
    camera::Profile profile = camera::ParseProfile(std::string(R"({"chip": {"large_transfer": )") +
                                                   (c.large ? "true" : "false") +
                                                   R"(}, "descriptors": {"video": {"packet_sizes": [)" +
                                                   std::to_string(c.packet) + R"(], "formats": [
      {"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [333333]}]}]}}})");
    Start(profile);
    ASSERT_EQ(camera->m_bLargeTransfer, c.large ? 1 : 0);
    KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
    if (!c.streams) {
      EXPECT_EQ(Run(header), STATUS_INVALID_PARAMETER);
      EXPECT_EQ(camera->GetOutstandingIsoCount(), 0);
      EXPECT_NE(DevExt(*device)->m_VideoStreamState, KSSTATE_RUN);
      EXPECT_EQ(camera->m_AltSetting, 0);
      EXPECT_EQ(machine->Bus().GetJournal().Iso(device->pdo, 0x81).requests, 0u);
      continue;
    }
    ASSERT_EQ(Run(header), STATUS_SUCCESS);
    auto frames = ReadFrames(2, kVgaYuy2);
    EXPECT_EQ(frames.size(), 2u);
    for (const auto& frame : frames) EXPECT_NE(FrameNumber(frame), ~0u);
    StopAndDrain();
  }
}
