// The streaming path per frame: isochronous completion and payload parsing, frame slots and
// the read path into an application's buffer, with the camera sending prepared frames (a
// .y4m file for YUY2, a folder of .jpg files for MJPEG) on the virtual clock. Beside it: the
// memcpy rate of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "camera/image.h"
#include "camera/virtual_camera.h"
#include "host/machine.h"
#include "ks_harness.h"

namespace {

constexpr int kSourceFrames = 8;

std::filesystem::path Scratch(const char* name) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "lumacap-bench" / name;
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path Y4mSource(int width, int height) {
  std::filesystem::path file = Scratch("yuy2") / "source.y4m";
  std::ofstream out(file, std::ios::binary);
  out << "YUV4MPEG2 W" << width << " H" << height << " F30:1 Ip A1:1 C422\n";
  for (int n = 0; n < kSourceFrames; ++n) {
    camera::Bytes yuy2 = camera::PatternFrame(width, height, n);
    std::vector<uint8_t> planar(yuy2.size());
    size_t pixels = size_t(width) * height;
    for (size_t p = 0; p < pixels / 2; ++p) {
      planar[2 * p] = yuy2[4 * p];
      planar[2 * p + 1] = yuy2[4 * p + 2];
      planar[pixels + p] = yuy2[4 * p + 1];
      planar[pixels + pixels / 2 + p] = yuy2[4 * p + 3];
    }
    out << "FRAME\n";
    out.write(reinterpret_cast<const char*>(planar.data()), static_cast<std::streamsize>(planar.size()));
  }
  return file;
}

std::filesystem::path JpegSource(int width, int height) {
  std::filesystem::path dir = Scratch("mjpeg");
  for (int n = 0; n < kSourceFrames; ++n) {
    camera::Bytes yuy2 = camera::PatternFrame(width, height, n);
    camera::Bytes jpeg = camera::EncodeJpeg(yuy2.data(), width, height, 85);
    char name[32];
    std::snprintf(name, sizeof name, "frame-%04d.jpg", n + 1);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                       static_cast<std::streamsize>(jpeg.size()));
  }
  return dir;
}

// A started camera with its capture pin running at the asked format.
struct Stream {
  std::unique_ptr<host::Machine> machine;
  std::unique_ptr<camera::VirtualCamera> camera;
  host::Device device;
  harness::ks::FilterHandle filter = nullptr;
  harness::ks::PinHandle pin = nullptr;
  ULONG frame_size = 0;

  bool Start(ULONG fourcc, int width, int height, const std::filesystem::path& source, bool jpeg) {
    host::MachineOptions options;
    options.state_folder = Scratch("state");
    machine = std::make_unique<host::Machine>(options);
    camera::Profile profile = camera::DefaultProfile();
    profile.source.video = jpeg ? camera::VideoSourceKind::JpegFolder : camera::VideoSourceKind::Y4m;
    profile.source.path = source;
    camera = std::make_unique<camera::VirtualCamera>(profile);
    if (!NT_SUCCESS(machine->LoadDriver(host::DriverBuild::Win10))) return false;
    if (!NT_SUCCESS(machine->PlugAndStart(*camera, &device))) return false;
    if (!NT_SUCCESS(harness::ks::OpenFilter(device.top, u"GLOBAL", &filter))) return false;
    auto factories = harness::ks::FilterFactories(harness::ks::DeviceOf(device.top));
    const KSPIN_DESCRIPTOR& pin0 = factories[0].descriptor->PinDescriptors[0].PinDescriptor;
    for (ULONG i = 0; i < pin0.DataRangesCount; ++i) {
      auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pin0.DataRanges[i]);
      const KS_BITMAPINFOHEADER& bitmap = range->VideoInfoHeader.bmiHeader;
      if (range->DataRange.SubFormat.Data1 != fourcc || bitmap.biWidth != width || bitmap.biHeight != height) continue;
      std::vector<uint8_t> format;
      const KSDATARANGE* ranges[] = {&range->DataRange};
      if (!NT_SUCCESS(harness::ks::Intersect(filter, 0, ranges, &format))) return false;
      if (!NT_SUCCESS(harness::ks::CreatePin(filter, 0, reinterpret_cast<const KSDATAFORMAT*>(format.data()),
                                             static_cast<ULONG>(format.size()), &pin))) {
        return false;
      }
      frame_size = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
      for (int b = 0; b < 4; ++b) harness::ks::QueueBuffer(pin, frame_size);
      return NT_SUCCESS(harness::ks::SetPinState(pin, KSSTATE_RUN));
    }
    return false;
  }

  // One frame through the whole path; its size.
  size_t Next() {
    harness::ks::Frame frame;
    for (;;) {
      NTSTATUS status = harness::ks::WaitFrame(pin, 50000000, &frame);
      harness::ks::QueueBuffer(pin, frame_size);
      if (status == STATUS_TIMEOUT) return 0;
      if (NT_SUCCESS(status) && frame.header.DataUsed) return frame.header.DataUsed;
    }
  }

  ~Stream() {
    if (pin) {
      harness::ks::SetPinState(pin, KSSTATE_STOP);
      harness::ks::ClosePin(pin);
    }
    if (filter) harness::ks::CloseFilter(filter);
  }
};

void StreamFrames(benchmark::State& state, ULONG fourcc, int width, int height, bool jpeg) {
  std::filesystem::path source = jpeg ? JpegSource(width, height) : Y4mSource(width, height);
  Stream stream;
  if (!stream.Start(fourcc, width, height, source, jpeg)) {
    state.SkipWithError("the capture pin did not run");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    size_t used = stream.Next();
    if (!used) {
      state.SkipWithError("no frame");
      return;
    }
    bytes += used;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void MemcpyFrame(benchmark::State& state, size_t bytes) {
  std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Streaming_YUY2_640x480(benchmark::State& state) { StreamFrames(state, 0x32595559, 640, 480, false); }
void BM_Memcpy_YUY2_640x480(benchmark::State& state) { MemcpyFrame(state, 640 * 480 * 2); }
void BM_Streaming_MJPEG_1920x1080(benchmark::State& state) { StreamFrames(state, 0x47504A4D, 1920, 1080, true); }
void BM_Memcpy_MJPEG_1920x1080_frame(benchmark::State& state) {
  camera::Bytes yuy2 = camera::PatternFrame(1920, 1080, 0);
  MemcpyFrame(state, camera::EncodeJpeg(yuy2.data(), 1920, 1080, 85).size());
}

BENCHMARK(BM_Streaming_YUY2_640x480)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy_YUY2_640x480)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Streaming_MJPEG_1920x1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy_MJPEG_1920x1080_frame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
