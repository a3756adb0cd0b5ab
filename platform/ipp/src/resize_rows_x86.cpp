// AVX2 rows of the linear resize, compiled for AVX2 function by function.
#include "resize_rows.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

bool ResizeRows_HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// 64 source bytes of each row give 32 means: the byte pairs of each row are summed into
// 16-bit lanes (multiply-add with ones), the rows added, rounded and packed back.
__attribute__((target("avx2"))) int ResizeRows_HalveAvx2(const Ipp8u* r0, const Ipp8u* r1, Ipp8u* out, int width) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i two = _mm256_set1_epi16(2);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const auto* a = reinterpret_cast<const __m256i*>(r0 + 2 * x);
    const auto* b = reinterpret_cast<const __m256i*>(r1 + 2 * x);
    const __m256i lo = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_loadu_si256(a), ones),
                                        _mm256_maddubs_epi16(_mm256_loadu_si256(b), ones));
    const __m256i hi = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_loadu_si256(a + 1), ones),
                                        _mm256_maddubs_epi16(_mm256_loadu_si256(b + 1), ones));
    const __m256i packed = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, two), 2),
                                               _mm256_srli_epi16(_mm256_add_epi16(hi, two), 2));
    // packus interleaves the 128-bit lanes of its operands; put them back in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  return x;
}

// 16 samples of each row widened to 16 bits and weighted; the sum is at most 255 x 256, so
// the 16-bit products and their sum are exact.
__attribute__((target("avx2"))) int ResizeRows_BlendRowsAvx2(const Ipp8u* r0, const Ipp8u* r1, unsigned fy,
                                                             uint16_t* out, int width) {
  const __m256i w0 = _mm256_set1_epi16(static_cast<short>(256 - fy));
  const __m256i w1 = _mm256_set1_epi16(static_cast<short>(fy));
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + x)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + x)));
    const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(a, w0), _mm256_mullo_epi16(b, w1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), sum);
  }
  return x;
}

namespace {

// Two blocks of four samples, one per 128-bit lane. The 16-bit values are offset by -32768 so
// the signed multiply-add takes them; a (256 - f) + b f is then the sum less 32768 x 256,
// which the rounding constant puts back.
__attribute__((target("avx2"))) __m256i BlendPair(const uint16_t* lo, const uint16_t* hi, const Ipp8u* masks,
                                                  const Ipp16s* weights) {
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
  const __m256i round = _mm256_set1_epi32(32768 * 256 + 32768);
  __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
  v = _mm256_shuffle_epi8(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(masks)));
  v = _mm256_madd_epi16(_mm256_xor_si256(v, bias), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights)));
  return _mm256_srli_epi32(_mm256_add_epi32(v, round), 16);
}

}  // namespace

__attribute__((target("avx2"))) int ResizeRows_BlendColumnsAvx2(const uint16_t* row, const Ipp32s* base,
                                                                const Ipp8u* masks, const Ipp16s* weights, Ipp8u* out,
                                                                int groups) {
  for (int g = 0; g < groups; ++g, base += 4, masks += 64, weights += 32, out += 16) {
    // Blocks 0 and 2, then 1 and 3: packing the pair of results puts the samples in order.
    const __m256i even = BlendPair(row + base[0], row + base[2], masks, weights);
    const __m256i odd = BlendPair(row + base[1], row + base[3], masks + 32, weights + 16);
    const __m256i words = _mm256_packus_epi32(even, odd);
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
  }
  return 16 * groups;
}

#else  // not x86

bool ResizeRows_HasAvx2() { return false; }
int ResizeRows_HalveAvx2(const Ipp8u*, const Ipp8u*, Ipp8u*, int) { return 0; }
int ResizeRows_BlendRowsAvx2(const Ipp8u*, const Ipp8u*, unsigned, uint16_t*, int) { return 0; }
int ResizeRows_BlendColumnsAvx2(const uint16_t*, const Ipp32s*, const Ipp8u*, const Ipp16s*, Ipp8u*, int) {
  return 0;
}

#endif
