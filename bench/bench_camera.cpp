// Payload generation of the virtual camera: a 1920x1080 YUY2 stream cut into 3 x 1024-byte
// microframe packets, with bus frame numbers advancing so that each frame is due as soon as
// the previous one is sent. "x_realtime_30fps" is how many times faster than a 30 fps camera
// the frames come out on one core.
#include <benchmark/benchmark.h>

#include <vector>

#include "camera/descriptor_builder.h"
#include "camera/image.h"
#include "camera/virtual_camera.h"

namespace {

using namespace camera;

Profile FullHdYuy2() {
  Profile p = DefaultProfile();
  p.descriptors.formats = {FormatConfig{FormatType::Yuy2, 1, {{1920, 1080, {333333}}}, {}}};
  p.descriptors.transport_stream.reset();
  return p;
}

void Control(VirtualCamera& cam, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
             std::vector<uint8_t> data) {
  const usbsim::SetupPacket s{type, request, value, index, static_cast<uint16_t>(data.size())};
  cam.Control(s, data.data());
}

void BM_Yuy2FullHdPayloads(benchmark::State& state) {
  VirtualCamera cam(FullHdYuy2());
  Control(cam, 0x00, usbsim::kSetConfiguration, 1, 0, {});
  std::vector<uint8_t> probe(34, 0);
  probe[2] = 1;
  probe[3] = 1;
  Control(cam, 0x21, uvc::kSetCur, uvc::kVsProbe << 8, 1, probe);
  Control(cam, 0x21, uvc::kSetCur, uvc::kVsCommit << 8, 1, probe);
  Control(cam, 0x00, usbsim::kSetInterface, 6, 1, {});
  std::vector<uint8_t> packet(3072);
  uint32_t bus = 0;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    // One frame: packets until one carries EOF.
    for (;;) {
      const usbsim::IsoPacketResult r = cam.IsochIn(0x81, bus, packet.data(), 3072);
      bus += r.length == 0 ? 267 : 1;  // idle: jump to when the next frame is due
      bytes += r.length;
      if (r.length != 0 && (packet[1] & uvc::kHdrEof)) break;
    }
    ++frames;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["x_realtime_30fps"] =
      benchmark::Counter(static_cast<double>(frames) / 30.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Yuy2FullHdPayloads)->Unit(benchmark::kMillisecond);

void BM_PatternFrame(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PatternFrame(1920, 1080, 7));
}
BENCHMARK(BM_PatternFrame)->Unit(benchmark::kMillisecond);

void BM_MjpegEncode720p(benchmark::State& state) {
  const std::vector<uint8_t> frame = PatternFrame(1280, 720, 7);
  for (auto _ : state) benchmark::DoNotOptimize(EncodeJpeg(frame.data(), 1280, 720, 85));
}
BENCHMARK(BM_MjpegEncode720p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
