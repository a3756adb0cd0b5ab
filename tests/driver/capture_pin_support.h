// A started camera whose capture filter a test opens as an application does: find a data
// range of the video pin, intersect it, create the pin with the resulting format, walk its
// states, queue buffers and collect frames.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "capture_pin.h"
#include "ks_client.h"
#include "started_camera.h"

class CapturePinTest : public StartedCameraTest {
 protected:
  static constexpr ULONG kYuy2 = 0x32595559;
  static constexpr ULONG kMjpg = 0x47504A4D;

  void TearDown() override {
    CloseAll();
    StartedCameraTest::TearDown();
  }

  // Closes every pin and filter the test opened, as an application that goes away.
  void CloseAll() {
    for (auto it = pins_.rbegin(); it != pins_.rend(); ++it) harness::ks::ClosePin(*it);
    for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) harness::ks::CloseFilter(*it);
    pins_.clear();
    filters_.clear();
  }

  // Starts a camera that sends the frames of a .y4m file or a folder of .jpg files, with the
  // mains frequency fixed at 50 Hz: no flicker detection, so frames pass unprocessed.
  void StartWithSource(camera::VideoSourceKind kind, const std::filesystem::path& path) {
    camera::Profile profile = camera::DefaultProfile();
    profile.source.video = kind;
    profile.source.path = path.string();
    Start(profile);
    DevExt(*device)->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;
  }

  harness::ks::FilterHandle OpenFilter() {
    harness::ks::FilterHandle filter = nullptr;
    EXPECT_EQ(harness::ks::OpenFilter(device->top, u"GLOBAL", &filter), STATUS_SUCCESS);
    if (filter) filters_.push_back(filter);
    return filter;
  }

  // The video pin's data range of that FourCC and size (the first, the default rate).
  const KS_DATARANGE_VIDEO* FindRange(ULONG fourcc, LONG width, LONG height, ULONG pinId = 0) {
    const KSPIN_DESCRIPTOR& pin = DevExt(*device)->m_Pins[pinId].PinDescriptor;
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
      auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pin.DataRanges[i]);
      const KS_BITMAPINFOHEADER& bitmap = range->VideoInfoHeader.bmiHeader;
      if (bitmap.biCompression == fourcc && bitmap.biWidth == width && bitmap.biHeight == height) return range;
    }
    return nullptr;
  }

  // The format an application gets for a range: the intersection's answer.
  std::vector<uint8_t> FormatFor(harness::ks::FilterHandle filter, const KS_DATARANGE_VIDEO& range, ULONG pinId = 0) {
    std::vector<uint8_t> format;
    const KSDATARANGE* ranges[] = {&range.DataRange};
    EXPECT_EQ(harness::ks::Intersect(filter, pinId, ranges, &format), STATUS_SUCCESS);
    return format;
  }

  NTSTATUS CreatePin(harness::ks::FilterHandle filter, const std::vector<uint8_t>& format,
                     harness::ks::PinHandle* pin, ULONG pinId = 0) {
    NTSTATUS status = harness::ks::CreatePin(filter, pinId, reinterpret_cast<const KSDATAFORMAT*>(format.data()),
                                             static_cast<ULONG>(format.size()), pin);
    if (NT_SUCCESS(status)) pins_.push_back(*pin);
    return status;
  }

  // Opens the filter and a video pin of that format; the pin's frame size in *frame_size.
  harness::ks::PinHandle OpenVideoPin(ULONG fourcc, LONG width, LONG height, ULONG* frame_size = nullptr) {
    harness::ks::FilterHandle filter = OpenFilter();
    const KS_DATARANGE_VIDEO* range = FindRange(fourcc, width, height);
    EXPECT_NE(range, nullptr);
    if (!filter || !range) return nullptr;
    std::vector<uint8_t> format = FormatFor(filter, *range);
    harness::ks::PinHandle pin = nullptr;
    EXPECT_EQ(CreatePin(filter, format, &pin), STATUS_SUCCESS);
    if (frame_size) *frame_size = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
    return pin;
  }

  void ClosePin(harness::ks::PinHandle pin) {
    std::erase(pins_, pin);
    EXPECT_EQ(harness::ks::ClosePin(pin), STATUS_SUCCESS);
  }

  // Opens a video pin of that format and runs it with `buffers` queued until `frames` frames
  // came, a fresh buffer queued for each; `running` is called before the pin stops and closes.
  // The last frame, empty when none came.
  std::vector<uint8_t> CaptureLastFrame(ULONG fourcc, LONG width, LONG height, int buffers, int frames,
                                        const std::function<void()>& running = nullptr) {
    ULONG size = 0;
    harness::ks::PinHandle pin = OpenVideoPin(fourcc, width, height, &size);
    if (!pin) return {};
    EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < buffers; ++i) harness::ks::QueueBuffer(pin, size);
    std::vector<uint8_t> last;
    harness::ks::Frame frame;
    for (int i = 0; i < frames && harness::ks::WaitFrame(pin, 10000000, &frame) == STATUS_SUCCESS; ++i) {
      last = std::move(frame.data);
      harness::ks::QueueBuffer(pin, size);
    }
    if (running) running();
    EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    ClosePin(pin);
    return last;
  }

  // Collects `count` delivered frames, queueing a fresh buffer for each one taken.
  std::vector<harness::ks::Frame> Collect(harness::ks::PinHandle pin, ULONG size, size_t count) {
    std::vector<harness::ks::Frame> frames;
    for (int i = 0; i < 4; ++i) harness::ks::QueueBuffer(pin, size);
    while (frames.size() < count) {
      harness::ks::Frame frame;
      NTSTATUS status = harness::ks::WaitFrame(pin, 50000000, &frame);  // 5 s of virtual time
      EXPECT_EQ(status, STATUS_SUCCESS);
      if (status != STATUS_SUCCESS) break;
      frames.push_back(std::move(frame));
      harness::ks::QueueBuffer(pin, size);
    }
    return frames;
  }

  PDEVICE_CONTEXT DeviceContext() { return CONTAINING_RECORD(DevExt(*device), DEVICE_CONTEXT, DevExt); }
  CCaptureDevice* Capture() { return DevExt(*device)->m_pCaptureDevice; }

 private:
  std::vector<harness::ks::FilterHandle> filters_;
  std::vector<harness::ks::PinHandle> pins_;
};
