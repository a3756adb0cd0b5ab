// AVX2 row functions, compiled for AVX2 function by function and chosen at run time.
#include "simd_rows.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define LUMACAP_AVX2 __attribute__((target("avx2")))

bool Simd_HasAvx2(void) {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// --- I420 -> BGR24 ----------------------------------------------------------------------------
//
// Each channel is Y plus a chroma term, clamped to 0..255. With the 9-bit fixed-point
// coefficients, clamp((Y x 512 + t) >> 9) equals clamp(Y + (t >> 9)) because Y x 512 is a
// multiple of 512, so the terms are computed once per chroma sample in 16 bits:
//   B term = (907 x Cb) >> 9           as the high half of (Cb << 6) x 1814
//   G term = -(365 x Cr + 176 x Cb) >> 9  in 32 bits
//   R term = (717 x Cr) >> 9           as the high half of (Cr << 6) x 1434
// and added to each of the two luma samples of the pair with unsigned saturation.

namespace {

// Chroma terms of 16 pixels (8 pairs, each duplicated), 16-bit lanes in pixel order.
struct RgbTerms {
  __m256i b, g, r;
};

LUMACAP_AVX2 inline RgbTerms ChromaTerms16(const UCHAR* u, const UCHAR* v) {
  const __m128i u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u));
  const __m128i v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v));
  const __m256i bias = _mm256_set1_epi16(128);
  const __m256i cb = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(u8, u8)), bias);
  const __m256i cr = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(v8, v8)), bias);
  RgbTerms t;
  t.b = _mm256_mulhi_epi16(_mm256_slli_epi16(cb, 6), _mm256_set1_epi16(1814));
  t.r = _mm256_mulhi_epi16(_mm256_slli_epi16(cr, 6), _mm256_set1_epi16(1434));
  const __m256i k = _mm256_setr_epi16(-365, -176, -365, -176, -365, -176, -365, -176, -365, -176, -365, -176, -365,
                                      -176, -365, -176);  // applied to (Cr, Cb) pairs
  const __m256i lo = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(cr, cb), k), 9);
  const __m256i hi = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(cr, cb), k), 9);
  t.g = _mm256_packs_epi32(lo, hi);
  return t;
}

// Byte shuffles that interleave 8 pixels of one 128-bit lane, held as B0..7 G0..7 in one
// register and R0..7 (twice) in another, into 24 bytes B G R B G R ...
// -1 selects zero.
alignas(32) const signed char kBgFirst[32] = {0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5,
                                             0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5};
alignas(32) const signed char kRFirst[32] = {-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1,
                                            -1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1};
alignas(32) const signed char kBgSecond[32] = {13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1};
alignas(32) const signed char kRSecond[32] = {-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1,
                                             -1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1};

LUMACAP_AVX2 inline __m256i Load32(const signed char* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace

LUMACAP_AVX2 int Simd_RgbRowContiguousAvx2(const UCHAR* y, const UCHAR* u, const UCHAR* v, int pairs, UCHAR* out) {
  const __m256i bgFirst = Load32(kBgFirst), rFirst = Load32(kRFirst);
  const __m256i bgSecond = Load32(kBgSecond), rSecond = Load32(kRSecond);
  int k = 0;
  for (; k + 8 <= pairs; k += 8) {
    const RgbTerms t = ChromaTerms16(u + k, v + k);
    const __m256i y16 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * k)));
    // Lane 0 holds pixels 0..7 and lane 1 pixels 8..15 of each channel.
    const __m256i bg = _mm256_packus_epi16(_mm256_add_epi16(y16, t.b), _mm256_add_epi16(y16, t.g));
    const __m256i r = _mm256_add_epi16(y16, t.r);
    const __m256i rr = _mm256_packus_epi16(r, r);
    const __m256i first = _mm256_or_si256(_mm256_shuffle_epi8(bg, bgFirst), _mm256_shuffle_epi8(rr, rFirst));
    const __m256i second = _mm256_or_si256(_mm256_shuffle_epi8(bg, bgSecond), _mm256_shuffle_epi8(rr, rSecond));
    UCHAR* o = out + 6 * k;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(first));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_castsi256_si128(second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 24), _mm256_extracti128_si256(first, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 40), _mm256_extracti128_si256(second, 1));
  }
  return k;
}

#else  // not x86

bool Simd_HasAvx2(void) { return false; }
int Simd_RgbRowContiguousAvx2(const UCHAR*, const UCHAR*, const UCHAR*, int, UCHAR*) { return 0; }

#endif
