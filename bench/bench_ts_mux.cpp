// The transport-stream multiplexer in MB/s of frame bytes, beside memcpy of the same bytes
// into the same output, for H.264 frames of the sizes a 640x480 and a 1280x720 stream carry.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ts_mux.h"

namespace {

// About 1.5 bits per pixel: an intra frame of a camera's H.264 stream.
size_t FrameBytes(const benchmark::State& state) { return size_t(state.range(0)) * size_t(state.range(1)) * 3 / 16; }

std::vector<unsigned char> FrameData(size_t size) {
  std::vector<unsigned char> frame(size);
  for (size_t i = 0; i < size; ++i) frame[i] = static_cast<unsigned char>((i * 131) ^ (i >> 7));
  return frame;
}

void MuxLumacap(benchmark::State& state) {
  std::vector<unsigned char> frame = FrameData(FrameBytes(state));
  std::vector<unsigned char> out(static_cast<size_t>(TS_MuxedSize(0, static_cast<ULONG>(frame.size()))));
  TS_Reset();
  LONG number = 1;
  for (auto _ : state) {
    ULONG length = 0;
    TS_AdvanceClock(3600);
    TS_MuxFrame(number, frame.data(), static_cast<ULONG>(frame.size()), out.data(), static_cast<ULONG>(out.size()),
                &length);
    number = number == 32767 ? 1 : number + 1;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}

void MuxAnchor(benchmark::State& state) {
  std::vector<unsigned char> frame = FrameData(FrameBytes(state));
  std::vector<unsigned char> out(frame.size() + 1024);
  for (auto _ : state) {
    std::memcpy(out.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}

void Sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1280, 720}); }

}  // namespace

BENCHMARK(MuxLumacap)->Name("tsmux/lumacap")->Apply(Sizes);
BENCHMARK(MuxAnchor)->Name("tsmux/anchor")->Apply(Sizes);

BENCHMARK_MAIN();
