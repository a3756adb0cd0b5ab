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

#else  // not x86

bool ResizeRows_HasAvx2() { return false; }
int ResizeRows_HalveAvx2(const Ipp8u*, const Ipp8u*, Ipp8u*, int) { return 0; }

#endif
