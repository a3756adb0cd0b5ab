// The still pin through the kernel-streaming client: it opens only beside the video pin,
// claims its index from ACQUIRE to STOP without touching the video stream, delivers one
// image per trigger and nothing without one; stills asked for as an application does, through
// the video-control mode property while the video streams; and the still read itself: the
// JPEG end-marker repair, copies bounded by the application buffer, a still of the wrong
// size, no still.
#include <cstring>
#include <functional>
#include <map>

#include "camera/image.h"
#include "capture_pin_support.h"
#include "still_pin.h"

namespace {

constexpr ULONG kVgaYuy2 = 640 * 480 * 2;

class StillPinTest : public CapturePinTest {
 protected:
  // The video pin and, beside it, the still pin of that FourCC and size.
  harness::ks::PinHandle OpenStillPin(ULONG fourcc, LONG width, LONG height, ULONG* frame_size) {
    video_ = OpenVideoPin(kYuy2, 640, 480);
    if (!video_) return nullptr;
    const KS_DATARANGE_VIDEO* range = FindRange(fourcc, width, height, 1);
    EXPECT_NE(range, nullptr);
    if (!range) return nullptr;
    std::vector<uint8_t> format = FormatFor(filter(), *range, 1);
    harness::ks::PinHandle pin = nullptr;
    EXPECT_EQ(CreatePin(filter(), format, &pin, 1), STATUS_SUCCESS);
    *frame_size = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
    return pin;
  }

  harness::ks::FilterHandle filter() {
    if (!filter_) filter_ = OpenFilter();
    return filter_;
  }

  // What the snapshot copy leaves for the still pin.
  void PutStill(const std::vector<uint8_t>& image) {
    PDEVICE_EXTENSION pDevExt = DevExt(*device);
    ASSERT_NE(pDevExt->m_pStillImageBuffer, nullptr);
    std::memcpy(pDevExt->m_pStillImageBuffer, image.data(), image.size());
    camera->m_StillLength = static_cast<ULONG>(image.size());
    camera->m_bStillReady = TRUE;
  }

  PSTILL_PIN_CONTEXT StillContext() { return static_cast<PSTILL_PIN_CONTEXT>(DevExt(*device)->m_pStillPinContext); }

  // Lets the pins' threads run for `ms` milliseconds of virtual time.
  static void Idle(int ms) {
    RunUntil([] { return false; }, ms);
  }

  harness::ks::PinHandle video_ = nullptr;

 private:
  harness::ks::FilterHandle filter_ = nullptr;
};

std::vector<uint8_t> Jpeg(std::initializer_list<uint8_t> tail, size_t size = 64) {
  std::vector<uint8_t> image(size, 0x11);
  image[0] = 0xFF;
  image[1] = 0xD8;
  std::copy(tail.begin(), tail.end(), image.end() - static_cast<ptrdiff_t>(tail.size()));
  return image;
}

TEST_F(StillPinTest, TheStillPinOpensOnlyBesideTheVideoPin) {
  Start();
  const KS_DATARANGE_VIDEO* range = FindRange(kYuy2, 640, 480, 1);
  ASSERT_NE(range, nullptr);
  std::vector<uint8_t> format = FormatFor(filter(), *range, 1);
  harness::ks::PinHandle pin = nullptr;
  EXPECT_EQ(CreatePin(filter(), format, &pin, 1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(DeviceContext()->m_PinOpenCount[1], 0);

  harness::ks::PinHandle video = OpenVideoPin(kYuy2, 640, 480);
  ASSERT_NE(video, nullptr);
  ASSERT_EQ(CreatePin(filter(), format, &pin, 1), STATUS_SUCCESS);
  EXPECT_EQ(DeviceContext()->m_PinOpenCount[1], 1);
  EXPECT_TRUE(DevExt(*device)->m_bStillPinOpen);
  ClosePin(pin);
  EXPECT_FALSE(DevExt(*device)->m_bStillPinOpen);
}

TEST_F(StillPinTest, StateWalkClaimsTheIndexAndLeavesTheVideoStreamAlone) {
  Start();
  ULONG size = 0;
  harness::ks::PinHandle pin = OpenStillPin(kYuy2, 640, 480, &size);
  ASSERT_NE(pin, nullptr);
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(DeviceContext()->m_PinInUse[1], 1);
  ASSERT_NE(StillContext(), nullptr);
  EXPECT_EQ(StillContext()->pPin->Id, 1u);
  EXPECT_EQ(pDevExt->m_pStillImageBuffer, nullptr);  // the still pin's claim allocates nothing

  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(StillContext()->RecordedState, static_cast<ULONG>(KSSTATE_RUN));
  EXPECT_LE(KsPinGetAndGate(StillContext()->pPin)->Count, 0);  // closed until a trigger
  EXPECT_EQ(pDevExt->m_VideoStreamState, KSSTATE_STOP);
  EXPECT_EQ(pDevExt->m_TsStreamState, KSSTATE_STOP);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(DeviceContext()->m_PinInUse[1], 0);
  EXPECT_EQ(pDevExt->m_pStillPinContext, nullptr);
  EXPECT_EQ(pDevExt->m_VideoStreamState, KSSTATE_STOP);
}

TEST_F(StillPinTest, OneImagePerTriggerAndNoneWithoutOne) {
  Start();
  ULONG size = 0;
  harness::ks::PinHandle pin = OpenStillPin(kMjpg, 640, 480, &size);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(harness::ks::SetPinState(video_, KSSTATE_ACQUIRE), STATUS_SUCCESS);  // the still image buffer
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  camera->m_StreamFormatCode[1] = STREAM_FORMAT_MJPEG;
  DevExt(*device)->m_pCaptureDevice->m_bFrameBuffersReady = TRUE;

  for (int i = 0; i < 3; ++i) harness::ks::QueueBuffer(pin, size);
  std::vector<uint8_t> image = Jpeg({0xFF, 0xD9}, 5000);
  PutStill(image);
  Idle(300);
  EXPECT_EQ(harness::ks::QueuedBuffers(pin), 3u);  // an image waits, but nothing triggered the pin

  for (int shot = 0; shot < 2; ++shot) {
    SCOPED_TRACE(shot);
    image[100] = static_cast<uint8_t>(shot);
    PutStill(image);
    TriggerStillPin(StillContext());
    harness::ks::Frame frame;
    ASSERT_EQ(harness::ks::WaitFrame(pin, 10000000, &frame), STATUS_SUCCESS);
    EXPECT_EQ(frame.header.DataUsed, image.size());
    EXPECT_EQ(frame.data, image);
    EXPECT_EQ(frame.header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT, KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT);
    EXPECT_FALSE(camera->m_bStillReady);
    EXPECT_FALSE(camera->m_bStillRequested);
    // The pass closed the gate behind it: a still that is ready now waits for the next
    // trigger, however long the buffers wait.
    std::vector<uint8_t> next = image;
    next[100] = static_cast<uint8_t>(0x80 + shot);
    PutStill(next);
    Idle(300);
    EXPECT_EQ(harness::ks::QueuedBuffers(pin), static_cast<size_t>(2 - shot));  // one pass per trigger
    EXPECT_TRUE(camera->m_bStillReady);
  }
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(StillPinTest, AShortBufferStaysQueuedAndATriggerWithoutAnImageDeliversNothing) {
  Start();
  ULONG size = 0;
  harness::ks::PinHandle pin = OpenStillPin(kMjpg, 640, 480, &size);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(harness::ks::SetPinState(video_, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  camera->m_StreamFormatCode[1] = STREAM_FORMAT_MJPEG;
  DevExt(*device)->m_pCaptureDevice->m_bFrameBuffersReady = TRUE;

  // A short buffer, a whole one behind it, one trigger: the pass that cannot fill the short
  // buffer spends the trigger and closes the gate, so nothing more runs without a new one.
  harness::ks::QueueBuffer(pin, size - 1);
  harness::ks::QueueBuffer(pin, size);
  PutStill(Jpeg({0xFF, 0xD9}));
  PKSGATE gate = KsPinGetAndGate(StillContext()->pPin);
  TriggerStillPin(StillContext());
  EXPECT_TRUE(RunUntil([&] { return ReadAcquire(&gate->Count) <= 0; })) << "the trigger outlived its pass";
  Idle(300);
  EXPECT_EQ(harness::ks::QueuedBuffers(pin), 2u);
  EXPECT_TRUE(camera->m_bStillReady);  // not taken by the short buffer
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  harness::ks::Frame frame;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(harness::ks::WaitFrame(pin, 0, &frame), STATUS_CANCELLED);  // flushed by the stop
    EXPECT_EQ(frame.header.DataUsed, 0u);
  }

  // No image within the read's 50 tries: the buffer comes back empty.
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  camera->m_bStillReady = FALSE;
  harness::ks::QueueBuffer(pin, size);
  TriggerStillPin(StillContext());
  ASSERT_EQ(harness::ks::WaitFrame(pin, 50000000, &frame), STATUS_SUCCESS);
  EXPECT_EQ(frame.header.DataUsed, 0u);
  EXPECT_EQ(frame.header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY,
            KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

// The still read on its own, into a buffer with guard bytes past its FrameExtent.
class StillReadTest : public StillPinTest {
 protected:
  void SetUp() override {
    StillPinTest::SetUp();
    Start();
    video_ = OpenVideoPin(kYuy2, 640, 480);
    ASSERT_EQ(harness::ks::SetPinState(video_, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    header_.bmiHeader.biWidth = 640;
    header_.bmiHeader.biHeight = 480;
  }

  // Reads with a buffer of `capacity` bytes; `out` holds it and 64 guard bytes of 0xEE.
  NTSTATUS Read(ULONG code, ULONG capacity, std::vector<uint8_t>* out) {
    camera->m_StreamFormatCode[1] = code;
    camera->m_ReadSize[1] = capacity;
    header_.bmiHeader.biSizeImage = capacity;
    out->assign(capacity + kGuard, 0xEE);
    return camera->ReadStillFrame(out->data(), &header_);
  }

  static bool GuardIntact(const std::vector<uint8_t>& out) {
    return std::all_of(out.end() - kGuard, out.end(), [](uint8_t b) { return b == 0xEE; });
  }

  static constexpr ULONG kGuard = 64;
  KS_VIDEOINFOHEADER header_{};
};

TEST_F(StillReadTest, MjpegEndMarkerRepairByChipAndEnding) {
  struct Case {
    const char* name;
    UCHAR chip;
    std::vector<uint8_t> image;
    ULONG capacity;
    std::vector<uint8_t> appended;  // bytes after the image as delivered
  };
  std::vector<uint8_t> padded(18, 0);
  padded.push_back(0xFF);
  padded.push_back(0xD9);
  const Case cases[] = {
      {"no marker: 18 zeros and FF D9", 0x90, Jpeg({0x12, 0x34}), 1000, padded},
      {"a lone FF gets D9", 0x90, Jpeg({0x12, 0xFF}), 1000, {0xD9}},
      {"a whole marker stays", 0x90, Jpeg({0xFF, 0xD9}), 1000, {}},
      {"another chip's still stays", 0x32, Jpeg({0x12, 0x34}), 1000, {}},
      {"a repair past the buffer is skipped", 0x90, Jpeg({0x12, 0x34}), 64 + 19, {}},
      {"a lone FF at the buffer's end stays", 0x90, Jpeg({0x12, 0xFF}), 64, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevExt(*device)->m_ChipID = c.chip;
    PutStill(c.image);
    std::vector<uint8_t> out;
    EXPECT_EQ(Read(STREAM_FORMAT_MJPEG, c.capacity, &out), STATUS_SUCCESS);
    std::vector<uint8_t> expected = c.image;
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    ASSERT_EQ(camera->m_StillDeliveredSize, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    EXPECT_TRUE(GuardIntact(out));
    EXPECT_FALSE(camera->m_bStillReady);
    EXPECT_FALSE(camera->m_bStillRequested);
  }
}

TEST_F(StillReadTest, AStillLargerThanTheBufferIsNotDelivered) {
  PutStill(Jpeg({0xFF, 0xD9}, 4000));
  std::vector<uint8_t> out;
  EXPECT_FALSE(NT_SUCCESS(Read(STREAM_FORMAT_MJPEG, 3000, &out)));
  EXPECT_EQ(camera->m_StillDeliveredSize, 0u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));

  DevExt(*device)->m_StillCaptureMethod = 1;  // a still taken from the video stream, copied as it is
  camera->m_StillWidth = 640;
  camera->m_StillHeight = 480;
  PutStill(std::vector<uint8_t>(kVgaYuy2, 0x42));
  EXPECT_FALSE(NT_SUCCESS(Read(STREAM_FORMAT_YUY2, kVgaYuy2 - 2, &out)));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
  PutStill(std::vector<uint8_t>(kVgaYuy2, 0x42));
  EXPECT_EQ(Read(STREAM_FORMAT_YUY2, kVgaYuy2, &out), STATUS_SUCCESS);
  EXPECT_TRUE(std::all_of(out.begin(), out.end() - kGuard, [](uint8_t b) { return b == 0x42; }));
  EXPECT_TRUE(GuardIntact(out));
}

TEST_F(StillReadTest, AStillOfTheWrongSizeAsksForANewOneAndNoStillEndsPending) {
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  // A 320x240 YUY2 still on a camera with large transfers must be the size of 640x480.
  ASSERT_TRUE(camera->m_bLargeTransfer);
  camera->m_StillWidth = 320;
  camera->m_StillHeight = 240;
  pDevExt->m_pStillPinContext = pDevExt;  // the still pin holds its claim: the trigger goes out at once
  PutStill(std::vector<uint8_t>(320 * 240 * 2, 0x42));
  machine->Bus().GetJournal().Clear();
  std::vector<uint8_t> out;
  EXPECT_EQ(Read(STREAM_FORMAT_YUY2, kVgaYuy2, &out), STATUS_PENDING);
  size_t triggers = 0;
  for (const auto& t : machine->Bus().GetJournal().Transfers()) {
    if (t.type == harness::usb::TransferType::Control && t.setup.wValue == VS_STILL_IMAGE_TRIGGER_CONTROL << 8) {
      ++triggers;
    }
  }
  EXPECT_EQ(triggers, 1u);
  EXPECT_FALSE(camera->m_bStillReady);
  EXPECT_FALSE(camera->m_bStillRequested);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));

  // A failed new request gives up at once.
  camera::RequestFault stall;
  stall.value = VS_STILL_IMAGE_TRIGGER_CONTROL << 8;
  camera_model->AddRequestFault(stall);
  PutStill(std::vector<uint8_t>(320 * 240 * 2, 0x42));
  LARGE_INTEGER before, after;
  KeQuerySystemTime(&before);
  EXPECT_EQ(Read(STREAM_FORMAT_YUY2, kVgaYuy2, &out), STATUS_PENDING);
  KeQuerySystemTime(&after);
  EXPECT_LT(after.QuadPart - before.QuadPart, 500000);  // no 50 ms waits
  pDevExt->m_pStillPinContext = nullptr;
}

// A dedicated still is converted by the CShell to the still's size, and the CShell goes back to
// the video's geometry afterwards. One in the buffer at the video's size is scaled; one larger
// than the working frame the zoom geometry crops from comes at its own size and goes through
// whole: the camera's picture, not the zeros of a geometry that could not hold it.
TEST_F(StillReadTest, ADedicatedStillIsConvertedToTheStillSizeThroughTheShell) {
  struct Case {
    const char* name;
    LONG width, height;            // the still's
    ULONG imageWidth, imageHeight;  // the image in the still buffer
    double maxLumaDifference;       // mean, against the image scaled to the still's size
  };
  const Case cases[] = {
      {"the video's frame, scaled down", 320, 240, 640, 480, 6.0},
      {"beyond the working frame, whole", 1600, 1200, 1600, 1200, 1.0},
  };
  ASSERT_TRUE(camera->m_bLargeTransfer);
  ASSERT_GE(DevExt(*device)->m_StillCaptureMethod, 2);
  uint32_t number = 1234;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    camera->m_StreamFormatCode[0] = STREAM_FORMAT_YUY2;
    camera->m_ResolutionIndex = ResolutionIndex(640, 480);
    camera->m_StillResolutionIndex = ResolutionIndex(c.width, c.height);
    camera->m_StillWidth = c.imageWidth;  // what the snapshot copy records: the frame it copied
    camera->m_StillHeight = c.imageHeight;
    const camera::Bytes frame = camera::PatternFrame(c.imageWidth, c.imageHeight, ++number);
    PutStill(frame);
    header_.bmiHeader.biWidth = c.width;
    header_.bmiHeader.biHeight = c.height;
    const ULONG size = static_cast<ULONG>(c.width * c.height * 2);
    std::vector<uint8_t> out;
    ASSERT_EQ(Read(STREAM_FORMAT_YUY2, size, &out), STATUS_SUCCESS);
    EXPECT_TRUE(GuardIntact(out));
    out.resize(size);
    EXPECT_EQ(camera::ReadFrameNumber(out.data(), c.width, c.height), std::optional<uint32_t>(number));
    const camera::Bytes expected = camera::ScaleYuy2(frame, c.imageWidth, c.imageHeight, c.width, c.height);
    double difference = 0;
    for (size_t i = 0; i < out.size(); i += 2) difference += std::abs(out[i] - expected[i]);  // luma
    EXPECT_LT(difference / (out.size() / 2), c.maxLumaDifference);
    EXPECT_EQ(camera->m_ResolutionIndex, ResolutionIndex(640, 480));
  }
}

// Stills as an application takes them: the video pin streams, the still pin runs beside it,
// and each still is asked for through the video-control mode property. The snapshot copy
// takes the next video frame, the device worker triggers the still pin, and the still is
// that video frame. The camera's stills come from its video stream.
const char kStillsFromVideo[] = R"({"descriptors": {"transport_stream": null, "video": {"still_method": 1, "formats": [
  {"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [333333]}]}]}}})";

class StillTriggerTest : public StillPinTest {
 protected:
  // Starts the camera the first time; each call opens fresh pins and runs them.
  void StartStreaming() {
    if (!camera) {
      harness::nt::RegistrySetDword(NextDriverKey() + u"\\DefaultSettings", u"StillPin_Enable", 1);
      harness::nt::RegistrySetDword(NextDriverKey() + u"\\DefaultSettings", u"AutoStartEnable", 1);  // the worker
      ASSERT_NO_FATAL_FAILURE(Start(camera::ParseProfile(kStillsFromVideo)));
      DevExt(*device)->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;  // frames pass as they came
    }
    still_ = OpenStillPin(kYuy2, 640, 480, &stillSize_);
    ASSERT_NE(still_, nullptr);
    ASSERT_EQ(harness::ks::SetPinState(still_, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(harness::ks::SetPinState(video_, KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 4; ++i) harness::ks::QueueBuffer(video_, kVgaYuy2);
    ASSERT_TRUE(StreamUntil([&] { return !videoFrames_.empty(); }));
  }

  NTSTATUS Trigger() {
    KSPROPERTY_VIDEOCONTROL_MODE_S mode{};
    mode.StreamIndex = 1;
    mode.Mode = KS_VideoControlFlag_Trigger;
    KSPROPERTY_VIDEOCONTROL_MODE_S data = mode;
    return harness::ks::SetProperty(filter(), PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, 0,
                                    harness::ks::PropertyBytes(mode), harness::ks::DataBytes(data))
        .status;
  }

  // Keeps the video pin fed until `done`, keeping each video frame by its number.
  bool StreamUntil(const std::function<bool()>& done) {
    return RunUntil([&] {
      harness::ks::Frame frame;
      while (harness::ks::WaitFrame(video_, 0, &frame) == STATUS_SUCCESS) {
        if (frame.header.DataUsed == kVgaYuy2) {
          if (auto number = camera::ReadFrameNumber(frame.data.data(), 640, 480)) videoFrames_[*number] = frame.data;
        }
        harness::ks::QueueBuffer(video_, kVgaYuy2);
      }
      return done();
    });
  }

  uint32_t LastVideoFrame() const { return videoFrames_.empty() ? 0 : videoFrames_.rbegin()->first; }

  // Asks for a still (a still buffer is queued) and waits for it: a video frame that came
  // after the request, as the video pin got it.
  void TakeStill() {
    const uint32_t asked = LastVideoFrame();
    ASSERT_EQ(Trigger(), STATUS_SUCCESS);
    harness::ks::Frame frame{};
    bool came = false;
    ASSERT_TRUE(StreamUntil([&] {
      came = came || harness::ks::WaitFrame(still_, 0, &frame) == STATUS_SUCCESS;
      return came;
    })) << "no still came";
    ASSERT_EQ(frame.header.DataUsed, kVgaYuy2);
    const std::optional<uint32_t> number = camera::ReadFrameNumber(frame.data.data(), 640, 480);
    ASSERT_TRUE(number.has_value());
    EXPECT_GT(*number, asked);
    ASSERT_TRUE(StreamUntil([&] { return LastVideoFrame() >= *number; }));
    ASSERT_EQ(videoFrames_.count(*number), 1u);
    EXPECT_TRUE(frame.data == videoFrames_[*number]);
  }

  harness::ks::PinHandle still_ = nullptr;
  ULONG stillSize_ = 0;
  std::map<uint32_t, std::vector<uint8_t>> videoFrames_;
};

// Each still the application asks for with a buffer queued comes, and is a video frame from
// after its request: also the second of two in a row, and one asked for after a request that
// found no buffer (whose still, caught while no buffer waited, must not block the next).
TEST_F(StillTriggerTest, EveryStillAskedForWithABufferComesFreshFromTheVideo) {
  struct Case {
    const char* name;
    std::vector<bool> buffered;  // per request: a still buffer queued before it
  };
  const Case cases[] = {
      {"two stills in a row", {true, true}},
      {"a request without a buffer, then one with", {false, true}},
      {"two requests without a buffer, then two with", {false, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartStreaming());
    for (size_t i = 0; i < c.buffered.size(); ++i) {
      SCOPED_TRACE(i);
      if (!c.buffered[i]) {
        // Nothing to fill: the request's still is caught and the worker triggers the pin,
        // which has no buffer for it.
        ASSERT_EQ(Trigger(), STATUS_SUCCESS);
        ASSERT_TRUE(StreamUntil([&] { return camera->m_bStillReady != 0; }));
        const uint32_t caught = LastVideoFrame();
        ASSERT_TRUE(StreamUntil([&] { return LastVideoFrame() >= caught + 3; }));
        continue;
      }
      harness::ks::QueueBuffer(still_, stillSize_);
      ASSERT_NO_FATAL_FAILURE(TakeStill());
    }
    EXPECT_EQ(harness::ks::QueuedBuffers(still_), 0u);
    EXPECT_EQ(harness::ks::SetPinState(video_, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(harness::ks::SetPinState(still_, KSSTATE_STOP), STATUS_SUCCESS);
    ClosePin(still_);
    ClosePin(video_);
    videoFrames_.clear();
  }
}

}  // namespace
