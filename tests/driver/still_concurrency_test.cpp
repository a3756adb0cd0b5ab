// The still read converts through the same processing object that the video read binds to
// every frame. With both reading at once, each still is the still it should be and each
// video frame is the frame its slot held: neither read's buffers reach the other, nor their
// delivered lengths of compressed frames. And the still pin's thread, closing its gate after
// a pass, against a trigger for the next still that comes as soon as a still is delivered.
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "camera/image.h"
#include "capture_pin_support.h"
#include "still_pin.h"

namespace {

constexpr int kRounds = 40;

class StillConcurrency : public CapturePinTest {
 protected:
  // A started camera whose video pin holds the still image buffer, both pins reading `code`
  // frames of 640 x 480 that are copied as they came (no flicker detection).
  harness::ks::PinHandle PrepareReads(ULONG fourcc, ULONG code) {
    Start();
    harness::ks::PinHandle video = OpenVideoPin(fourcc, 640, 480);
    EXPECT_NE(video, nullptr);
    EXPECT_EQ(harness::ks::SetPinState(video, KSSTATE_ACQUIRE), STATUS_SUCCESS);  // the still image buffer
    PDEVICE_EXTENSION pDevExt = DevExt(*device);
    pDevExt->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;
    pDevExt->m_ActiveWidth = 640;
    pDevExt->m_ActiveHeight = 480;
    EXPECT_EQ(camera->AllocateFrameBuffers(), STATUS_SUCCESS);
    camera->m_StreamFormatCode[0] = code;
    camera->m_StreamFormatCode[1] = code;
    return video;
  }
};

TEST_F(StillConcurrency, StillAndVideoReadsAtOnceKeepTheirOwnBuffers) {
  harness::ks::PinHandle video = PrepareReads(kYuy2, STREAM_FORMAT_YUY2);
  ASSERT_FALSE(HasFailure());
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  camera->m_ResolutionIndex = ResolutionIndex(640, 480);
  camera->m_StillResolutionIndex = ResolutionIndex(320, 240);
  camera->m_ReadSize[0] = 640 * 480 * 2;
  camera->m_ReadSize[1] = 320 * 240 * 2;

  const camera::Bytes stillFrame = camera::PatternFrame(640, 480, 777);
  std::memcpy(pDevExt->m_pStillImageBuffer, stillFrame.data(), stillFrame.size());
  KS_VIDEOINFOHEADER stillHeader{};
  stillHeader.bmiHeader.biWidth = 320;
  stillHeader.bmiHeader.biHeight = 240;
  stillHeader.bmiHeader.biSizeImage = 320 * 240 * 2;
  KS_VIDEOINFOHEADER videoHeader{};
  videoHeader.bmiHeader.biWidth = 640;
  videoHeader.bmiHeader.biHeight = 480;
  videoHeader.bmiHeader.biSizeImage = 640 * 480 * 2;
  videoHeader.bmiHeader.biCompression = kYuy2;

  std::atomic<int> badStills{0}, badFrames{0}, frames{0};
  std::thread stills([&] {
    std::vector<uint8_t> out(320 * 240 * 2);
    for (int i = 0; i < kRounds; ++i) {
      camera->m_StillWidth = 640;
      camera->m_StillHeight = 480;
      camera->m_StillLength = 640 * 480 * 2;
      WriteUCharRelease(&camera->m_bStillReady, TRUE);
      std::fill(out.begin(), out.end(), 0);
      if (camera->ReadStillFrame(out.data(), &stillHeader) != STATUS_SUCCESS ||
          camera::ReadFrameNumber(out.data(), 320, 240) != std::optional<uint32_t>(777)) {
        ++badStills;
      }
    }
  });
  std::thread videoReader([&] {
    std::vector<uint8_t> out(640 * 480 * 2);
    for (int i = 0; i < kRounds; ++i) {
      const camera::Bytes frame = camera::PatternFrame(640, 480, 1000 + i);
      FRAME_SLOT& slot = camera->m_FrameSlots[0];
      std::memcpy(slot.Buffer, frame.data(), frame.size());
      slot.Length = static_cast<ULONG>(frame.size());
      InterlockedExchange(&slot.State, SLOT_FULL);
      std::fill(out.begin(), out.end(), 0);
      NTSTATUS status = camera->ReadFrame(out.data(), &videoHeader, FALSE);
      if (status != STATUS_SUCCESS || out != frame) ++badFrames;
      ++frames;
    }
  });
  stills.join();
  videoReader.join();
  EXPECT_EQ(badStills.load(), 0);
  EXPECT_EQ(badFrames.load(), 0);
  EXPECT_EQ(frames.load(), kRounds);
  ASSERT_EQ(harness::ks::SetPinState(video, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(StillConcurrency, MjpegStillAndVideoReadsAtOnceKeepTheirOwnLengths) {
  harness::ks::PinHandle video = PrepareReads(kMjpg, STREAM_FORMAT_MJPEG);
  ASSERT_FALSE(HasFailure());
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  camera->m_ReadSize[0] = 640 * 480 * 2;
  camera->m_ReadSize[1] = 640 * 480 * 2;

  // A still and video frames of other lengths.
  const camera::Bytes pattern = camera::PatternFrame(640, 480, 5);
  const camera::Bytes still = camera::EncodeJpeg(pattern.data(), 640, 480, 90);
  std::memcpy(pDevExt->m_pStillImageBuffer, still.data(), still.size());
  std::vector<camera::Bytes> frames;
  for (int quality : {30, 60}) frames.push_back(camera::EncodeJpeg(pattern.data(), 640, 480, quality));
  KS_VIDEOINFOHEADER header{};
  header.bmiHeader.biWidth = 640;
  header.bmiHeader.biHeight = 480;
  header.bmiHeader.biSizeImage = 640 * 480 * 2;
  header.bmiHeader.biCompression = kMjpg;

  std::atomic<int> badStills{0}, badFrames{0};
  std::thread stills([&] {
    std::vector<uint8_t> out(640 * 480 * 2);
    for (int i = 0; i < kRounds; ++i) {
      camera->m_StillLength = static_cast<ULONG>(still.size());
      WriteUCharRelease(&camera->m_bStillReady, TRUE);
      if (camera->ReadStillFrame(out.data(), &header) != STATUS_SUCCESS || camera->m_StillDeliveredSize != still.size()) {
        ++badStills;
      }
    }
  });
  std::thread videoReader([&] {
    std::vector<uint8_t> out(640 * 480 * 2);
    for (int i = 0; i < kRounds; ++i) {
      const camera::Bytes& frame = frames[i % frames.size()];
      FRAME_SLOT& slot = camera->m_FrameSlots[0];
      std::memcpy(slot.Buffer, frame.data(), frame.size());
      slot.Length = static_cast<ULONG>(frame.size());
      InterlockedExchange(&slot.State, SLOT_FULL);
      if (camera->ReadFrame(out.data(), &header, FALSE) != STATUS_SUCCESS ||
          camera->m_DeliveredFrameSize != frame.size()) {
        ++badFrames;
      }
    }
  });
  stills.join();
  videoReader.join();
  EXPECT_EQ(badStills.load(), 0);
  EXPECT_EQ(badFrames.load(), 0);
  ASSERT_EQ(harness::ks::SetPinState(video, KSSTATE_STOP), STATUS_SUCCESS);
}

// A read of the still pin sent as the client sends one, whose completion runs on the pin's
// thread inside the pass that delivers it: it reports the delivery, then holds that thread,
// before the pass returns, until the test lets it go.
struct HeldRead {
  KEVENT delivered;
  KEVENT release;
  struct {
    KSSTREAM_HEADER header;
    KS_FRAME_INFO info;
  } headers = {};
  std::vector<uint8_t> data;
  PIRP irp = nullptr;
};

NTSTATUS HoldOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  auto* read = static_cast<HeldRead*>(context);
  KeSetEvent(&read->delivered, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&read->release, Executive, KernelMode, FALSE, nullptr);
  return STATUS_MORE_PROCESSING_REQUIRED;  // the test frees the request
}

NTSTATUS SendHeldRead(harness::ks::PinHandle pin, ULONG size, HeldRead* read) {
  KeInitializeEvent(&read->delivered, NotificationEvent, FALSE);
  KeInitializeEvent(&read->release, NotificationEvent, FALSE);
  read->data.assign(size, 0);
  read->headers.header.Size = sizeof(read->headers);
  read->headers.header.FrameExtent = size;
  read->headers.header.Data = read->data.data();
  read->headers.info.ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
  PDEVICE_OBJECT top = pin->DeviceObject;
  while (top->AttachedDevice) top = top->AttachedDevice;
  read->irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!read->irp) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(read->irp);
  *location = {};
  location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  location->FileObject = pin;
  location->Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_READ_STREAM;
  location->Parameters.DeviceIoControl.OutputBufferLength = sizeof(read->headers);
  read->irp->UserBuffer = &read->headers;
  read->irp->RequestorMode = KernelMode;
  IoSetCompletionRoutine(read->irp, HoldOnCompletion, read, TRUE, TRUE, TRUE);
  return IoCallDriver(top, read->irp);
}

// The worker triggers the still pin the moment a new still waits, which can be as soon as
// the application has the previous one and asks again. The pass that delivered that still
// runs on the pin's own thread: closing its gate must not undo the trigger that follows the
// delivery, or the next still waits for a pass that never comes. Each delivery holds the pass
// that made it until the next still is put, its buffer queued and the pin triggered: the
// trigger always lands between the delivery and the end of that pass.
TEST_F(StillConcurrency, ATriggerRightAfterAStillIsDeliveredStartsTheNextPass) {
  constexpr int kStills = 300;
  Start();
  harness::ks::FilterHandle filter = OpenFilter();
  harness::ks::PinHandle video = OpenVideoPin(kYuy2, 640, 480);
  ASSERT_NE(video, nullptr);
  ASSERT_EQ(harness::ks::SetPinState(video, KSSTATE_ACQUIRE), STATUS_SUCCESS);  // the still image buffer
  const KS_DATARANGE_VIDEO* range = FindRange(kMjpg, 640, 480, 1);
  ASSERT_NE(range, nullptr);
  std::vector<uint8_t> format = FormatFor(filter, *range, 1);
  const ULONG size =
      reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
  harness::ks::PinHandle still = nullptr;
  ASSERT_EQ(CreatePin(filter, format, &still, 1), STATUS_SUCCESS);
  ASSERT_EQ(harness::ks::SetPinState(still, KSSTATE_RUN), STATUS_SUCCESS);
  camera->m_StreamFormatCode[1] = STREAM_FORMAT_MJPEG;
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  auto* context = static_cast<PSTILL_PIN_CONTEXT>(pDevExt->m_pStillPinContext);
  ASSERT_NE(context, nullptr);

  std::vector<uint8_t> image(4000, 0x11);
  image[0] = 0xFF;
  image[1] = 0xD8;
  image[image.size() - 2] = 0xFF;
  image[image.size() - 1] = 0xD9;
  auto putStill = [&](int shot) {
    image[100] = static_cast<uint8_t>(shot);
    image[101] = static_cast<uint8_t>(shot >> 8);
    std::memcpy(pDevExt->m_pStillImageBuffer, image.data(), image.size());
    camera->m_StillLength = static_cast<ULONG>(image.size());
    WriteUCharRelease(&camera->m_bStillReady, TRUE);
  };
  // Reads in flight. However the test ends, each is let go before the pin stops (the stop
  // completes those still queued, and their completions would wait), and freed after it.
  struct Reads {
    harness::ks::PinHandle pin;
    std::deque<std::unique_ptr<HeldRead>> list;
    NTSTATUS End() {
      for (auto& read : list) KeSetEvent(&read->release, IO_NO_INCREMENT, FALSE);
      NTSTATUS status = harness::ks::SetPinState(pin, KSSTATE_STOP);  // returns once the pass has ended
      for (auto& read : list) {
        if (read->irp) IoFreeIrp(read->irp);
      }
      list.clear();
      return status;
    }
    ~Reads() { End(); }
  } reads{still, {}};
  auto sendRead = [&] {
    reads.list.push_back(std::make_unique<HeldRead>());
    return SendHeldRead(still, size, reads.list.back().get());
  };

  putStill(0);
  ASSERT_EQ(sendRead(), STATUS_PENDING);
  TriggerStillPin(context);
  for (int shot = 0; shot < kStills; ++shot) {
    SCOPED_TRACE(shot);
    HeldRead& read = *reads.list.back();
    LARGE_INTEGER limit;
    limit.QuadPart = -10000000;  // 1 s
    if (KeWaitForSingleObject(&read.delivered, Executive, KernelMode, FALSE, &limit) != STATUS_SUCCESS) {
      ADD_FAILURE() << "no pass for the still triggered right after the last one was delivered";
      break;
    }
    EXPECT_EQ(read.irp->IoStatus.Status, STATUS_SUCCESS);
    ASSERT_EQ(read.headers.header.DataUsed, image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), read.data.begin()));
    if (shot + 1 < kStills) {
      putStill(shot + 1);
      EXPECT_EQ(sendRead(), STATUS_PENDING);
      TriggerStillPin(context);
    }
    KeSetEvent(&read.release, IO_NO_INCREMENT, FALSE);
    // The read before this one: its pass ended before this one began.
    if (reads.list.size() > 2) {
      IoFreeIrp(reads.list.front()->irp);
      reads.list.pop_front();
    }
  }
  ASSERT_EQ(reads.End(), STATUS_SUCCESS);
  ASSERT_EQ(harness::ks::SetPinState(video, KSSTATE_STOP), STATUS_SUCCESS);
}

}  // namespace
