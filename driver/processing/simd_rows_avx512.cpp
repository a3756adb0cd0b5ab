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

// --- I420 -> YUY2 pack -------------------------------------------------------------------------
//
// 32 pairs at a time: 64 luma samples of a row and the 32 U and 32 V samples of its chroma
// row, held as one vector U0..U31 V0..V31. Two byte permutes of the two vectors give pairs
// 0..15 and 16..31 as Y0 U0 Y1 V0 ... A row's last group loads and stores under masks of
// its remaining pairs. Row by row: packing a row pair from one chroma load measured slower.

namespace {

// Byte 4k + (0, 1, 2, 3) of output half h takes luma 2m, chroma U m, luma 2m + 1, chroma V m
// for pair m = 16h + k; indices from 64 select the chroma vector.
alignas(64) const UCHAR kPackFirst[64] = {
    0,  64, 1,  96,  2,  65, 3,  97,  4,  66, 5,  98,  6,  67, 7,  99,  8,  68, 9,  100, 10, 69,
    11, 101, 12, 70, 13, 102, 14, 71, 15, 103, 16, 72, 17, 104, 18, 73, 19, 105, 20, 74, 21, 106,
    22, 75, 23, 107, 24, 76, 25, 108, 26, 77, 27, 109, 28, 78, 29, 110, 30, 79, 31, 111};
alignas(64) const UCHAR kPackSecond[64] = {
    32, 80, 33, 112, 34, 81, 35, 113, 36, 82, 37, 114, 38, 83, 39, 115, 40, 84, 41, 116, 42, 85,
    43, 117, 44, 86, 45, 118, 46, 87, 47, 119, 48, 88, 49, 120, 50, 89, 51, 121, 52, 90, 53, 122,
    54, 91, 55, 123, 56, 92, 57, 124, 58, 93, 59, 125, 60, 94, 61, 126, 62, 95, 63, 127};

struct PackIndex {
  __m512i first, second;
};

// The masks of a group of n pairs (1..32): luma bytes, chroma bytes, and the two output halves.
struct PackMasks {
  __mmask64 luma;
  __mmask32 chroma;
  __mmask64 first, second;
};

LUMACAP_AVX512 inline PackMasks PackMasksOf(int n) {
  const auto bits = [](int count) { return count >= 64 ? ~0ULL : (1ULL << count) - 1; };
  PackMasks m;
  m.luma = bits(2 * n);
  m.chroma = static_cast<__mmask32>(bits(n));
  m.first = bits(4 * n);
  m.second = bits(4 * n - 64 > 0 ? 4 * n - 64 : 0);
  return m;
}

// U in the low half, V in the high one. (The zero-masking insert with a full mask keeps GCC
// from warning on the plain form's undefined fill.)
LUMACAP_AVX512 inline __m512i ChromaHalves(__m256i u, __m256i v) {
  return _mm512_maskz_inserti64x4(0xFF, _mm512_castsi256_si512(u), v, 1);
}

LUMACAP_AVX512 inline __m512i PackChroma32(const UCHAR* u, const UCHAR* v) {
  return ChromaHalves(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u)),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v)));
}

LUMACAP_AVX512 inline void PackLuma32(const PackIndex& x, const UCHAR* y, __m512i uv, UCHAR* out) {
  const __m512i y64 = _mm512_loadu_si512(y);
  _mm512_storeu_si512(out, _mm512_permutex2var_epi8(y64, x.first, uv));
  _mm512_storeu_si512(out + 64, _mm512_permutex2var_epi8(y64, x.second, uv));
}

LUMACAP_AVX512 inline __m512i PackChromaMasked(const UCHAR* u, const UCHAR* v, __mmask32 m) {
  return ChromaHalves(_mm256_maskz_loadu_epi8(m, u), _mm256_maskz_loadu_epi8(m, v));
}

LUMACAP_AVX512 inline void PackLumaMasked(const PackIndex& x, const PackMasks& m, const UCHAR* y, __m512i uv,
                                          UCHAR* out) {
  const __m512i y64 = _mm512_maskz_loadu_epi8(m.luma, y);
  _mm512_mask_storeu_epi8(out, m.first, _mm512_permutex2var_epi8(y64, x.first, uv));
  _mm512_mask_storeu_epi8(out + 64, m.second, _mm512_permutex2var_epi8(y64, x.second, uv));
}

// One row; tail holds the masks of its last pairs % 32 pairs.
LUMACAP_AVX512 inline void PackRow32(const PackIndex& x, const PackMasks& tail, const UCHAR* y, const UCHAR* u,
                                     const UCHAR* v, int pairs, UCHAR* out) {
  int k = 0;
  for (; k + 32 <= pairs; k += 32) PackLuma32(x, y + 2 * k, PackChroma32(u + k, v + k), out + 4 * k);
  if (k < pairs) PackLumaMasked(x, tail, y + 2 * k, PackChromaMasked(u + k, v + k, tail.chroma), out + 4 * k);
}

}  // namespace

LUMACAP_AVX512 int Simd_PackYuy2FrameAvx512(const SIMD_PACK_FRAME* frame) {
  const SIMD_PACK_FRAME f = *frame;
  const PackIndex x{_mm512_load_si512(kPackFirst), _mm512_load_si512(kPackSecond)};
  const PackMasks tail = PackMasksOf(f.Pairs % 32);
  for (int i = 0; i < f.Rows; ++i) {
    const size_t c = static_cast<size_t>(i / 2) * f.ChromaStride;
    PackRow32(x, tail, f.Y + static_cast<size_t>(i) * f.LumaStride, f.U + c, f.V + c, f.Pairs,
              f.Out + static_cast<ptrdiff_t>(i) * f.OutStride);
  }
  return f.Rows;
}

// --- Noise reduction --------------------------------------------------------------------------
//
// 64 columns of a row pair at a time: 64 luma samples of each row and the 32 chroma samples
// of U and V under them.
//
// Luma: the strong and weak limits are looked up at max(Y, R) in the frame's 256-entry tables
// (byte permutes), the tests and the weight choice are mask registers. A blend with weight m
// is R + ((m e + 16) >> 5) for e = Y - R (the 32 x R of the blend divides out); a sample
// blends only when |e| is below its limit, at most 64, so the step (m e + 16) >> 5 is looked
// up at e & 127 in the frame's table for each weight, and a sample left alone keeps R + e = Y.
//
// Chroma is blended as its difference from the reference, e = x - ref, in 16-bit lanes: the
// blend makes it (m e + 16) >> 5, which is e + (((m - 32) e + 16) >> 5), and the shifted
// product is one rounding high multiply by (m - 32) x 1024. A weight of 32 (left alone) adds
// nothing. Each sample takes its blends in the order A even, A odd, B even, B odd.
//
// The groups between the first and a partial last one load and store whole vectors and
// skip the column-0 rule; the row pair's fixed choices (whether row A decides on its own
// chroma, whether results are also stored elsewhere, the form of the limit tables) are
// template arguments, so the loop holds no tests of them. The chroma blends of a group run
// in the next group's pass, beside its independent luma work.

namespace {

struct TnrTables512 {
  __m512i strong[4];     // StrongBelow in 64-byte quarters
  __m512i weak[4];
  __m512i strongStep[2];  // StrongStep and WeakStep in 64-byte halves
  __m512i weakStep[2];
  __m512i strongD, weakD;  // 4 x (weight - 32) in each byte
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
  for (int h = 0; h < 2; ++h) {
    t.strongStep[h] = _mm512_loadu_si512(limits->StrongStep + 64 * h);
    t.weakStep[h] = _mm512_loadu_si512(limits->WeakStep + 64 * h);
  }
  t.strongD = _mm512_set1_epi8(static_cast<char>(4 * (limits->Strong - 32)));
  t.weakD = _mm512_set1_epi8(static_cast<char>(4 * (limits->Weak - 32)));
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

// The blend decisions of 64 luma samples.
struct LumaChoice {
  __mmask64 strong, weak;  // strong wins where both are set
};

// Decides and blends the luma samples of y, writing the result to y and (kOut) to out.
template <bool kUpperFlat, bool kEdge, bool kOut>
LUMACAP_AVX512 inline LumaChoice LumaRow64(const TnrTables512& t, UCHAR* y, const UCHAR* r, UCHAR* out,
                                           __mmask64 cols, __mmask64 strongOk, __mmask64 weakOk) {
  const __m512i cur = Load64<kEdge>(y, cols);
  const __m512i ref = Load64<kEdge>(r, cols);
  const __m512i bright = _mm512_max_epu8(cur, ref);
  const __m512i dy = _mm512_sub_epi8(bright, _mm512_min_epu8(cur, ref));
  const __m512i e = _mm512_sub_epi8(cur, ref);  // Y - R modulo 256: its low 7 bits index the steps
  __m512i strongLimit, weakLimit;
  Limits<kUpperFlat>(t, bright, &strongLimit, &weakLimit);
  LumaChoice choice;
  choice.strong = _mm512_mask_cmplt_epu8_mask(strongOk, dy, strongLimit);
  choice.weak = _mm512_mask_cmplt_epu8_mask(weakOk, dy, weakLimit);
  // The step of the chosen weight; e itself where the sample is left alone.
  __m512i step = _mm512_mask2_permutex2var_epi8(t.weakStep[0], e, choice.weak, t.weakStep[1]);
  step = _mm512_mask_mov_epi8(step, choice.strong, _mm512_permutex2var_epi8(t.strongStep[0], e, t.strongStep[1]));
  const __m512i result = _mm512_add_epi8(ref, step);
  Store64<kEdge>(y, cols, result);
  if (kOut) Store64<kEdge>(out, cols, result);
  return choice;
}

// One blend of 32 chroma differences by (m - 32) x 1024 in each 16-bit lane.
LUMACAP_AVX512 inline __m512i BlendDiff(__m512i e, __m512i w) { return _mm512_add_epi16(e, _mm512_mulhrs_epi16(e, w)); }

// The blends of a row's even and odd pixels, from 4 (m - 32) of each pixel: shifted into the
// high byte of its lane, each is (m - 32) x 1024.
LUMACAP_AVX512 inline __m512i BlendByRow(__m512i e, __m512i d) {
  const __m512i even = _mm512_slli_epi16(d, 8);
  const __m512i odd = _mm512_and_si512(d, _mm512_set1_epi16(static_cast<short>(0xFF00)));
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
  // |e| (0..255) repeated in both bytes of its lane: one byte per pixel.
  const __m512i au = _mm512_abs_epi16(g.eu), av = _mm512_abs_epi16(g.ev);
  const __m512i du = _mm512_or_si512(au, _mm512_slli_epi16(au, 8));
  const __m512i dv = _mm512_or_si512(av, _mm512_slli_epi16(av, 8));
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

// 4 (m - 32) of each pixel that blends its chroma; 0 elsewhere.
LUMACAP_AVX512 inline __m512i ChromaWeights(const TnrTables512& t, LumaChoice choice, __mmask64 blends) {
  const __m512i weak = _mm512_maskz_mov_epi8(choice.weak & blends, t.weakD);
  return _mm512_mask_mov_epi8(weak, choice.strong & blends, t.strongD);
}

// A group's chroma and its pixels' weights, waiting for the blends.
struct PendingChroma {
  ChromaGroup g;
  __m512i dA, dB;
  int c;
  __mmask32 half;
};

// The n columns from j (64 but at the edges; n even): the decisions and the luma.
template <bool kUpperFlat, bool kOwnA, bool kOut, bool kEdge>
LUMACAP_AVX512 inline PendingChroma LumaGroup(const TnrTables512& t, const SIMD_TNR_PAIR& p, const PairFlags& f, int j,
                                              int n) {
  PendingChroma r;
  r.c = j / 2;
  const __mmask64 cols = n >= 64 ? ~0ULL : (1ULL << n) - 1;
  r.half = static_cast<__mmask32>(n >= 64 ? ~0U : (1U << (n / 2)) - 1);
  r.g = LoadChromaGroup<kEdge>(t, p, r.c, r.half);
  __mmask64 strongOkA = kOwnA ? r.g.strongOk : f.strongA, weakOkA = kOwnA ? r.g.weakOk : f.weakA;
  __mmask64 strongOkB = r.g.strongOk, weakOkB = r.g.weakOk;
  const __mmask64 blends = kEdge ? ~f.column0 : ~0ULL;
  if (kEdge) {
    strongOkA = (strongOkA & blends) | f.strongA0;
    weakOkA = (weakOkA & blends) | f.weakA0;
    strongOkB = (strongOkB & blends) | f.strongB0;
    weakOkB = (weakOkB & blends) | f.weakB0;
  }
  const LumaChoice a = LumaRow64<kUpperFlat, kEdge, kOut>(t, p.YA + j, p.RefA + j, kOut ? p.OutA + j : nullptr, cols,
                                                          strongOkA, weakOkA);
  const LumaChoice b = LumaRow64<kUpperFlat, kEdge, kOut>(t, p.YB + j, p.RefB + j, kOut ? p.OutB + j : nullptr, cols,
                                                          strongOkB, weakOkB);
  r.dA = ChromaWeights(t, a, blends);
  r.dB = ChromaWeights(t, b, blends);
  return r;
}

// The chroma blends of a group (row A's only when it decides on its own chroma), stored.
template <bool kOwnA, bool kOut, bool kEdge>
LUMACAP_AVX512 inline void ChromaGroupBlend(const SIMD_TNR_PAIR& p, PendingChroma r) {
  ChromaGroup& g = r.g;
  if (kOwnA) {
    g.eu = BlendByRow(g.eu, r.dA);
    g.ev = BlendByRow(g.ev, r.dA);
  }
  g.eu = BlendByRow(g.eu, r.dB);
  g.ev = BlendByRow(g.ev, r.dB);
  // Every blend stays between the value and its reference, so the narrowing keeps all. (The
  // zero-masking form with a full mask keeps GCC from warning on the plain form's undefined fill.)
  const __m256i u = _mm512_maskz_cvtepi16_epi8(~0U, _mm512_add_epi16(g.ur, g.eu));
  const __m256i v = _mm512_maskz_cvtepi16_epi8(~0U, _mm512_add_epi16(g.vr, g.ev));
  StoreChroma<kEdge>(p.U + r.c, r.half, u);
  StoreChroma<kEdge>(p.V + r.c, r.half, v);
  if (kOut) {
    StoreChroma<kEdge>(p.OutU + r.c, r.half, u);
    StoreChroma<kEdge>(p.OutV + r.c, r.half, v);
  }
}

// One row pair.
template <bool kUpperFlat, bool kOwnA, bool kOut>
LUMACAP_AVX512 void TnrPair(const TnrTables512& t, const SIMD_TNR_PAIR& p, int width, const SIMD_TNR_RULE& rule) {
  PairFlags f;
  f.strongA = FlagBits(rule.RowAFlags, 1, ~0ULL);
  f.weakA = FlagBits(rule.RowAFlags, 2, ~0ULL);
  f.column0 = 1;
  f.strongA0 = FlagBits(rule.FirstA, 1, 1);
  f.weakA0 = FlagBits(rule.FirstA, 2, 1);
  f.strongB0 = FlagBits(rule.FirstB, 1, 1);
  f.weakB0 = FlagBits(rule.FirstB, 2, 1);
  PendingChroma pending = LumaGroup<kUpperFlat, kOwnA, kOut, true>(t, p, f, 0, width < 64 ? width : 64);
  int j = 64;
  for (; j + 64 <= width; j += 64) {
    const PendingChroma next = LumaGroup<kUpperFlat, kOwnA, kOut, false>(t, p, f, j, 64);
    ChromaGroupBlend<kOwnA, kOut, false>(p, pending);  // a group before another is whole
    pending = next;
  }
  if (j < width) {
    f.column0 = f.strongA0 = f.weakA0 = f.strongB0 = f.weakB0 = 0;
    const PendingChroma next = LumaGroup<kUpperFlat, kOwnA, kOut, true>(t, p, f, j, width - j);
    ChromaGroupBlend<kOwnA, kOut, false>(p, pending);
    pending = next;
  }
  ChromaGroupBlend<kOwnA, kOut, true>(p, pending);
}

// The next row pair: two luma rows and one chroma row further on.
LUMACAP_AVX512 inline void NextPair(SIMD_TNR_PAIR* p, int width, bool out) {
  const size_t luma = 2 * static_cast<size_t>(width), chroma = static_cast<size_t>(width) / 2;
  p->YA += luma;
  p->YB += luma;
  p->RefA += luma;
  p->RefB += luma;
  p->U += chroma;
  p->V += chroma;
  p->RefU += chroma;
  p->RefV += chroma;
  if (out) {
    p->OutA += luma;
    p->OutB += luma;
    p->OutU += chroma;
    p->OutV += chroma;
  }
}

// Flags of chroma sample c of a pair from its values before the pass (bit 0 when both
// differences pass the strong counts, bit 1 the weak ones).
LUMACAP_AVX512 inline int SampleFlags(const SIMD_TNR_LIMITS* limits, const SIMD_TNR_PAIR& p, size_t c) {
  const int du = p.U[c] > p.RefU[c] ? p.U[c] - p.RefU[c] : p.RefU[c] - p.U[c];
  const int dv = p.V[c] > p.RefV[c] ? p.V[c] - p.RefV[c] : p.RefV[c] - p.V[c];
  const int strong = (du < limits->StrongU) & (dv < limits->StrongV);
  const int weak = (du < limits->WeakU) & (dv < limits->WeakV);
  return strong | weak << 1;
}

// Every row pair of the frame, each with the rule the plain rows follow: row 0 decides on
// chroma sample 0 and blends no chroma; column 0 decides on the last chroma sample of the
// row before it (of the pair before for row A, of its own pair for row B).
template <bool kUpperFlat, bool kOut>
LUMACAP_AVX512 void TnrFrame(const SIMD_TNR_LIMITS* limits, const SIMD_TNR_PAIR* first, int width, int pairs) {
  const TnrTables512 t = TablesOf(limits);
  const size_t last = static_cast<size_t>(width) / 2 - 1;
  SIMD_TNR_PAIR p = *first;
  int lastOfPrevious = 0;
  int lastOfThis = SampleFlags(limits, p, last);
  for (int k = 0; k < pairs; ++k) {
    // The next pair's last sample, which this pair leaves alone, read while this one works.
    SIMD_TNR_PAIR next = p;
    NextPair(&next, width, kOut);
    const int lastOfNext = k + 1 < pairs ? SampleFlags(limits, next, last) : 0;
    if (k == 0) {
      const int flags = SampleFlags(limits, p, 0);
      TnrPair<kUpperFlat, false, kOut>(t, p, width, SIMD_TNR_RULE{flags, flags, flags});
    } else {
      TnrPair<kUpperFlat, true, kOut>(t, p, width, SIMD_TNR_RULE{-1, lastOfPrevious, lastOfThis});
    }
    lastOfPrevious = lastOfThis;
    lastOfThis = lastOfNext;
    p = next;
  }
}

template <bool kUpperFlat>
LUMACAP_AVX512 void TnrFrameOf(const SIMD_TNR_LIMITS* limits, const SIMD_TNR_PAIR* first, int width, int pairs) {
  if (first->OutA) {
    TnrFrame<kUpperFlat, true>(limits, first, width, pairs);
  } else {
    TnrFrame<kUpperFlat, false>(limits, first, width, pairs);
  }
}

}  // namespace

LUMACAP_AVX512 int Simd_TnrFrameAvx512(const SIMD_TNR_LIMITS* limits, const SIMD_TNR_PAIR* first, int width,
                                       int pairs) {
  if (limits->UpperFlat) {
    TnrFrameOf<true>(limits, first, width, pairs);
  } else {
    TnrFrameOf<false>(limits, first, width, pairs);
  }
  return width;
}

#else  // not x86

bool Simd_HasAvx512(void) { return false; }
int Simd_PackYuy2FrameAvx512(const SIMD_PACK_FRAME*) { return 0; }
int Simd_TnrFrameAvx512(const SIMD_TNR_LIMITS*, const SIMD_TNR_PAIR*, int, int) { return 0; }

#endif
