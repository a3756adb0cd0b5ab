// One application streams while another changes the digital zoom from its own thread: every
// delivered frame is the whole picture or the whole zoomed window, never a frame converted
// with part of one geometry and part of the other.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture_pin_support.h"
#include "property_sets.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr ULONG kZoomLevelItem = 8;
constexpr LONG kZoom = 43;
constexpr size_t kToggledFrames = 40;

// The camera's only picture, as YUY2: gradients in every channel.
std::vector<uint8_t> Picture() {
  std::vector<uint8_t> yuy2(static_cast<size_t>(kWidth) * kHeight * 2);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; x += 2) {
      uint8_t* p = &yuy2[(static_cast<size_t>(y) * kWidth + x) * 2];
      p[0] = static_cast<uint8_t>(16 + x / 4 + y / 4);
      p[1] = static_cast<uint8_t>(64 + x / 8);
      p[2] = static_cast<uint8_t>(17 + x / 4 + y / 4);
      p[3] = static_cast<uint8_t>(200 - y / 4);
    }
  }
  return yuy2;
}

void WriteY4m(const std::filesystem::path& path, const std::vector<uint8_t>& yuy2) {
  std::vector<uint8_t> y, u, v;
  for (size_t i = 0; i < yuy2.size(); i += 4) {
    y.push_back(yuy2[i]);
    u.push_back(yuy2[i + 1]);
    y.push_back(yuy2[i + 2]);
    v.push_back(yuy2[i + 3]);
  }
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << kWidth << " H" << kHeight << " F30:1 Ip A1:1 C422\nFRAME\n";
  for (const std::vector<uint8_t>* plane : {&y, &u, &v}) {
    out.write(reinterpret_cast<const char*>(plane->data()), static_cast<std::streamsize>(plane->size()));
  }
}

class ZoomConcurrency : public CapturePinTest {
 protected:
  static NTSTATUS SetZoom(harness::ks::FilterHandle filter, LONG level) {
    KSPROPERTY_VIDEOPROCAMP_S record{};
    record.Value = level;
    return harness::ks::SetProperty(filter, PROPSETID_CUSTOM_DIGITALZOOM, kZoomLevelItem, 0,
                                    harness::ks::PropertyBytes(record), harness::ks::DataBytes(record))
        .status;
  }

  // The next delivered frame, its buffer queued again.
  std::vector<uint8_t> NextFrame(harness::ks::PinHandle pin, ULONG size) {
    harness::ks::Frame frame;
    EXPECT_EQ(harness::ks::WaitFrame(pin, 50000000, &frame), STATUS_SUCCESS);  // 5 s of virtual time
    harness::ks::QueueBuffer(pin, size);
    return std::move(frame.data);
  }
};

TEST_F(ZoomConcurrency, EveryFrameHasOneGeometryWhileAnotherThreadZooms) {
  const std::filesystem::path source = ScratchFolder("zoom-source") / "picture.y4m";
  std::filesystem::create_directories(source.parent_path());
  const std::vector<uint8_t> whole = Picture();
  WriteY4m(source, whole);
  StartWithSource(camera::VideoSourceKind::Y4m, source);

  ULONG size = 0;
  harness::ks::PinHandle pin = OpenVideoPin(kYuy2, kWidth, kHeight, &size);
  ASSERT_NE(pin, nullptr);
  harness::ks::FilterHandle other = OpenFilter();  // the second application
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  for (int i = 0; i < 4; ++i) harness::ks::QueueBuffer(pin, size);

  ASSERT_EQ(NextFrame(pin, size), whole);
  ASSERT_EQ(SetZoom(other, kZoom), STATUS_SUCCESS);
  std::vector<uint8_t> zoomed;
  for (int i = 0; i < 4 && (zoomed.empty() || zoomed == whole); ++i) zoomed = NextFrame(pin, size);
  ASSERT_EQ(zoomed.size(), whole.size());
  ASSERT_NE(zoomed, whole);
  ASSERT_EQ(NextFrame(pin, size), zoomed);  // a settled zoom gives the same window every frame

  std::atomic<bool> stop{false}, done{false};
  std::atomic<int> refused{0};
  std::thread zoomer = harness::nt::StartKernelThread([&] {
    for (LONG level = 0; !stop.load(); level = level ? 0 : kZoom) {
      if (SetZoom(other, level) != STATUS_SUCCESS) refused++;
      LARGE_INTEGER pause;
      pause.QuadPart = -(7 * 10000 + 3000);  // 7.3 ms: the changes fall anywhere in a frame
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    done.store(true);
  });
  size_t wholeFrames = 0, zoomedFrames = 0;
  for (size_t i = 0; i < kToggledFrames; ++i) {
    std::vector<uint8_t> frame = NextFrame(pin, size);
    wholeFrames += frame == whole;
    zoomedFrames += frame == zoomed;
    EXPECT_TRUE(frame == whole || frame == zoomed) << "frame " << i << " mixes two geometries";
  }
  stop.store(true);
  EXPECT_TRUE(RunUntil([&] { return done.load(); }));
  zoomer.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_GT(wholeFrames, 0u);
  EXPECT_GT(zoomedFrames, 0u);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

}  // namespace
