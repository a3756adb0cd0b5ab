// Frame processing beside its anchors, on the same frames in the same run: the
// conversions and the bilinear resize beside libyuv, noise reduction beside memcpy of the
// same bytes. Pairs are named <step>/<size>/lumacap and <step>/<size>/anchor; the YUY2 pack's
// narrower paths are <step>/<size>/avx2 and <step>/<size>/plain.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <libyuv.h>

#include "nt_harness.h"
#include "shell.h"
#include "yuy2_pack.h"

namespace {

struct Size {
  int w, h;
};

// A processing object with a full-frame geometry and patterned frames.
class Bench {
 public:
  // in_ holds one YUY2 frame (w*h*2) and out_ the largest output, RGB24 (w*h*3): 614400 and 921600
  // bytes at 640x480.
  explicit Bench(Size s) : s_(s), in_(s.w * s.h * 2), out_(s.w * s.h * 3) {
    harness::nt::Reset();
    shell_ = CShell_Create();
    const ULONG shifts[2] = {0, 0};
    const int scales[2] = {128, 128};
    // The geometry is the full frame with no crop and an output equal to the input, with a YUY2
    // stride of w*2.
    CShell_SetCropScale(shell_, s.w * 2, s.h, s.w, s.h, 0, 0, s.w, s.h, s.w, s.h, shifts, scales, 0);
    for (size_t i = 0; i < in_.size(); ++i) in_[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
    // Only the I420-sized part of the work frame (w*h*3/2) is filled, since every step reads or
    // writes that much.
    for (int i = 0; i < Luma() * 3 / 2; ++i) shell_->pWorkFrame[i] = static_cast<uint8_t>((i * 13) ^ (i >> 10));
    // The buffers are registered after the input is filled, and the conversions read from in_ and
    // write to out_.
    CShell_SetBuffers(shell_, static_cast<ULONG>(in_.size()), in_.data(), out_.data());
  }
  ~Bench() { CShell_Destroy(shell_); }
  int Luma() const { return s_.w * s_.h; }
  uint8_t* Y() { return shell_->pWorkFrame; }
  // I420 layout inside the work frame: U follows the w*h luma bytes and V follows U's w*h/4 bytes.
  uint8_t* U() { return Y() + Luma(); }
  uint8_t* V() { return U() + Luma() / 4; }

  Size s_;
  std::vector<uint8_t> in_, out_;
  CShell* shell_ = nullptr;
};

Size SizeOf(const benchmark::State& st) { return Size{static_cast<int>(st.range(0)), static_cast<int>(st.range(1))}; }

// Bytes per frame is what each step reads: w*h*2 for YUY2 input, w*h*3/2 for I420 input.
void Finish(benchmark::State& st, int64_t bytesPerFrame) {
  st.SetBytesProcessed(st.iterations() * bytesPerFrame);
  st.SetItemsProcessed(st.iterations());
}

// --- YUY2 -> I420 -----------------------------------------------------------------------------
void Yuy2ToI420_lumacap(benchmark::State& st) {
  Bench b(SizeOf(st));
  for (auto _ : st) CShell_YUY2ToI420(b.shell_);
  Finish(st, b.Luma() * 2);
}
void Yuy2ToI420_anchor(benchmark::State& st) {
  Bench b(SizeOf(st));
  const int w = b.s_.w;
  // The anchor writes into the same work frame planes that the driver's conversion fills.
  for (auto _ : st) libyuv::YUY2ToI420(b.in_.data(), w * 2, b.Y(), w, b.U(), w / 2, b.V(), w / 2, w, b.s_.h);
  Finish(st, b.Luma() * 2);
}

// --- I420 -> YUY2 -----------------------------------------------------------------------------
// The widest path the CPU runs, and the narrower ones beside it; the plain loop is the pack
// as it was before it had vector rows.
void I420ToYuy2_path(benchmark::State& st, int widest) {
  Bench b(SizeOf(st));
  // The global caps the pack's widest vector path for this run, and it is set back to the AVX-512
  // cap afterwards so the other registrations get the default.
  g_PackWidestPath = widest;
  for (auto _ : st) CShell_I420ToYUY2(b.shell_);
  g_PackWidestPath = PACK_PATH_AVX512;
  Finish(st, b.Luma() * 3 / 2);
}
void I420ToYuy2_lumacap(benchmark::State& st) { I420ToYuy2_path(st, PACK_PATH_AVX512); }
void I420ToYuy2_avx2(benchmark::State& st) { I420ToYuy2_path(st, PACK_PATH_AVX2); }
void I420ToYuy2_plain(benchmark::State& st) { I420ToYuy2_path(st, PACK_PATH_PLAIN); }
void I420ToYuy2_anchor(benchmark::State& st) {
  Bench b(SizeOf(st));
  const int w = b.s_.w;
  for (auto _ : st) libyuv::I420ToYUY2(b.Y(), w, b.U(), w / 2, b.V(), w / 2, b.out_.data(), w * 2, w, b.s_.h);
  Finish(st, b.Luma() * 3 / 2);
}

// --- I420 -> RGB24 ----------------------------------------------------------------------------
void I420ToRgb24_lumacap(benchmark::State& st) {
  Bench b(SizeOf(st));
  for (auto _ : st) CShell_I420ToRGB24(b.shell_);
  Finish(st, b.Luma() * 3 / 2);
}
void I420ToRgb24_anchor(benchmark::State& st) {
  Bench b(SizeOf(st));
  const int w = b.s_.w;
  for (auto _ : st) libyuv::I420ToRGB24(b.Y(), w, b.U(), w / 2, b.V(), w / 2, b.out_.data(), w * 3, w, b.s_.h);
  Finish(st, b.Luma() * 3 / 2);
}

// --- Bilinear resize to half size -------------------------------------------------------------
void ResizeHalf_lumacap(benchmark::State& st) {
  Bench b(SizeOf(st));
  const int w = b.s_.w, h = b.s_.h;
  // The shrink goes from the work frame into out_, from w x h to w/2 x h/2.
  for (auto _ : st) CShell_ResizeI420(b.shell_, b.Y(), b.out_.data(), w, h, w / 2, h / 2);
  Finish(st, b.Luma() * 3 / 2);
}
void ResizeHalf_anchor(benchmark::State& st) {
  Bench b(SizeOf(st));
  const int w = b.s_.w, h = b.s_.h, dw = w / 2, dh = h / 2;
  uint8_t* dy = b.out_.data();
  // Destination planes for 1280x720 halved to 640x360: Y is 230400 bytes, U and V 57600 each.
  uint8_t* du = dy + dw * dh;
  uint8_t* dv = du + dw * dh / 4;
  for (auto _ : st)
    libyuv::I420Scale(b.Y(), w, b.U(), w / 2, b.V(), w / 2, w, h, dy, dw, du, dw / 2, dv, dw / 2, dw, dh,
                      libyuv::kFilterBilinear);
  Finish(st, b.Luma() * 3 / 2);
}

// --- Temporal noise reduction -----------------------------------------------------------------
void Tnr_lumacap(benchmark::State& st) {
  Bench b(SizeOf(st));
  CShell* shell = b.shell_;
  TNR_PARAMS& p = shell->TnrParams;
  const UCHAR knots[TNR_KNOT_COUNT] = {16, 32, 48, 48, 64, 64, 64, 64, 64};
  memcpy(p.Knots, knots, sizeof(knots));
  p.ThresholdU = p.ThresholdV = 2;
  p.StrongWeight = 24;
  p.WeakWeight = 30;
  // The parameters are applied only after every field above is set.
  TNR_SetParameters(shell);
  shell->bTnrActive = 1;
  // With the reset flag cleared, each step filters against the reference below instead of starting
  // over.
  g_bResetTnrReference = 0;
  // A reference that differs from the frame by small noise, so every branch is taken.
  for (int i = 0; i < b.Luma() * 3 / 2; ++i) shell->pReferenceBuffer[i] = static_cast<uint8_t>(b.Y()[i] + (i * 7919 % 13) - 6);
  shell->pTnrReference = shell->pReferenceBuffer;
  for (auto _ : st) CShell_TnrStep(shell);
  Finish(st, b.Luma() * 3 / 2);
}
void Tnr_anchor(benchmark::State& st) {
  Bench b(SizeOf(st));
  for (auto _ : st) {
    memcpy(b.out_.data(), b.Y(), b.Luma() * 3 / 2);
    // ClobberMemory keeps the compiler from dropping the repeated copy.
    benchmark::ClobberMemory();
  }
  Finish(st, b.Luma() * 3 / 2);
}

// Each step gets its lumacap and anchor at both sizes under explicit names; only I420ToYuy2 adds
// avx2 and plain runs.
#define PAIR(step)                                                                      \
  BENCHMARK(step##_lumacap)->Name(#step "/640x480/lumacap")->Args({640, 480});          \
  BENCHMARK(step##_anchor)->Name(#step "/640x480/anchor")->Args({640, 480});            \
  BENCHMARK(step##_lumacap)->Name(#step "/1280x720/lumacap")->Args({1280, 720});        \
  BENCHMARK(step##_anchor)->Name(#step "/1280x720/anchor")->Args({1280, 720});

PAIR(Yuy2ToI420)
PAIR(I420ToYuy2)
BENCHMARK(I420ToYuy2_avx2)->Name("I420ToYuy2/640x480/avx2")->Args({640, 480});
BENCHMARK(I420ToYuy2_plain)->Name("I420ToYuy2/640x480/plain")->Args({640, 480});
BENCHMARK(I420ToYuy2_avx2)->Name("I420ToYuy2/1280x720/avx2")->Args({1280, 720});
BENCHMARK(I420ToYuy2_plain)->Name("I420ToYuy2/1280x720/plain")->Args({1280, 720});
PAIR(I420ToRgb24)
PAIR(ResizeHalf)
PAIR(Tnr)

// --- The noise-reduction curve fit, made at every processing object's creation -----------------
void NoiseCurveFit(benchmark::State& st) {
  int tone[NR_RAMP_LENGTH], weight[NR_RAMP_LENGTH];
  // The curves are built once outside the loop, so only the fit is timed, writing into the same
  // params each time.
  NR_BuildCurves(tone, weight, 1.0f, 1.0f);
  NR_PARAMS params{};
  for (auto _ : st) {
    NR_FitCurves(&params, tone, weight);
    benchmark::DoNotOptimize(params.ToneFit);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(NoiseCurveFit)->Name("NoiseCurveFit/tone+weight");

}  // namespace

BENCHMARK_MAIN();
