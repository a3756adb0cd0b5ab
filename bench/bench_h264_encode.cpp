// The camera's own H.264: one access unit of its pattern per iteration, frame numbers running
// on (so an IDR picture every 30 frames and P pictures between, as the camera sends them), at
// the transport stream's default size and two larger ones. "x_realtime_30fps" is how many
// times faster than a 30 fps camera the units come out on one core.
#include <benchmark/benchmark.h>

#include "h264_encoder.h"

namespace {

void BM_PatternH264(benchmark::State& state) {
  camera::PatternEncoder encoder(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  uint32_t frame = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const camera::Bytes unit = encoder.Encode(frame++);
    bytes += unit.size();
    benchmark::DoNotOptimize(unit.data());
  }
  state.counters["x_realtime_30fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 30.0, benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PatternH264)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
