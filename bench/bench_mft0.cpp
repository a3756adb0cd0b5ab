// Thumbnail making: a photo resized to its thumbnail and converted to ARGB32.
#include <benchmark/benchmark.h>

#include <vector>

#include "amvideo.h"
#include "image_convert.h"
#include "mfapi.h"
#include "photo_files.h"
#include "thumbnail_size.h"

namespace {

void Thumbnail(benchmark::State& state, const GUID& subtype) {
  const UINT32 w = static_cast<UINT32>(state.range(0)), h = static_cast<UINT32>(state.range(1));
  // The conversion table is set up before any resize runs.
  qel::InitConvertTable();
  std::vector<BYTE> photo = subtype == MFVideoFormat_YUY2 ? mftpipeline::TestPictureYuy2(w, h)
                                                          : mftpipeline::TestPictureJpeg(w, h, 90);
  UINT32 tw = 0, th = 0;
  // tw and th come out of the size calculation and fix the ARGB32 thumbnail buffer at 4 bytes per
  // pixel.
  qel::CalculateThumbnailSize(w, h, 8, &tw, &th);
  std::vector<BYTE> thumb(size_t(tw) * th * 4), work(0x2400000);
  for (auto _ : state) {
    // The length is reset before every call because ResizeImage receives its address.
    DWORD length = static_cast<DWORD>(photo.size());
    // The source stride is always 2*w bytes, YUY2's row length, also for the MJPG runs.
    benchmark::DoNotOptimize(qel::ResizeImage(photo.data(), w, h, static_cast<LONG>(2 * w), subtype, thumb.data(), tw,
                                              th, static_cast<LONG>(tw * 4), MEDIASUBTYPE_ARGB32, work.data(), &length));
  }
  // The figure is the YUY2 size for both subtypes: 4000x3000 gives 24 MB.
  state.counters["photo_MB"] = double(w) * h * 2 / 1e6;
}

void BM_ThumbnailYuy2(benchmark::State& state) { Thumbnail(state, MFVideoFormat_YUY2); }
void BM_ThumbnailMjpg(benchmark::State& state) { Thumbnail(state, MFVideoFormat_MJPG); }

BENCHMARK(BM_ThumbnailYuy2)->Args({1920, 1080})->Args({4000, 3000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbnailMjpg)->Args({1920, 1080})->Args({4000, 3000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
