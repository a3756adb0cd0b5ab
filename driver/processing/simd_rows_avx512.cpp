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
//
// The groups between the first and a partial last one load and store whole vectors and
// skip the column-0 rule; the row pair's fixed choices (whether row A decides on its own
// chroma, whether results are also stored elsewhere, the form of the limit tables) are
// template arguments, so the loop holds no tests of them.

namespace {

struct TnrTables512 {
  __m512i strong[4];  // StrongBelow in 64-byte quarters
  __m512i weak[4];
  __m512i keep;       // 32 in each byte
  __m512i strongW;    // the weights in each byte
  __m512i weakW;
  __m512i strongU, strongV, weakU, weakV;  // chroma counts less one in each byte, clamped to 0..255
  __mmask64 strongOn, weakOn;              // all ones unless a count of U or V is 0 (nothing passes)
};

LUMACAP_AVX512 inline __m512i CountLimit(int n) { return _mm512_set1_epi8(static_cast<char>(n > 0 ? n - 1 : 0)); }

LUMACAP_AVX512 inline TnrTables512 TablesOf(const SIMD_TNR_LIMITS* limits) {
  TnrTables512 t;
  for (int q = 0; q < 4; ++q) {
    t.strong[q] = _mm512_loadu_si512(limits->StrongBelow + 64 * q);
    t.weak[q] = _mm512_loadu_si512(limits->WeakBelow + 64 * q);
  }
  t.keep = _mm512_set1_epi8(32);
  t.strongW = _mm512_set1_epi8(static_cast<char>(limits->Strong));
  t.weakW = _mm512_set1_epi8(static_cast<char>(limits->Weak));
  t.strongU = CountLimit(limits->StrongU);
  t.strongV = CountLimit(limits->StrongV);
  t.weakU = CountLimit(limits->WeakU);
  t.weakV = CountLimit(limits->WeakV);
  t.strongOn = limits->StrongU > 0 && limits->StrongV > 0 ? ~0ULL : 0;
  t.weakOn = limits->WeakU > 0 && limits->WeakV > 0 ? ~0ULL : 0;
  return t;
}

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

// Whole vectors in the middle groups, the columns of cols (zero elsewhere) at the edges.
template <bool kEdge>
LUMACAP_AVX512 inline __m512i Load64(const UCHAR* p, __mmask64 cols) {
  return kEdge ? _mm512_maskz_loadu_epi8(cols, p) : _mm512_loadu_si512(p);
}
template <bool kEdge>
LUMACAP_AVX512 inline void Store64(UCHAR* p, __mmask64 cols, __m512i x) {
  if (kEdge) {
    _mm512_mask_storeu_epi8(p, cols, x);
  } else {
    _mm512_storeu_si512(p, x);
  }
}
// 32 chroma samples widened to 16-bit lanes.
template <bool kEdge>
LUMACAP_AVX512 inline __m512i LoadChroma(const UCHAR* p, __mmask32 half) {
  return _mm512_cvtepu8_epi16(kEdge ? _mm256_maskz_loadu_epi8(half, p)
                                    : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
template <bool kEdge>
LUMACAP_AVX512 inline void StoreChroma(UCHAR* p, __mmask32 half, __m256i x) {
  if (kEdge) {
    _mm256_mask_storeu_epi8(p, half, x);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x);
  }
}

// Decides and blends the luma samples of y, writing the result to y and (kOut) to out;
// returns their weights.
template <bool kUpperFlat, bool kEdge, bool kOut>
LUMACAP_AVX512 inline __m512i LumaRow64(const TnrTables512& t, UCHAR* y, const UCHAR* r, UCHAR* out, __mmask64 cols,
                                        __mmask64 strongOk, __mmask64 weakOk) {
  const __m512i cur = Load64<kEdge>(y, cols);
  const __m512i ref = Load64<kEdge>(r, cols);
  const __m512i bright = _mm512_max_epu8(cur, ref);
  const __m512i dy = _mm512_sub_epi8(bright, _mm512_min_epu8(cur, ref));
  __m512i strongLimit, weakLimit;
  Limits<kUpperFlat>(t, bright, &strongLimit, &weakLimit);
  const __mmask64 strong = _mm512_mask_cmplt_epu8_mask(strongOk, dy, strongLimit);
  const __mmask64 weak = _mm512_mask_cmplt_epu8_mask(weakOk, dy, weakLimit);
  const __m512i m = _mm512_mask_blend_epi8(strong, _mm512_mask_blend_epi8(weak, t.keep, t.weakW), t.strongW);
  const __m512i mr = _mm512_sub_epi8(t.keep, m);
  // (x + 16) >> 5 as a rounding high multiply by 1024.
  const __m512i shift5 = _mm512_set1_epi16(1024);
  const __m512i lo =
      _mm512_mulhrs_epi16(_mm512_maddubs_epi16(_mm512_unpacklo_epi8(cur, ref), _mm512_unpacklo_epi8(m, mr)), shift5);
  const __m512i hi =
      _mm512_mulhrs_epi16(_mm512_maddubs_epi16(_mm512_unpackhi_epi8(cur, ref), _mm512_unpackhi_epi8(m, mr)), shift5);
  const __m512i result = _mm512_packus_epi16(lo, hi);
  Store64<kEdge>(y, cols, result);
  if (kOut) Store64<kEdge>(out, cols, result);
  return m;
}

// One blend of 32 chroma differences by (m - 32) x 1024 in each 16-bit lane.
LUMACAP_AVX512 inline __m512i BlendDiff(__m512i e, __m512i w) { return _mm512_add_epi16(e, _mm512_mulhrs_epi16(e, w)); }

// The blends of a row's even and odd pixels, from its pixel weights less 32 (d).
LUMACAP_AVX512 inline __m512i BlendByRow(__m512i e, __m512i d) {
  const __m512i even = _mm512_slli_epi16(d, 10);
  const __m512i odd = _mm512_slli_epi16(_mm512_srai_epi16(d, 8), 10);
  return BlendDiff(BlendDiff(e, even), odd);
}

// The chroma under 64 columns: values, differences from the reference and the pixels'
// flags (a chroma sample's bit doubled for its two columns).
struct ChromaGroup {
  __m512i ur, vr;  // reference, 16-bit lanes
  __m512i eu, ev;  // current less reference
  __mmask64 strongOk, weakOk;
};

template <bool kEdge>
LUMACAP_AVX512 inline ChromaGroup LoadChromaGroup(const TnrTables512& t, const SIMD_TNR_PAIR& p, int c, __mmask32 half) {
  ChromaGroup g;
  g.ur = LoadChroma<kEdge>(p.RefU + c, half);
  g.vr = LoadChroma<kEdge>(p.RefV + c, half);
  g.eu = _mm512_sub_epi16(LoadChroma<kEdge>(p.U + c, half), g.ur);
  g.ev = _mm512_sub_epi16(LoadChroma<kEdge>(p.V + c, half), g.vr);
  // |e| (0..255) times 0x0101 repeats it in both bytes of its lane: one byte per pixel.
  const __m512i twice = _mm512_set1_epi16(0x0101);
  const __m512i du = _mm512_mullo_epi16(_mm512_abs_epi16(g.eu), twice);
  const __m512i dv = _mm512_mullo_epi16(_mm512_abs_epi16(g.ev), twice);
  g.strongOk = _mm512_mask_cmple_epu8_mask(_mm512_mask_cmple_epu8_mask(t.strongOn, du, t.strongU), dv, t.strongV);
  g.weakOk = _mm512_mask_cmple_epu8_mask(_mm512_mask_cmple_epu8_mask(t.weakOn, du, t.weakU), dv, t.weakV);
  return g;
}

// The row pair's choices outside its own chroma: row A's flags when it does not decide on
// its chroma, and in the first group the flags of column 0, which blends no chroma.
struct PairFlags {
  __mmask64 strongA, weakA;
  __mmask64 column0;
  __mmask64 strongA0, weakA0, strongB0, weakB0;
};

LUMACAP_AVX512 inline __mmask64 FlagBits(int flags, int bit, __mmask64 bits) { return flags & bit ? bits : 0; }

// The n columns from j (64 but at the edges), n even.
template <bool kUpperFlat, bool kOwnA, bool kOut, bool kEdge>
LUMACAP_AVX512 inline void Group(const TnrTables512& t, const SIMD_TNR_PAIR& p, const PairFlags& f, int j, int n) {
  const int c = j / 2;
  const __mmask64 cols = n >= 64 ? ~0ULL : (1ULL << n) - 1;
  const __mmask32 half = static_cast<__mmask32>(n >= 64 ? ~0U : (1U << (n / 2)) - 1);
  ChromaGroup g = LoadChromaGroup<kEdge>(t, p, c, half);
  __mmask64 strongOkA = kOwnA ? g.strongOk : f.strongA, weakOkA = kOwnA ? g.weakOk : f.weakA;
  __mmask64 strongOkB = g.strongOk, weakOkB = g.weakOk;
  if (kEdge) {
    strongOkA = (strongOkA & ~f.column0) | f.strongA0;
    weakOkA = (weakOkA & ~f.column0) | f.weakA0;
    strongOkB = (strongOkB & ~f.column0) | f.strongB0;
    weakOkB = (weakOkB & ~f.column0) | f.weakB0;
  }
  const __m512i mA = LumaRow64<kUpperFlat, kEdge, kOut>(t, p.YA + j, p.RefA + j, kOut ? p.OutA + j : nullptr, cols,
                                                        strongOkA, weakOkA);
  const __m512i mB = LumaRow64<kUpperFlat, kEdge, kOut>(t, p.YB + j, p.RefB + j, kOut ? p.OutB + j : nullptr, cols,
                                                        strongOkB, weakOkB);
  // Weights less 32; column 0 blends no chroma.
  __m512i dA = _mm512_sub_epi8(mA, t.keep), dB = _mm512_sub_epi8(mB, t.keep);
  if (kEdge) {
    dA = _mm512_maskz_mov_epi8(~f.column0, dA);
    dB = _mm512_maskz_mov_epi8(~f.column0, dB);
  }
  if (kOwnA) {
    g.eu = BlendByRow(g.eu, dA);
    g.ev = BlendByRow(g.ev, dA);
  }
  g.eu = BlendByRow(g.eu, dB);
  g.ev = BlendByRow(g.ev, dB);
  // Every blend stays between the value and its reference, so the narrowing keeps all. (The
  // zero-masking form with a full mask keeps GCC from warning on the plain form's undefined fill.)
  const __m256i u = _mm512_maskz_cvtepi16_epi8(~0U, _mm512_add_epi16(g.ur, g.eu));
  const __m256i v = _mm512_maskz_cvtepi16_epi8(~0U, _mm512_add_epi16(g.vr, g.ev));
  StoreChroma<kEdge>(p.U + c, half, u);
  StoreChroma<kEdge>(p.V + c, half, v);
  if (kOut) {
    StoreChroma<kEdge>(p.OutU + c, half, u);
    StoreChroma<kEdge>(p.OutV + c, half, v);
  }
}

template <bool kUpperFlat, bool kOwnA, bool kOut>
LUMACAP_AVX512 void TnrPair(const SIMD_TNR_LIMITS* limits, const SIMD_TNR_PAIR* pair, int width, int rowAFlags,
                            int firstA, int firstB) {
  const TnrTables512 t = TablesOf(limits);
  const SIMD_TNR_PAIR p = *pair;
  PairFlags f;
  f.strongA = FlagBits(rowAFlags, 1, ~0ULL);
  f.weakA = FlagBits(rowAFlags, 2, ~0ULL);
  f.column0 = 1;
  f.strongA0 = FlagBits(firstA, 1, 1);
  f.weakA0 = FlagBits(firstA, 2, 1);
  f.strongB0 = FlagBits(firstB, 1, 1);
  f.weakB0 = FlagBits(firstB, 2, 1);
  Group<kUpperFlat, kOwnA, kOut, true>(t, p, f, 0, width < 64 ? width : 64);
  int j = 64;
  for (; j + 64 <= width; j += 64) Group<kUpperFlat, kOwnA, kOut, false>(t, p, f, j, 64);
  if (j < width) {
    f.column0 = f.strongA0 = f.weakA0 = f.strongB0 = f.weakB0 = 0;
    Group<kUpperFlat, kOwnA, kOut, true>(t, p, f, j, width - j);
  }
}

template <bool kUpperFlat>
LUMACAP_AVX512 void TnrPairOf(const SIMD_TNR_LIMITS* limits, const SIMD_TNR_PAIR* pair, int width, int rowAFlags,
                              int firstA, int firstB) {
  const bool ownA = rowAFlags < 0, out = pair->OutA != nullptr;
  if (ownA && out) TnrPair<kUpperFlat, true, true>(limits, pair, width, rowAFlags, firstA, firstB);
  if (ownA && !out) TnrPair<kUpperFlat, true, false>(limits, pair, width, rowAFlags, firstA, firstB);
  if (!ownA && out) TnrPair<kUpperFlat, false, true>(limits, pair, width, rowAFlags, firstA, firstB);
  if (!ownA && !out) TnrPair<kUpperFlat, false, false>(limits, pair, width, rowAFlags, firstA, firstB);
}

}  // namespace

LUMACAP_AVX512 int Simd_TnrPairAvx512(const SIMD_TNR_LIMITS* limits, const SIMD_TNR_PAIR* pair, int width,
                                      int rowAFlags, int firstA, int firstB) {
  if (limits->UpperFlat) {
    TnrPairOf<true>(limits, pair, width, rowAFlags, firstA, firstB);
  } else {
    TnrPairOf<false>(limits, pair, width, rowAFlags, firstA, firstB);
  }
  return width;
}

#else  // not x86

bool Simd_HasAvx512(void) { return false; }
int Simd_TnrPairAvx512(const SIMD_TNR_LIMITS*, const SIMD_TNR_PAIR*, int, int, int, int) { return 0; }

#endif
