// AVX-512 row functions (BW, VL, VBMI), compiled for those function by function and chosen
// at run time.
#include "simd_rows.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define LUMACAP_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

bool Simd_HasAvx512(void) {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
  return has;
}

// --- Noise reduction --------------------------------------------------------------------------
//
// 64 columns of a row pair at a time: 64 luma samples of each row and the 32 chroma samples
// of U and V under them. Per luma sample the strong and weak limits are looked up at
// max(Y, R) in the frame's 256-entry tables (two two-table byte permutes and a select on the
// top bit of the index), the tests and the weight choice are mask registers, and the blend
// is (m x cur + (32 - m) x ref + 16) >> 5 with byte multiply-adds.
//
// Chroma is blended as its difference from the reference, e = x - ref, in 16-bit lanes: a
// blend with weight m makes it (m e + 16) >> 5 (the 32 x ref of the blend divides out), which
// is e + (((m - 32) e + 16) >> 5), and the shifted product is one rounding high multiply by
// (m - 32) x 1024. A weight of 32 (left alone) adds nothing. Each sample takes its blends in
// the order A even, A odd, B even, B odd.

namespace {

struct TnrTables512 {
  __m512i strong[4];  // StrongBelow in 64-byte quarters
  __m512i weak[4];
  __m512i keep;       // 32 in each byte
  __m512i strongW;    // the weights in each byte
  __m512i weakW;
  __m512i strongU, strongV, weakU, weakV;  // chroma counts in each 16-bit lane
};

// The strong and weak limits at each brightness. With upperFlat (both tables the same from
// entry 127 on) the brightness is clamped to 127 and one two-table permute per table does;
// otherwise two, selected by the top bit of the brightness.
template <bool upperFlat>
LUMACAP_AVX512 inline void Limits(const TnrTables512& t, __m512i bright, __m512i* strong, __m512i* weak) {
  if (upperFlat) {
    const __m512i idx = _mm512_min_epu8(bright, _mm512_set1_epi8(127));
    *strong = _mm512_permutex2var_epi8(t.strong[0], idx, t.strong[1]);
    *weak = _mm512_permutex2var_epi8(t.weak[0], idx, t.weak[1]);
  } else {
    const __mmask64 high = _mm512_movepi8_mask(bright);
    *strong = _mm512_mask_blend_epi8(high, _mm512_permutex2var_epi8(t.strong[0], bright, t.strong[1]),
                                     _mm512_permutex2var_epi8(t.strong[2], bright, t.strong[3]));
    *weak = _mm512_mask_blend_epi8(high, _mm512_permutex2var_epi8(t.weak[0], bright, t.weak[1]),
                                   _mm512_permutex2var_epi8(t.weak[2], bright, t.weak[3]));
  }
}

// Decides and blends the luma samples of y in cols (64 at most), writing the result to y
// and to out unless null; returns their weights.
template <bool upperFlat>
LUMACAP_AVX512 inline __m512i LumaRow64(const TnrTables512& t, UCHAR* y, const UCHAR* r, UCHAR* out,
                                        __mmask64 cols, __mmask64 strongOk, __mmask64 weakOk) {
  const __m512i cur = _mm512_maskz_loadu_epi8(cols, y);
  const __m512i ref = _mm512_maskz_loadu_epi8(cols, r);
  const __m512i bright = _mm512_max_epu8(cur, ref);
  const __m512i dy = _mm512_sub_epi8(bright, _mm512_min_epu8(cur, ref));
  __m512i strongLimit, weakLimit;
  Limits<upperFlat>(t, bright, &strongLimit, &weakLimit);
  const __mmask64 strong = _mm512_mask_cmplt_epu8_mask(strongOk, dy, strongLimit);
  const __mmask64 weak = _mm512_mask_cmplt_epu8_mask(weakOk, dy, weakLimit);
  const __m512i m = _mm512_mask_blend_epi8(strong, _mm512_mask_blend_epi8(weak, t.keep, t.weakW), t.strongW);
  const __m512i mr = _mm512_sub_epi8(t.keep, m);
  // (x + 16) >> 5 as a rounding high multiply by 1024.
  const __m512i shift5 = _mm512_set1_epi16(1024);
  const __m512i lo = _mm512_mulhrs_epi16(_mm512_maddubs_epi16(_mm512_unpacklo_epi8(cur, ref), _mm512_unpacklo_epi8(m, mr)), shift5);
  const __m512i hi = _mm512_mulhrs_epi16(_mm512_maddubs_epi16(_mm512_unpackhi_epi8(cur, ref), _mm512_unpackhi_epi8(m, mr)), shift5);
  const __m512i result = _mm512_packus_epi16(lo, hi);
  _mm512_mask_storeu_epi8(y, cols, result);
  if (out) _mm512_mask_storeu_epi8(out, cols, result);
  return m;
}

// One blend of 32 chroma differences by (m - 32) x 1024 in each 16-bit lane.
LUMACAP_AVX512 inline __m512i BlendDiff(__m512i e, __m512i w) { return _mm512_add_epi16(e, _mm512_mulhrs_epi16(e, w)); }

// (m - 32) x 1024 of the even and odd pixels of each chroma sample, from the pixel weights.
LUMACAP_AVX512 inline __m512i EvenWeights(__m512i m, __m512i keep) {
  return _mm512_slli_epi16(_mm512_sub_epi8(m, keep), 10);
}
LUMACAP_AVX512 inline __m512i OddWeights(__m512i m, __m512i keep) {
  return _mm512_slli_epi16(_mm512_srai_epi16(_mm512_sub_epi8(m, keep), 8), 10);
}

// Chroma flags as 16-bit lane masks widened to one bit per pixel.
LUMACAP_AVX512 inline __mmask64 PerPixel(__mmask32 flags) { return _mm512_movepi8_mask(_mm512_movm_epi16(flags)); }

LUMACAP_AVX512 inline __mmask64 FlagBits(int flags, int bit, __mmask64 bits) { return flags & bit ? bits : 0; }

template <bool upperFlat>
LUMACAP_AVX512 void TnrPair(const SIMD_TNR_LIMITS* limits, const SIMD_TNR_PAIR* pair, int width, int rowAFlags,
                            int firstA, int firstB) {
  TnrTables512 t;
  for (int q = 0; q < 4; ++q) {
    t.strong[q] = _mm512_loadu_si512(limits->StrongBelow + 64 * q);
    t.weak[q] = _mm512_loadu_si512(limits->WeakBelow + 64 * q);
  }
  t.keep = _mm512_set1_epi8(32);
  t.strongW = _mm512_set1_epi8(static_cast<char>(limits->Strong));
  t.weakW = _mm512_set1_epi8(static_cast<char>(limits->Weak));
  t.strongU = _mm512_set1_epi16(static_cast<short>(limits->StrongU));
  t.strongV = _mm512_set1_epi16(static_cast<short>(limits->StrongV));
  t.weakU = _mm512_set1_epi16(static_cast<short>(limits->WeakU));
  t.weakV = _mm512_set1_epi16(static_cast<short>(limits->WeakV));
  const bool ownA = rowAFlags < 0;
  const __mmask64 all = ~0ULL;
  const __mmask64 strongA = FlagBits(ownA ? 0 : rowAFlags, 1, all);
  const __mmask64 weakA = FlagBits(ownA ? 0 : rowAFlags, 2, all);
  const SIMD_TNR_PAIR p = *pair;
  const bool out = p.OutA != nullptr;
  for (int j = 0; j < width; j += 64) {
    const int c = j / 2;
    const int left = width - j;
    const __mmask64 cols = left >= 64 ? all : (1ULL << left) - 1;
    const __mmask32 half = static_cast<__mmask32>(left >= 64 ? 0xFFFFFFFFU : (1U << (left / 2)) - 1);
    const __mmask64 column0 = j == 0 ? 1 : 0;  // decides on firstA and firstB, blends no chroma

    const __m512i u = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(half, p.U + c));
    const __m512i ur = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(half, p.RefU + c));
    const __m512i v = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(half, p.V + c));
    const __m512i vr = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(half, p.RefV + c));
    __m512i eu = _mm512_sub_epi16(u, ur);
    __m512i ev = _mm512_sub_epi16(v, vr);
    const __m512i du = _mm512_abs_epi16(eu);
    const __m512i dv = _mm512_abs_epi16(ev);
    const __mmask64 strongOk = PerPixel(
        _mm512_mask_cmplt_epu16_mask(_mm512_cmplt_epu16_mask(du, t.strongU), dv, t.strongV));
    const __mmask64 weakOk =
        PerPixel(_mm512_mask_cmplt_epu16_mask(_mm512_cmplt_epu16_mask(du, t.weakU), dv, t.weakV));

    const __mmask64 strongOkA = ((ownA ? strongOk : strongA) & ~column0) | FlagBits(firstA, 1, column0);
    const __mmask64 weakOkA = ((ownA ? weakOk : weakA) & ~column0) | FlagBits(firstA, 2, column0);
    const __mmask64 strongOkB = (strongOk & ~column0) | FlagBits(firstB, 1, column0);
    const __mmask64 weakOkB = (weakOk & ~column0) | FlagBits(firstB, 2, column0);
    __m512i mA = LumaRow64<upperFlat>(t, p.YA + j, p.RefA + j, out ? p.OutA + j : nullptr, cols, strongOkA, weakOkA);
    __m512i mB = LumaRow64<upperFlat>(t, p.YB + j, p.RefB + j, out ? p.OutB + j : nullptr, cols, strongOkB, weakOkB);
    if (j == 0) {
      mA = _mm512_mask_mov_epi8(mA, column0, t.keep);
      mB = _mm512_mask_mov_epi8(mB, column0, t.keep);
    }

    if (ownA) {
      const __m512i even = EvenWeights(mA, t.keep), odd = OddWeights(mA, t.keep);
      eu = BlendDiff(BlendDiff(eu, even), odd);
      ev = BlendDiff(BlendDiff(ev, even), odd);
    }
    const __m512i even = EvenWeights(mB, t.keep), odd = OddWeights(mB, t.keep);
    eu = BlendDiff(BlendDiff(eu, even), odd);
    ev = BlendDiff(BlendDiff(ev, even), odd);

    // U in the low half, V in the high half: the pack interleaves 8-byte runs of each. (The
    // zero-masking forms with full masks keep GCC from warning on their undefined fill.)
    const __m512i uv = _mm512_maskz_permutexvar_epi64(0xFF, _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7),
                                                      _mm512_packus_epi16(_mm512_add_epi16(ur, eu), _mm512_add_epi16(vr, ev)));
    const __m256i uOut = _mm512_maskz_extracti64x4_epi64(0xF, uv, 0);
    const __m256i vOut = _mm512_maskz_extracti64x4_epi64(0xF, uv, 1);
    _mm256_mask_storeu_epi8(p.U + c, half, uOut);
    _mm256_mask_storeu_epi8(p.V + c, half, vOut);
    if (out) {
      _mm256_mask_storeu_epi8(p.OutU + c, half, uOut);
      _mm256_mask_storeu_epi8(p.OutV + c, half, vOut);
    }
  }
}

}  // namespace

LUMACAP_AVX512 int Simd_TnrPairAvx512(const SIMD_TNR_LIMITS* limits, const SIMD_TNR_PAIR* pair, int width,
                                      int rowAFlags, int firstA, int firstB) {
  if (limits->UpperFlat) {
    TnrPair<true>(limits, pair, width, rowAFlags, firstA, firstB);
  } else {
    TnrPair<false>(limits, pair, width, rowAFlags, firstA, firstB);
  }
  return width;
}

#else  // not x86

bool Simd_HasAvx512(void) { return false; }
int Simd_TnrPairAvx512(const SIMD_TNR_LIMITS*, const SIMD_TNR_PAIR*, int, int, int, int) { return 0; }

#endif
