// The capture pin through the kernel-streaming client: intersection and format checks, the
// state walk with its claim and stream states, the take-over of an open pin, stops with
// buffers queued, short buffers, and the read path's stamps and no-frame answer.
#include "camera/image.h"
#include "capture_pin_support.h"
#include "read_path.h"

#include <cstring>

namespace {

// Frame intervals in 100 ns units.
constexpr LONGLONG k30Fps = 333333;
constexpr LONGLONG k15Fps = 666666;

TEST_F(CapturePinTest, IntersectionAnswersItsSizeThenTheFormatWithTheImageSize) {
  Start();
  harness::ks::FilterHandle filter = OpenFilter();
  const KS_DATARANGE_VIDEO* range = FindRange(kYuy2, 640, 480);
  ASSERT_NE(range, nullptr);
  std::vector<uint8_t> format = FormatFor(filter, *range);
  // The answer is exactly one KS_DATAFORMAT_VIDEOINFOHEADER with nothing after it, and FormatSize
  // says so.
  ASSERT_EQ(format.size(), sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  auto* result = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
  EXPECT_EQ(result->DataFormat.FormatSize, format.size());
  // 640*480*2 = 614400 bytes, in both the bitmap header and the sample size.
  EXPECT_EQ(result->VideoInfoHeader.bmiHeader.biSizeImage, 640u * 480 * 2);
  EXPECT_EQ(result->DataFormat.SampleSize, 640u * 480 * 2);

  // A caller whose caps differ from the range's gets no match.
  KS_DATARANGE_VIDEO other = *range;
  // Two extra pixels of output width in the capabilities are enough to make the range differ.
  other.ConfigCaps.MaxOutputSize.cx += 2;
  std::vector<uint8_t> none;
  const KSDATARANGE* ranges[] = {&other.DataRange};
  EXPECT_EQ(harness::ks::Intersect(filter, 0, ranges, &none), STATUS_NO_MATCH);
}

TEST_F(CapturePinTest, SetDataFormatSnapsTheIntervalAndRefusesBadFormats) {
  Start();
  harness::ks::FilterHandle filter = OpenFilter();
  const KS_DATARANGE_VIDEO* range = FindRange(kYuy2, 640, 480);
  ASSERT_NE(range, nullptr);
  struct Case {
    const char* name;
    void (*edit)(KS_DATAFORMAT_VIDEOINFOHEADER&);
    NTSTATUS status;
    LONGLONG interval;  // the pin's interval after a successful create
  };
  // 500000 lies 166667 above 333333 and 166666 below 666666, so the nearer interval would be 15
  // fps; the pin still takes 30 fps.
  const Case cases[] = {
      {"between 30 and 15 fps snaps to the shorter", [](auto& f) { f.VideoInfoHeader.AvgTimePerFrame = 500000; },
       STATUS_SUCCESS, k30Fps},
      {"faster than the first takes the first", [](auto& f) { f.VideoInfoHeader.AvgTimePerFrame = 1000; },
       STATUS_SUCCESS, k30Fps},
      {"equal stays", [](auto& f) { f.VideoInfoHeader.AvgTimePerFrame = k15Fps; }, STATUS_SUCCESS, k15Fps},
      {"slower than the last takes the last", [](auto& f) { f.VideoInfoHeader.AvgTimePerFrame = 90000000; },
       STATUS_SUCCESS, 2000000},
      {"image size short of the pixels", [](auto& f) { f.VideoInfoHeader.bmiHeader.biSizeImage = 1000; },
       STATUS_INVALID_PARAMETER, 0},
      {"width outside the range", [](auto& f) { f.VideoInfoHeader.bmiHeader.biWidth = 642; }, STATUS_NO_MATCH, 0},
      {"pixel count overflows", [](auto& f) { f.VideoInfoHeader.bmiHeader.biBitCount = 0xFFFF; },
       STATUS_INVALID_PARAMETER, 0},
      {"bitmap header cut short", [](auto& f) { f.VideoInfoHeader.bmiHeader.biSize = 8; }, STATUS_INVALID_PARAMETER,
       0},
      {"bitmap header longer than the format", [](auto& f) { f.VideoInfoHeader.bmiHeader.biSize = 0xFFFFFFF0; },
       STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh intersection answer, so no edit carries over to the next case.
    std::vector<uint8_t> format = FormatFor(filter, *range);
    auto& f = *reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
    c.edit(f);
    harness::ks::PinHandle pin = nullptr;
    NTSTATUS status = CreatePin(filter, format, &pin);
    EXPECT_EQ(status, c.status);
    if (!NT_SUCCESS(status)) continue;
    // m_pVideoInfoHeader[0] holds the header of the pin that was created, including the interval
    // it was given.
    EXPECT_EQ(Capture()->m_pVideoInfoHeader[0]->AvgTimePerFrame, c.interval);
    ClosePin(pin);
    // Closing the pin clears the stored header.
    EXPECT_EQ(Capture()->m_pVideoInfoHeader[0], nullptr);
  }
}

TEST_F(CapturePinTest, StateWalkClaimsThePinStartsAndStopsTheStream) {
  Start();
  harness::ks::PinHandle pin = OpenVideoPin(kYuy2, 640, 480);
  ASSERT_NE(pin, nullptr);
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  // Creating the pin counts it as open, but does not yet claim it.
  EXPECT_EQ(DeviceContext()->m_PinOpenCount[0], 1);

  // ACQUIRE claims the pin and allocates the still image buffer.
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(DeviceContext()->m_PinInUse[0], 1);
  EXPECT_NE(pDevExt->m_pStillImageBuffer, nullptr);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(camera->m_bCaptureActive, 1);
  EXPECT_EQ(pDevExt->m_VideoStreamState, KSSTATE_STOP);  // pause from acquire starts nothing
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(pDevExt->m_VideoStreamState, KSSTATE_RUN);
  // RUN starts the stream and sends isochronous requests to the bus.
  EXPECT_GT(camera->GetOutstandingIsoCount(), 0);

  // PAUSE from RUN pauses the stream and clears m_bCaptureActive.
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(pDevExt->m_VideoStreamState, KSSTATE_PAUSE);
  EXPECT_EQ(camera->m_bCaptureActive, 0);
  // STOP gives up the claim and frees the still buffer.
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(pDevExt->m_VideoStreamState, KSSTATE_STOP);
  EXPECT_EQ(DeviceContext()->m_PinInUse[0], 0);
  EXPECT_EQ(pDevExt->m_pStillImageBuffer, nullptr);
  // Isochronous requests can still be out right after the stop, so the machine runs until all have
  // come back.
  EXPECT_TRUE(RunUntil([&] { return camera->GetOutstandingIsoCount() == 0; }));

  ClosePin(pin);
  EXPECT_EQ(DeviceContext()->m_PinOpenCount[0], 0);
}

TEST_F(CapturePinTest, ASecondClaimFailsAndAFailedClaimLeavesTheIndexFree) {
  Start();
  PDEVICE_CONTEXT context = DeviceContext();
  KS_VIDEOINFOHEADER good{};
  good.bmiHeader.biBitCount = 16;
  good.bmiHeader.biCompression = kYuy2;
  KS_VIDEOINFOHEADER bad = good;
  // The same header with 24 bits per pixel instead of 16 for YUY2, which the claim refuses.
  bad.bmiHeader.biBitCount = 24;

  EXPECT_EQ(AcquirePinResources(context, &bad, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(context->m_PinInUse[0], 0);
  EXPECT_EQ(AcquirePinResources(context, &good, 0), STATUS_SUCCESS);
  // While index 0 is held, a second claim gets STATUS_SHARING_VIOLATION, and only a release frees
  // it.
  EXPECT_EQ(AcquirePinResources(context, &good, 0), STATUS_SHARING_VIOLATION);
  ReleasePinResources(context, 0);
  EXPECT_EQ(AcquirePinResources(context, &good, 0), STATUS_SUCCESS);
  ReleasePinResources(context, 0);
}

TEST_F(CapturePinTest, CreatingAPinWhileTheLastOneRunsStopsAndClosesItFirst) {
  Start();
  // The power line control is set to 1 before streaming.
  DevExt(*device)->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;
  ULONG size = 0;
  harness::ks::PinHandle first = OpenVideoPin(kYuy2, 640, 480, &size);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(harness::ks::SetPinState(first, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(Collect(first, size, 1).size(), 1u);

  // A second application, on its own filter.
  harness::ks::PinHandle second = OpenVideoPin(kMjpg, 640, 480, &size);
  ASSERT_NE(second, nullptr);
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  // Creating the second pin stopped the first one's stream and released its claim; the open count
  // stays at 1 and the stored format is now MJPEG.
  EXPECT_EQ(pDevExt->m_VideoStreamState, KSSTATE_STOP);
  EXPECT_EQ(DeviceContext()->m_PinInUse[0], 0);
  EXPECT_EQ(DeviceContext()->m_PinOpenCount[0], 1);
  EXPECT_EQ(Capture()->m_pVideoInfoHeader[0]->bmiHeader.biCompression, kMjpg);

  // The new pin streams; the old one, walked down and closed by its client, leaves it alone.
  ASSERT_EQ(harness::ks::SetPinState(second, KSSTATE_RUN), STATUS_SUCCESS);
  // Closing the old pin after the new one runs leaves the running stream and the open count as
  // they were.
  ClosePin(first);
  EXPECT_EQ(pDevExt->m_VideoStreamState, KSSTATE_RUN);
  EXPECT_EQ(DeviceContext()->m_PinOpenCount[0], 1);
  std::vector<harness::ks::Frame> frames = Collect(second, size, 2);
  ASSERT_EQ(frames.size(), 2u);
  // The second pin's frames start with the JPEG FF D8 marker.
  EXPECT_EQ(frames[0].data[0], 0xFF);
  EXPECT_EQ(frames[0].data[1], 0xD8);
  ASSERT_EQ(harness::ks::SetPinState(second, KSSTATE_STOP), STATUS_SUCCESS);
}

// The pin taken over is closed by its client only after the newer pin runs: that close marks
// the current pin closed but must leave the newer one current. The next create takes nothing
// over and is refused while the newer pin holds the device; the create after it does take the
// newer pin over, which only a pin still current can be.
TEST_F(CapturePinTest, APinTakenOverAndClosedLastLeavesTheNewerOneCurrent) {
  Start();
  DevExt(*device)->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  ULONG yuy2Size = 0;
  ULONG mjpgSize = 0;
  harness::ks::PinHandle first = OpenVideoPin(kYuy2, 640, 480, &yuy2Size);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(harness::ks::SetPinState(first, KSSTATE_RUN), STATUS_SUCCESS);
  harness::ks::PinHandle second = OpenVideoPin(kMjpg, 640, 480, &mjpgSize);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(harness::ks::SetPinState(second, KSSTATE_RUN), STATUS_SUCCESS);
  ClosePin(first);

  // A third application: refused, and the second pin streams on.
  harness::ks::FilterHandle filter = OpenFilter();
  const KS_DATARANGE_VIDEO* range = FindRange(kYuy2, 640, 480);
  ASSERT_NE(range, nullptr);
  const std::vector<uint8_t> format = FormatFor(filter, *range);
  harness::ks::PinHandle third = nullptr;
  // The create is refused while the second pin runs, and the running stream is left alone.
  EXPECT_EQ(CreatePin(filter, format, &third), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(pDevExt->m_VideoStreamState, KSSTATE_RUN);
  std::vector<harness::ks::Frame> frames = Collect(second, mjpgSize, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data[0], 0xFF);
  EXPECT_EQ(frames[0].data[1], 0xD8);

  // Asked again, it takes the second pin over and streams in its own format.
  ASSERT_EQ(CreatePin(filter, format, &third), STATUS_SUCCESS);
  EXPECT_EQ(pDevExt->m_VideoStreamState, KSSTATE_STOP);
  EXPECT_EQ(DeviceContext()->m_PinInUse[0], 0);
  EXPECT_EQ(DeviceContext()->m_PinOpenCount[0], 1);
  EXPECT_EQ(Capture()->m_pVideoInfoHeader[0]->bmiHeader.biCompression, kYuy2);
  ASSERT_EQ(harness::ks::SetPinState(third, KSSTATE_RUN), STATUS_SUCCESS);
  ClosePin(second);
  EXPECT_EQ(pDevExt->m_VideoStreamState, KSSTATE_RUN);
  frames = Collect(third, yuy2Size, 2);
  ASSERT_EQ(frames.size(), 2u);
  // The YUY2 frames fill the whole buffer.
  EXPECT_EQ(frames[1].data.size(), yuy2Size);
  ASSERT_EQ(harness::ks::SetPinState(third, KSSTATE_STOP), STATUS_SUCCESS);
}

// A pin closed by its application is no longer the current pin: a create that fails after it
// (no memory for the pin's context) leaves none current, and the create after that has no
// pin to take over (the closed one is gone) and streams in its own format.
TEST_F(CapturePinTest, AClosedPinIsNotTakenOverByACreateAfterAFailedOne) {
  Start();
  DevExt(*device)->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;
  ULONG size = 0;
  harness::ks::PinHandle first = OpenVideoPin(kMjpg, 640, 480, &size);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(harness::ks::SetPinState(first, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(Collect(first, size, 1).size(), 1u);
  ASSERT_EQ(harness::ks::SetPinState(first, KSSTATE_STOP), STATUS_SUCCESS);
  ClosePin(first);
  // After the close no pin is current.
  EXPECT_EQ(g_pCurrentCapturePin, nullptr);

  harness::ks::FilterHandle filter = OpenFilter();
  const KS_DATARANGE_VIDEO* range = FindRange(kYuy2, 640, 480);
  ASSERT_NE(range, nullptr);
  const std::vector<uint8_t> format = FormatFor(filter, *range);
  harness::ks::PinHandle pin = nullptr;
  // Only allocations tagged LUMACAP_TAG_PIN fail, so the rest of the create runs as usual.
  harness::nt::FailAllocationsWhere([](POOL_TYPE, ULONG tag, size_t) { return tag == LUMACAP_TAG_PIN; });
  EXPECT_EQ(CreatePin(filter, format, &pin), STATUS_INSUFFICIENT_RESOURCES);
  // The fault is cleared before the next create, which has to succeed.
  harness::nt::ClearPoolFaults();
  EXPECT_EQ(g_pCurrentCapturePin, nullptr);
  EXPECT_EQ(DeviceContext()->m_PinOpenCount[0], 0);

  ASSERT_EQ(CreatePin(filter, format, &pin), STATUS_SUCCESS);
  // The new pin becomes the current one.
  EXPECT_EQ(g_pCurrentCapturePin, harness::ks::PinOf(pin));
  EXPECT_EQ(DeviceContext()->m_PinOpenCount[0], 1);
  EXPECT_EQ(Capture()->m_pVideoInfoHeader[0]->bmiHeader.biCompression, kYuy2);
  const ULONG yuy2Size = 640 * 480 * 2;
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<harness::ks::Frame> frames = Collect(pin, yuy2Size, 2);
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(frames[1].data.size(), yuy2Size);
  // The camera's test pattern, as YUY2: its frame-number band reads.
  EXPECT_TRUE(camera::ReadFrameNumber(frames[1].data.data(), 640, 480));
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(CapturePinTest, StopWithBuffersQueuedCancelsThemAndLeavesNothingInFlight) {
  Start();
  ULONG size = 0;
  harness::ks::PinHandle pin = OpenVideoPin(kYuy2, 640, 480, &size);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // Three buffers are waiting when the pin is paused and stopped.
  for (int i = 0; i < 3; ++i) harness::ks::QueueBuffer(pin, size);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  size_t cancelled = 0, delivered = 0;
  harness::ks::Frame frame;
  // A zero timeout only drains what is already there, until none is left; a buffer that was
  // already filled counts as delivered.
  while (harness::ks::WaitFrame(pin, 0, &frame) != STATUS_NO_MORE_ENTRIES) {
    (frame.status == STATUS_CANCELLED ? cancelled : delivered)++;
    if (frame.status == STATUS_CANCELLED) {
      EXPECT_EQ(frame.header.DataUsed, 0u);
    }
  }
  // Each of the three buffers comes back exactly once.
  EXPECT_EQ(cancelled + delivered, 3u);
  EXPECT_TRUE(RunUntil([&] { return camera->GetOutstandingIsoCount() == 0; }));
}

TEST_F(CapturePinTest, AShortBufferStaysQueuedUntilTheStop) {
  Start();
  ULONG size = 0;
  harness::ks::PinHandle pin = OpenVideoPin(kYuy2, 640, 480, &size);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // A buffer two bytes short of a frame is never filled.
  harness::ks::QueueBuffer(pin, size - 2);
  harness::ks::Frame frame;
  // The timeout is in 100 ns units, so 2000000 is 200 ms of camera frames without a delivery.
  EXPECT_EQ(harness::ks::WaitFrame(pin, 2000000, &frame), STATUS_TIMEOUT);  // 200 ms of camera frames
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  // The stop cancels the short buffer, and it comes back with no data.
  ASSERT_EQ(harness::ks::WaitFrame(pin, 0, &frame), STATUS_CANCELLED);
  EXPECT_EQ(frame.header.DataUsed, 0u);
}

TEST_F(CapturePinTest, PinPropertiesReportFramingAndDroppedFrames) {
  Start();
  DevExt(*device)->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;
  ULONG size = 0;
  harness::ks::PinHandle pin = OpenVideoPin(kYuy2, 640, 480, &size);
  ASSERT_NE(pin, nullptr);
  KSALLOCATOR_FRAMING framing{};
  auto result = harness::ks::GetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, 0, {},
                                         harness::ks::DataBytes(framing));
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(framing.FrameSize, size);
  // The allocator framing asks for 4 frames of the format's size.
  EXPECT_EQ(framing.Frames, 4u);

  // The extended framing takes a whole framing record as its property: a bare KSPROPERTY is
  // refused before the handler runs, and the pin keeps the framing of its format.
  KSALLOCATOR_FRAMING_EX framingEx{};
  // The record is filled with 0xA5, so every byte the handler writes shows up.
  std::memset(&framingEx, 0xA5, sizeof(framingEx));
  result = harness::ks::GetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX, 0, {},
                                    harness::ks::DataBytes(framingEx));
  // With an empty property buffer the request fails before the handler runs.
  EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
  const KS_FRAMING_ITEM* item = &harness::ks::PinOf(pin)->Descriptor->AllocatorFraming->FramingItem[0];
  // The pin's framing item still has the format's frame size.
  EXPECT_EQ(item->PhysicalRange.MinFrameSize, size);
  // The property buffer here is a whole KSALLOCATOR_FRAMING_EX.
  result = harness::ks::GetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX, 0,
                                    std::vector<uint8_t>(sizeof(KSALLOCATOR_FRAMING_EX)),
                                    harness::ks::DataBytes(framingEx));
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.bytes, sizeof(KSALLOCATOR_FRAMING_EX));
  EXPECT_EQ(framingEx.CountItems, 0u);  // the answer is all zero
  EXPECT_EQ(framingEx.FramingItem[0].Frames, 0u);
  // After the successful call the pin's framing item reads 4 frames of 1880 bytes, with no
  // stepping.
  item = &harness::ks::PinOf(pin)->Descriptor->AllocatorFraming->FramingItem[0];
  EXPECT_EQ(item->Frames, 4u);
  EXPECT_EQ(item->PhysicalRange.MinFrameSize, 1880u);
  EXPECT_EQ(item->PhysicalRange.MaxFrameSize, 1880u);
  EXPECT_EQ(item->FramingRange.Range.MinFrameSize, 1880u);
  EXPECT_EQ(item->FramingRange.Range.Stepping, 0u);

  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(Collect(pin, size, 3).size(), 3u);
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
  result = harness::ks::GetProperty(pin, PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, 0,
                                    harness::ks::PropertyBytes(dropped), harness::ks::DataBytes(dropped));
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.bytes, sizeof(dropped));
  // After three frames numbered 0, 1 and 2, the last picture number is 2 and no frames were
  // dropped.
  EXPECT_EQ(dropped.PictureNumber, 2);
  EXPECT_EQ(dropped.DropCount, 0);
  EXPECT_EQ(dropped.AverageFrameSize, size);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

// The read path on its own, with a stream header the test holds.
class ReadPathTest : public CapturePinTest {
 protected:
  // ReadData gets only &header, yet the tests read info afterwards: the frame info is the memory
  // right after the header. That is why info follows header here and Size counts both.
  struct Buffer {
    KSSTREAM_HEADER header{};
    KS_FRAME_INFO info{};
    std::vector<uint8_t> data;
  };
  Buffer MakeBuffer(ULONG size) {
    Buffer b;
    b.data.resize(size);
    b.header.Size = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
    b.header.FrameExtent = size;
    b.header.Data = b.data.data();
    // Data points into the vector's storage, which stays in place when the Buffer is moved out.
    return b;
  }
};

TEST_F(ReadPathTest, NoFullSlotIsCancelledAtOnceAndAShortBufferComesBackEmpty) {
  Start();
  DevExt(*device)->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;
  ULONG size = 0;
  harness::ks::PinHandle pin = OpenVideoPin(kYuy2, 640, 480, &size);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);  // the pin reads no more
  // The stream state is set to RUN by hand, so ReadData works as if the stream were running.
  DevExt(*device)->m_VideoStreamState = KSSTATE_RUN;
  KSPIN video{};
  Buffer b = MakeBuffer(size);
  // No slot is full (one is free, one is filling), so the read is cancelled at once with no data
  // and a discontinuity flag.
  camera->m_FrameSlots[0].State = SLOT_FREE;
  camera->m_FrameSlots[1].State = SLOT_FILLING;
  EXPECT_EQ(CVideoStream::ReadData(Capture(), &video, &b.header, 1), STATUS_CANCELLED);
  EXPECT_EQ(b.header.DataUsed, 0u);
  EXPECT_EQ(b.header.OptionsFlags, KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);

  // The values a buffer gets when it carries no frame.
  Capture()->m_LastPictureNumber = 7;
  Capture()->m_LastDropCount = 2;
  // A buffer one byte short is completed successfully but left empty; its frame info repeats the
  // last picture number 7 and drop count 2.
  Buffer small = MakeBuffer(size - 1);
  EXPECT_EQ(CVideoStream::ReadData(Capture(), &video, &small.header, 1), STATUS_SUCCESS);
  EXPECT_EQ(small.header.DataUsed, 0u);
  EXPECT_EQ(small.header.OptionsFlags, KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
  EXPECT_EQ(small.info.PictureNumber, 7);
  EXPECT_EQ(small.info.DropCount, 2);
  // Slot 1 is put back to free before the pin stops.
  camera->m_FrameSlots[1].State = SLOT_FREE;
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(ReadPathTest, PictureNumbersFollowTheHeaderAndCountDrops) {
  Start();
  DevExt(*device)->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;
  ULONG size = 0;
  harness::ks::PinHandle pin = OpenVideoPin(kYuy2, 640, 480, &size);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);  // the pin reads no more
  DevExt(*device)->m_VideoStreamState = KSSTATE_RUN;
  CCaptureDevice* capture = Capture();
  capture->m_FirstFrameTime = 1;
  capture->m_LastPictureNumber = 10;
  capture->m_LastDropCount = 1;
  KSPIN video{};
  struct Case {
    LONGLONG headerPicture;
    LONGLONG picture;
    LONGLONG drops;
  };
  // A header running ahead counts the gap as drops; one behind is raised to the next number.
  const Case cases[] = {{10, 11, 1}, {13, 14, 3}, {2, 15, 3}, {-5, 16, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headerPicture);
    PFRAME_SLOT slot = &camera->m_FrameSlots[0];
    // Slot 0 is filled with a whole frame before each read.
    slot->Length = size;
    slot->State = SLOT_FULL;
    Buffer b = MakeBuffer(size);
    b.info.PictureNumber = c.headerPicture;
    ASSERT_EQ(CVideoStream::ReadData(capture, &video, &b.header, 1), STATUS_SUCCESS);
    EXPECT_EQ(b.header.DataUsed, size);
    EXPECT_EQ(b.header.OptionsFlags, KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT);
    // Duration is the committed 30 fps interval.
    EXPECT_EQ(b.header.Duration, k30Fps);
    EXPECT_EQ(b.info.PictureNumber, c.picture);
    EXPECT_EQ(b.info.DropCount, c.drops);
    // Reading the frame frees its slot.
    EXPECT_EQ(camera->m_FrameSlots[0].State, SLOT_FREE);
  }
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST(RepitchFrame, RowsMoveTo768BytesWithZeroTails) {
  // 184320 = 240 rows * 768 bytes, which is room for the repitched frame.
  std::vector<UCHAR> frame(184320);
  // The first 240*640 bytes cycle through 1..251; since 640 is not a multiple of 251, a row moved
  // to the wrong place reads a different value.
  for (size_t i = 0; i < 240 * 640; ++i) frame[i] = static_cast<UCHAR>(1 + i % 251);
  RepitchFrame320x240(frame.data());
  for (size_t row = 0; row < 240; ++row) {
    // Row r's first byte moves from r*640 to r*768.
    EXPECT_EQ(frame[row * 768], static_cast<UCHAR>(1 + row * 640 % 251));
    EXPECT_EQ(frame[row * 768 + 639], static_cast<UCHAR>(1 + (row * 640 + 639) % 251));
    // Bytes 640 to 767 of each 768-byte row come out zero.
    EXPECT_EQ(frame[row * 768 + 640], 0);
    EXPECT_EQ(frame[row * 768 + 767], 0);
  }
}

}  // namespace
