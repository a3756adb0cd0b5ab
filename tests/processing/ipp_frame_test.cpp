// The plane primitives: resize specification checks, plane copy and difference, 4:2:0 to
// 4:2:2, and the memory hooks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ippframe.h"

namespace {

TEST(IppFrame, AbsDiffAndCopyHonourSteps) {
  const uint8_t a[] = {0, 255, 10, 99, 1, 2, 3, 4};
  const uint8_t b[] = {255, 0, 20, 9, 9, 9, 9, 9};
  uint8_t d[6] = {};
  // The source step is 4 and the destination step is 3. Row 1 therefore reads a[4..6] and b[4..6]:
  // |1-9|, |2-9| and |3-9| give 8, 7 and 6.
  ASSERT_EQ(ippiAbsDiff_8u_C1R(a, 4, b, 4, d, 3, IppiSize{3, 2}), ippStsNoErr);
  EXPECT_EQ((std::vector<uint8_t>(d, d + 6)), (std::vector<uint8_t>{255, 255, 10, 8, 7, 6}));
  uint8_t c[6] = {};
  ASSERT_EQ(ippiCopy_8u_C1R(a, 4, c, 3, IppiSize{3, 2}), ippStsNoErr);
  EXPECT_EQ((std::vector<uint8_t>(c, c + 6)), (std::vector<uint8_t>{0, 255, 10, 1, 2, 3}));
  // A step of 2 is narrower than the 3-sample row, so the call is refused as a step error rather
  // than a copy.
  EXPECT_EQ(ippiCopy_8u_C1R(a, 2, c, 3, IppiSize{3, 2}), ippStsStepErr);
  EXPECT_EQ(ippiAbsDiff_8u_C1R(nullptr, 4, b, 4, d, 3, IppiSize{3, 2}), ippStsNullPtrErr);
}

TEST(IppFrame, Planar420To422RepeatsEachChromaRow) {
  const uint8_t y[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t u[4] = {20, 21, 22, 23};
  const uint8_t v[4] = {30, 31, 32, 33};
  uint8_t dy[16], du[8], dv[8];
  const Ipp8u* src[3] = {y, u, v};
  int srcStep[3] = {4, 2, 2};
  Ipp8u* dst[3] = {dy, du, dv};
  int dstStep[3] = {4, 2, 2};
  // Luma is copied as it is. Each 2-sample chroma row is written to two output rows, so U row {20,
  // 21} fills rows 0 and 1.
  ASSERT_EQ(ippiYCbCr420ToYCbCr422_8u_P3R(src, srcStep, dst, dstStep, IppiSize{4, 4}), ippStsNoErr);
  EXPECT_EQ((std::vector<uint8_t>(dy, dy + 16)), (std::vector<uint8_t>(y, y + 16)));
  EXPECT_EQ((std::vector<uint8_t>(du, du + 8)), (std::vector<uint8_t>{20, 21, 20, 21, 22, 23, 22, 23}));
  EXPECT_EQ((std::vector<uint8_t>(dv, dv + 8)), (std::vector<uint8_t>{30, 31, 30, 31, 32, 33, 32, 33}));
}

TEST(IppFrame, ResizeRefusesWhatItCannotDo) {
  int spec = 0, init = 0;
  // A zero width is a size error. Nearest-neighbour interpolation is refused, and only linear
  // resizing is accepted.
  EXPECT_EQ(ippiResizeGetSize_8u(IppiSize{0, 4}, IppiSize{2, 2}, ippLinear, 0, &spec, &init), ippStsSizeErr);
  EXPECT_EQ(ippiResizeGetSize_8u(IppiSize{4, 4}, IppiSize{2, 2}, ippNearest, 0, &spec, &init),
            ippStsInterpolationErr);
  ASSERT_EQ(ippiResizeGetSize_8u(IppiSize{4, 4}, IppiSize{2, 2}, ippLinear, 0, &spec, &init), ippStsNoErr);
  // The specification lives in a byte buffer of the size that GetSize reported, reinterpreted as
  // the spec type. The init size is not used.
  std::vector<uint8_t> specBytes(spec);
  auto* s = reinterpret_cast<IppiResizeSpec_32f*>(specBytes.data());
  int bufferSize = 0;
  ASSERT_EQ(ippiResizeLinearInit_8u(IppiSize{4, 4}, IppiSize{2, 2}, s), ippStsNoErr);
  ASSERT_EQ(ippiResizeGetBufferSize_8u(s, IppiSize{2, 2}, 1, &bufferSize), ippStsNoErr);
  std::vector<uint8_t> buffer(bufferSize), src(16, 7), dst(4);
  // A destination offset of 1 with a 2-wide region on a 2-wide destination runs past its edge, so
  // this is a size error.
  EXPECT_EQ(ippiResizeLinear_8u_C1R(src.data(), 4, dst.data(), 2, IppiPoint{1, 0}, IppiSize{2, 2}, ippBorderRepl,
                                    nullptr, s, buffer.data()),
            ippStsSizeErr);
  EXPECT_EQ(ippiResizeLinear_8u_C1R(src.data(), 4, dst.data(), 2, IppiPoint{0, 0}, IppiSize{2, 2}, ippBorderRepl,
                                    nullptr, s, buffer.data()),
            ippStsNoErr);
  // A uniform source of 7 must stay 7 after halving.
  EXPECT_EQ(dst, std::vector<uint8_t>(4, 7));
}

// An exact halving is the rounded 2 x 2 mean, for destination widths around the vector
// row's group of 32 samples and with row steps wider than the rows.
TEST(IppFrame, HalvingIsTheRoundedMeanOfEachBlock) {
  const struct {
    int w, h, pad;
  } cases[] = {{1, 1, 0},  {2, 3, 1},  {15, 2, 0}, {31, 1, 3},  {32, 2, 0},  {33, 3, 5},
               {47, 2, 2}, {63, 1, 0}, {64, 2, 7}, {65, 3, 1},  {96, 1, 0},  {161, 2, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pad " << c.pad);
    const IppiSize src{2 * c.w, 2 * c.h}, dst{c.w, c.h};
    const int srcStep = src.width + c.pad, dstStep = dst.width + c.pad;
    int specSize = 0, initSize = 0, bufferSize = 0;
    ASSERT_EQ(ippiResizeGetSize_8u(src, dst, ippLinear, 0, &specSize, &initSize), ippStsNoErr);
    std::vector<uint8_t> specBytes(specSize);
    auto* s = reinterpret_cast<IppiResizeSpec_32f*>(specBytes.data());
    ASSERT_EQ(ippiResizeLinearInit_8u(src, dst, s), ippStsNoErr);
    ASSERT_EQ(ippiResizeGetBufferSize_8u(s, dst, 1, &bufferSize), ippStsNoErr);
    // The output is prefilled with 0xEE so that any write into the padding past each row's width
    // shows up.
    std::vector<uint8_t> buffer(bufferSize), in(srcStep * src.height), out(dstStep * dst.height, 0xEE);
    // A byte pattern with a 255 every seventh sample, so that block sums reach the top of the
    // range and rounding is tested at high values.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i % 7 == 3 ? 255 : (i * 37) ^ (i >> 3));
    ASSERT_EQ(ippiResizeLinear_8u_C1R(in.data(), srcStep, out.data(), dstStep, IppiPoint{0, 0}, dst, ippBorderRepl,
                                      nullptr, s, buffer.data()),
              ippStsNoErr);
    for (int y = 0; y < dst.height; ++y) {
      for (int x = 0; x < dst.width; ++x) {
        const uint8_t* a = &in[2 * y * srcStep + 2 * x];
        // Rounded mean of the 2 x 2 block. For example, samples 1, 2, 3 and 4 give (10 + 2) >> 2 =
        // 3.
        ASSERT_EQ(out[y * dstStep + x], (a[0] + a[1] + a[srcStep] + a[srcStep + 1] + 2) >> 2) << x << "," << y;
      }
      // The padding bytes must still hold 0xEE.
      for (int x = dst.width; x < dstStep; ++x) ASSERT_EQ(out[y * dstStep + x], 0xEE) << x << "," << y;
    }
  }
}

// The rounded 1/256-pixel source position of destination sample i, centres aligned and
// clamped to the plane.
int SourceAt(int i, int src, int dst) {
  // Computes 256 * ((i + 0.5) * src / dst - 0.5) + 0.5 in integers. For src 4, dst 2, i = 0: (1024
  // - 512 + 2) / 4 = 128, which is position 0.5. For src 3, dst 17, i = 0 the result is -104,
  // which is clamped to 0.
  const long long p = ((2LL * i + 1) * src * 256 - 256LL * dst + dst) / (2LL * dst);
  // The upper clamp is the last sample. For src 3, dst 17, i = 16 the raw value 617 becomes 512.
  return p < 0 ? 0 : p > (src - 1) * 256LL ? (src - 1) * 256 : static_cast<int>(p);
}

// Every other size blends the two nearest rows, then the two nearest columns of that, with
// the result rounded once. Enlargements, slight and near-twofold shrinks, and widths around
// the vector blend's group of 16 samples, with row steps wider than the rows.
TEST(IppFrame, LinearResizeBlendsTheFourNearestSamples) {
  const struct {
    IppiSize src, dst;
    int pad;
  } cases[] = {{{425, 319}, {640, 480}, 0}, {{213, 160}, {320, 240}, 3}, {{3, 2}, {17, 5}, 1},
               {{16, 4}, {16, 4}, 0},       {{20, 3}, {15, 7}, 2},       {{31, 2}, {16, 3}, 0},
               {{35, 2}, {16, 2}, 5},       {{40, 5}, {16, 4}, 0},       {{100, 9}, {33, 4}, 1},
               {{7, 3}, {47, 6}, 0},        {{640, 2}, {641, 3}, 4},     {{1, 1}, {32, 2}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.src.width << "x" << c.src.height << " to " << c.dst.width << "x"
                                    << c.dst.height);
    const int srcStep = c.src.width + c.pad, dstStep = c.dst.width + c.pad;
    int specSize = 0, initSize = 0, bufferSize = 0;
    ASSERT_EQ(ippiResizeGetSize_8u(c.src, c.dst, ippLinear, 0, &specSize, &initSize), ippStsNoErr);
    std::vector<uint8_t> specBytes(specSize);
    auto* s = reinterpret_cast<IppiResizeSpec_32f*>(specBytes.data());
    ASSERT_EQ(ippiResizeLinearInit_8u(c.src, c.dst, s), ippStsNoErr);
    ASSERT_EQ(ippiResizeGetBufferSize_8u(s, c.dst, 1, &bufferSize), ippStsNoErr);
    std::vector<uint8_t> buffer(bufferSize), in(srcStep * c.src.height), out(dstStep * c.dst.height, 0xEE);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i % 5 == 2 ? 255 : (i * 53) ^ (i >> 2));
    ASSERT_EQ(ippiResizeLinear_8u_C1R(in.data(), srcStep, out.data(), dstStep, IppiPoint{0, 0}, c.dst,
                                      ippBorderRepl, nullptr, s, buffer.data()),
              ippStsNoErr);
    for (int y = 0; y < c.dst.height; ++y) {
      // The high bits of the position give the row, and the low 8 bits give the blend weight
      // toward the next row.
      const int py = SourceAt(y, c.src.height, c.dst.height), fy = py & 255;
      const uint8_t* r0 = &in[(py >> 8) * srcStep];
      // On the last source row the "next" row is the same row, so the blend repeats the edge.
      const uint8_t* r1 = (py >> 8) + 1 < c.src.height ? r0 + srcStep : r0;
      for (int x = 0; x < c.dst.width; ++x) {
        const int px = SourceAt(x, c.src.width, c.dst.width), fx = px & 255, x0 = px >> 8;
        const int x1 = x0 + 1 < c.src.width ? x0 + 1 : x0;
        // The weights of the row blend and the column blend each sum to 256. The product fits in
        // unsigned, with a maximum of 255 * 65536.
        const unsigned v = (r0[x0] * (256 - fy) + r1[x0] * fy) * (256 - fx) + (r0[x1] * (256 - fy) + r1[x1] * fy) * fx;
        // The result is rounded once, after both blends, by adding half of 65536 before the shift.
        ASSERT_EQ(out[y * dstStep + x], (v + 32768) >> 16) << x << "," << y;
      }
      for (int x = c.dst.width; x < dstStep; ++x) ASSERT_EQ(out[y * dstStep + x], 0xEE) << x << "," << y;
    }
  }
}

int g_allocations = 0;
int g_releases = 0;
void* CountingMalloc(size_t n) {
  ++g_allocations;
  return std::malloc(n);
}
void CountingFree(void* p) {
  ++g_releases;
  std::free(p);
}
void* FailingMalloc(size_t) { return nullptr; }

TEST(IppFrame, AlignedAllocationGoesThroughTheHooks) {
  // Only the allocation and release entries are set. The two middle entries are left null.
  const IppMemoryHooks counting = {CountingMalloc, nullptr, nullptr, CountingFree};
  ippSetMemoryHooks(&counting);
  Ipp8u* p = ippsMalloc_8u(100);
  ASSERT_NE(p, nullptr);
  // The returned block must be 64-byte aligned while still costing one call to the allocation
  // hook.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  p[0] = p[99] = 1;
  ippsFree(p);
  EXPECT_EQ(g_allocations, 1);
  EXPECT_EQ(g_releases, 1);
  // A zero-size request returns null without calling the hook, as the count checked at the end
  // shows.
  EXPECT_EQ(ippsMalloc_8u(0), nullptr);
  const IppMemoryHooks failing = {FailingMalloc, nullptr, nullptr, CountingFree};
  ippSetMemoryHooks(&failing);
  // A hook that returns null makes the aligned allocation return null too.
  EXPECT_EQ(ippsMalloc_8u(10), nullptr);
  // A null table returns to the default allocator. The hooks are global, so they are restored
  // before the test ends.
  ippSetMemoryHooks(nullptr);
  p = ippsMalloc_8u(10);
  EXPECT_NE(p, nullptr);
  ippsFree(p);
  // The count has not moved since the first allocation: neither the zero-size request nor the
  // allocations made after the hooks were swapped reached CountingMalloc.
  EXPECT_EQ(g_allocations, 1);
}

}  // namespace
