// A zoomed 640x480 YUY2 stream's per-frame processing beside libyuv doing the same work on the
// same frame in the same run: YUY2 unpacked to 4:2:0, the zoom window (level 43: 425 x 319 at
// (106, 80)) scaled bilinearly to 640 x 480, packed back to YUY2. Named zoom/<level>/lumacap and
// zoom/<level>/anchor.
#include <benchmark/benchmark.h>

#include <vector>

#include <libyuv.h>

#include "nt_harness.h"
#include "shell.h"

namespace {

constexpr int kW = 640, kH = 480;

struct Window {
  int x, y, w, h, scale;
};

// The geometry UpdateZoomGeometry hands the processing object for a zoom level at 640 x 480.
Window WindowOf(int level) {
  const int scale = 128 - level;
  const int w = (kW * scale + 127) / 128, h = (kH * scale + 127) / 128;
  return {(kW / 2 - (w + 1) / 2) & ~1, (kH / 2 - (h + 1) / 2) & ~1, w, h, scale};
}

std::vector<uint8_t> Pattern() {
  std::vector<uint8_t> frame(kW * kH * 2);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
  return frame;
}

void Zoom_lumacap(benchmark::State& st) {
  harness::nt::Reset();
  CShell* shell = CShell_Create();
  const Window z = WindowOf(static_cast<int>(st.range(0)));
  const ULONG shifts[2] = {0, 0};
  const int scales[2] = {z.scale, z.scale};
  CShell_SetCropScale(shell, kW * 2, kH, 1296, 1722, z.x, z.y, z.w, z.h, kW, kH, shifts, scales, 0);
  CShell_SetZoomWindow(shell, 1);
  std::vector<uint8_t> in = Pattern(), out(kW * kH * 2);
  for (auto _ : st) {
    CShell_SetBuffers(shell, static_cast<ULONG>(in.size()), in.data(), out.data());
    CShell_ProcessFrame(shell, SHELL_INPUT_YUY2, SHELL_OUTPUT_YUY2, FALSE);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations());
  CShell_Destroy(shell);
}

void Zoom_anchor(benchmark::State& st) {
  const Window z = WindowOf(static_cast<int>(st.range(0)));
  std::vector<uint8_t> in = Pattern(), out(kW * kH * 2);
  std::vector<uint8_t> work(kW * kH * 3 / 2), scaled(kW * kH * 3 / 2);
  uint8_t *y = work.data(), *u = y + kW * kH, *v = u + kW * kH / 4;
  uint8_t *sy = scaled.data(), *su = sy + kW * kH, *sv = su + kW * kH / 4;
  for (auto _ : st) {
    libyuv::YUY2ToI420(in.data(), kW * 2, y, kW, u, kW / 2, v, kW / 2, kW, kH);
    const int c = (z.y / 2) * (kW / 2) + z.x / 2;
    libyuv::I420Scale(y + z.y * kW + z.x, kW, u + c, kW / 2, v + c, kW / 2, z.w, z.h, sy, kW, su, kW / 2, sv, kW / 2,
                      kW, kH, libyuv::kFilterBilinear);
    libyuv::I420ToYUY2(sy, kW, su, kW / 2, sv, kW / 2, out.data(), kW * 2, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(Zoom_lumacap)->Name("zoom/43/lumacap")->Arg(43)->Unit(benchmark::kMicrosecond);
BENCHMARK(Zoom_anchor)->Name("zoom/43/anchor")->Arg(43)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
