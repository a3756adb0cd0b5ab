// The driver's MJPEG decode into the working frame and its quality-70 4:2:2 encode, each
// beside TurboJPEG's decode to planar YUV and encode from planar YUV (accurate DCT, as the
// driver uses) on the same frame in the same run. Pairs are named <step>/<size>/lumacap and
// <step>/<size>/anchor.
#include <benchmark/benchmark.h>

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "jpeg_codec.h"

namespace {

// A camera-like 4:2:2 picture: gradients, edges and a little noise.
std::vector<unsigned char> Planes422(int w, int h) {
  // Luma takes w*h bytes and each chroma plane (w/2)*h, so the planar 4:2:2 picture needs 2*w*h
  // bytes in all: 614400 at 640x480.
  std::vector<unsigned char> p(size_t(w) * h * 2);
  // The seed restarts here on every call, so two calls with the same size give byte-identical
  // pictures.
  unsigned seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1103515245 + 12345;
    // (seed >> 16) % 9 lies in 0..8, so each noise sample is between -4 and +4.
    return int((seed >> 16) % 9) - 4;
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // A horizontal ramp adding 0..149, a 40-pixel checkerboard adding 0 or 30, a vertical sine
      // of about ±20 and the noise keep v near 16..243. The clamp bounds it regardless.
      int v = 40 + (x * 150) / w + ((x / 40 + y / 40) % 2) * 30 + int(20 * std::sin(y * 0.05)) + noise();
      p[size_t(y) * w + x] = static_cast<unsigned char>(std::clamp(v, 0, 255));
    }
  // Cb follows the luma plane and Cr follows Cb's (w/2)*h bytes. This is the order the plane
  // pointers below rely on.
  unsigned char* cb = p.data() + size_t(w) * h;
  unsigned char* cr = cb + size_t(w / 2) * h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w / 2; ++x) {
      // Cb varies only across x and Cr only down y, each around 128 with the same shared noise
      // stream continuing after the luma.
      cb[size_t(y) * (w / 2) + x] = static_cast<unsigned char>(128 + int(40 * std::sin(x * 0.03)) + noise());
      cr[size_t(y) * (w / 2) + x] = static_cast<unsigned char>(128 + int(30 * std::cos(y * 0.02)) + noise());
    }
  return p;
}

struct Frame {
  int w, h;
  std::vector<unsigned char> planes;  // 4:2:2, plus block read-ahead
  std::vector<unsigned char> jpeg;    // the camera's MJPEG frame (quality 85)
};

// Frames are cached per size behind heap pointers, so a vector reallocation never moves a Frame.
// Each returned reference therefore stays valid for the program's life, and the lumacap and anchor
// runs of a size share one frame.
const Frame& GetFrame(int w, int h) {
  static std::vector<Frame*> frames;
  for (Frame* f : frames)
    if (f->w == w && f->h == h) return *f;
  auto* f = new Frame{w, h, Planes422(w, h), {}};
  tjhandle tj = tjInitCompress();
  // Plane offsets: Y at 0, Cb at w*h, Cr at w*h + w*h/2 = w*h*3/2.
  const unsigned char* planes[3] = {f->planes.data(), f->planes.data() + w * h, f->planes.data() + w * h * 3 / 2};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // Null strides mean tightly packed planes; this builds the MJPEG input both decoders read.
  tjCompressFromYUVPlanes(tj, planes, w, nullptr, h, TJSAMP_422, &jpeg, &size, 85, TJFLAG_ACCURATEDCT);
  f->jpeg.assign(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  // The padding is appended only after the reference encode has read the exact planes, so
  // TurboJPEG never sees it.
  f->planes.resize(f->planes.size() + 64);
  frames.push_back(f);
  return *f;
}

// The counter is marked as a rate, so the total pixels are divided by the run's time: 1280x720
// adds 0.9216 MPix per iteration.
void SetRate(benchmark::State& state, const Frame& f) {
  state.SetItemsProcessed(state.iterations());
  state.counters["MPix/s"] = benchmark::Counter(double(f.w) * f.h * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void DecodeLumacap(benchmark::State& state) {
  const Frame& f = GetFrame(int(state.range(0)), int(state.range(1)));
  // An I420 frame's size, w*h*3/2: 460800 bytes at 640x480.
  std::vector<unsigned char> work(size_t(f.w) * f.h * 3 / 2);
  int w = 0, h = 0;
  jpeg_error_mgr err;
  for (auto _ : state) {
    JPEG_DecodeToI420(&w, &h, f.jpeg.data(), work.data(), static_cast<ULONG>(work.size()), int(f.jpeg.size()), &err);
    benchmark::DoNotOptimize(work.data());
  }
  // Only the last iteration's message is left in err, and it is checked once the timing is over.
  if (JPEG_MessageIsFailure(err.msg_code)) state.SkipWithError("decode failed");
  SetRate(state, f);
}

void DecodeAnchor(benchmark::State& state) {
  const Frame& f = GetFrame(int(state.range(0)), int(state.range(1)));
  std::vector<unsigned char> out(size_t(f.w) * f.h * 2);
  unsigned char* planes[3] = {out.data(), out.data() + f.w * f.h, out.data() + f.w * f.h * 3 / 2};
  // The handle is created and destroyed outside the loop, so only decoding is timed.
  tjhandle tj = tjInitDecompress();
  for (auto _ : state) {
    tjDecompressToYUVPlanes(tj, f.jpeg.data(), f.jpeg.size(), planes, f.w, nullptr, f.h, 0);
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(tj);
  SetRate(state, f);
}

void EncodeLumacap(benchmark::State& state) {
  const Frame& f = GetFrame(int(state.range(0)), int(state.range(1)));
  // The raw 4:2:2 size is given to the encoder as its output capacity.
  std::vector<unsigned char> out(size_t(f.w) * f.h * 2);
  int size = 0;
  jpeg_error_mgr err;
  for (auto _ : state) {
    // size ends holding the last frame's compressed length, reported as the bytes counter.
    JPEG_EncodeYUV422P(f.w, f.h, f.planes.data(), out.data(), static_cast<ULONG>(out.size()), &size, &err);
    benchmark::DoNotOptimize(out.data());
  }
  if (JPEG_MessageIsFailure(err.msg_code)) state.SkipWithError("encode failed");
  state.counters["bytes"] = size;
  SetRate(state, f);
}

void EncodeAnchor(benchmark::State& state) {
  const Frame& f = GetFrame(int(state.range(0)), int(state.range(1)));
  // tjBufSize gives the worst-case output for this size and subsampling. With TJFLAG_NOREALLOC the
  // library writes into this buffer instead of growing it.
  unsigned long capacity = tjBufSize(f.w, f.h, TJSAMP_422);
  unsigned char* out = tjAlloc(int(capacity));
  const unsigned char* planes[3] = {f.planes.data(), f.planes.data() + f.w * f.h, f.planes.data() + f.w * f.h * 3 / 2};
  tjhandle tj = tjInitCompress();
  unsigned long size = 0;
  for (auto _ : state) {
    // Each call overwrites size with the compressed length, so it is set back to the capacity
    // first.
    size = capacity;
    // The driver's own quality constant is used, so both sides of the pair encode at the same
    // quality.
    tjCompressFromYUVPlanes(tj, planes, f.w, nullptr, f.h, TJSAMP_422, &out, &size, JPEG_ENCODE_QUALITY,
                            TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = double(size);
  tjDestroy(tj);
  tjFree(out);
  SetRate(state, f);
}

// Every registration below runs at both 640x480 and 1280x720.
void Sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1280, 720}); }

}  // namespace

BENCHMARK(DecodeLumacap)->Name("decode/lumacap")->Apply(Sizes);
BENCHMARK(DecodeAnchor)->Name("decode/anchor")->Apply(Sizes);
BENCHMARK(EncodeLumacap)->Name("encode422q70/lumacap")->Apply(Sizes);
BENCHMARK(EncodeAnchor)->Name("encode422q70/anchor")->Apply(Sizes);

BENCHMARK_MAIN();
