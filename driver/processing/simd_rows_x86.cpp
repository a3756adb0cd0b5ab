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

// --- YUY2 -> planes -------------------------------------------------------------------------------

// Eight pixel pairs (32 bytes, Y0 U0 Y1 V0 ...) at a time: within each 16-byte lane the lane's
// eight luma bytes, four U and four V are gathered, then the lanes' pieces are put together.
LUMACAP_AVX2 int Simd_UnpackYuy2RowAvx2(const UCHAR* in, int pairs, UCHAR* y, UCHAR* u, UCHAR* v) {
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 5, 9, 13, 3, 7, 11, 15,  //
                                         0, 2, 4, 6, 8, 10, 12, 14, 1, 5, 9, 13, 3, 7, 11, 15);
  const __m256i join = _mm256_setr_epi32(0, 1, 4, 5, 2, 6, 3, 7);  // luma, luma, U, V
  int k = 0;
  for (; k + 8 <= pairs; k += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * k));
    const __m256i parts = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(x, split), join);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 2 * k), _mm256_castsi256_si128(parts));
    if (u == nullptr) continue;
    const __m128i chroma = _mm256_extracti128_si256(parts, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + k), chroma);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + k), _mm_unpackhi_epi64(chroma, chroma));
  }
  return k;
}

// --- I420 -> YUY2 pack -------------------------------------------------------------------------
//
// 16 pairs at a time: the chroma samples interleaved as U0 V0 U1 V1 ... (pairs 0..7 in the
// low lane, 8..15 in the high one), the row's 32 luma samples interleaved with them by lane,
// and the two lanes' halves put back in order. Row by row: packing a row pair from one
// chroma load measured slower, the second row's streams competing with the first's.

namespace {

LUMACAP_AVX2 inline void PackGroup16(const UCHAR* y, const UCHAR* u, const UCHAR* v, UCHAR* out) {
  const __m128i u16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
  const __m128i v16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
  const __m256i uv = _mm256_setr_m128i(_mm_unpacklo_epi8(u16, v16), _mm_unpackhi_epi8(u16, v16));
  const __m256i y32 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
  const __m256i lo = _mm256_unpacklo_epi8(y32, uv);  // pairs 0..3 | 8..11
  const __m256i hi = _mm256_unpackhi_epi8(y32, uv);  // pairs 4..7 | 12..15
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
}

// One row of at least 16 pairs; the last group overlaps the one before it when pairs is not
// a multiple of 16 and writes its pairs again with the same bytes.
LUMACAP_AVX2 inline void PackRow16(const UCHAR* y, const UCHAR* u, const UCHAR* v, int pairs, UCHAR* out) {
  int k = 0;
  for (; k + 16 <= pairs; k += 16) PackGroup16(y + 2 * k, u + k, v + k, out + 4 * k);
  if (k < pairs) {
    k = pairs - 16;
    PackGroup16(y + 2 * k, u + k, v + k, out + 4 * k);
  }
}

}  // namespace

LUMACAP_AVX2 int Simd_PackYuy2FrameAvx2(const SIMD_PACK_FRAME* frame) {
  const SIMD_PACK_FRAME f = *frame;
  if (f.Pairs < 16) return 0;
  for (int i = 0; i < f.Rows; ++i) {
    const size_t c = static_cast<size_t>(i / 2) * f.ChromaStride;
    PackRow16(f.Y + static_cast<size_t>(i) * f.LumaStride, f.U + c, f.V + c, f.Pairs,
              f.Out + static_cast<ptrdiff_t>(i) * f.OutStride);
  }
  return f.Rows;
}

// --- Noise reduction --------------------------------------------------------------------------
//
// Per luma sample: d = curve[max(Y, R)], taken from the knots (d = (K[k] (32 - f) + K[k + 1] f
// + 16) >> 5, k and f the top 3 and low 5 bits); 4 dY < d and 16 dY < 3 d are tested as dY
// below ceil(d / 4) and ceil(3 d / 16). The weight is the strong or weak one, or 32 when the
// sample is left alone (a blend with weight 32 returns the current value). Blends are
// (m x cur + (32 - m) x ref + 16) >> 5 with byte multiply-adds for luma and 16-bit lanes for
// chroma, each chroma sample blended by its pixels in the order A even, A odd, B even, B odd.

namespace {

struct TnrConsts {
  __m256i knotLo;  // K[0..7] in each 128-bit lane
  __m256i knotHi;  // K[1..8]
  __m256i strong;
  __m256i weak;
};

// 0xFF where x < n, for n = limit + 1 (enable all-ones) or n = 0 (enable zero).
LUMACAP_AVX2 inline __m128i Below(__m128i x, __m128i limit, __m128i enable) {
  return _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(x, limit), limit), enable);
}

// Chroma flags (one byte per chroma sample) doubled to one byte per pixel.
LUMACAP_AVX2 inline __m256i PerPixel(__m128i flags) {
  const __m256i w = _mm256_cvtepu8_epi16(flags);
  return _mm256_or_si256(w, _mm256_slli_epi16(w, 8));
}

// Decides and blends 32 luma samples, writing the result to y and to out unless null;
// returns their weights.
LUMACAP_AVX2 inline __m256i LumaRow32(const TnrConsts& k, UCHAR* y, const UCHAR* r, UCHAR* out, __m256i strongOk,
                                      __m256i weakOk) {
  const __m256i c32 = _mm256_set1_epi8(32);
  const __m256i round = _mm256_set1_epi16(16);
  const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
  const __m256i ref = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
  const __m256i bright = _mm256_max_epu8(cur, ref);
  const __m256i dy = _mm256_or_si256(_mm256_subs_epu8(cur, ref), _mm256_subs_epu8(ref, cur));
  const __m256i segment = _mm256_and_si256(_mm256_srli_epi16(bright, 5), _mm256_set1_epi8(7));
  const __m256i f = _mm256_and_si256(bright, _mm256_set1_epi8(31));
  const __m256i k0 = _mm256_shuffle_epi8(k.knotLo, segment);
  const __m256i k1 = _mm256_shuffle_epi8(k.knotHi, segment);
  const __m256i f0 = _mm256_sub_epi8(c32, f);
  __m256i dLo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(k0, k1), _mm256_unpacklo_epi8(f0, f));
  __m256i dHi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(k0, k1), _mm256_unpackhi_epi8(f0, f));
  dLo = _mm256_srli_epi16(_mm256_add_epi16(dLo, round), 5);
  dHi = _mm256_srli_epi16(_mm256_add_epi16(dHi, round), 5);
  const __m256i three = _mm256_set1_epi16(3);
  const __m256i fifteen = _mm256_set1_epi16(15);
  const __m256i strongLimit = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(dLo, three), 2),
                                                  _mm256_srli_epi16(_mm256_add_epi16(dHi, three), 2));
  const __m256i weakLimit =
      _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(dLo, three), fifteen), 4),
                          _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(dHi, three), fifteen), 4));
  // dY >= limit fails.
  const __m256i strong = _mm256_andnot_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(dy, strongLimit), dy), strongOk);
  const __m256i weak = _mm256_andnot_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(dy, weakLimit), dy), weakOk);
  const __m256i m = _mm256_blendv_epi8(_mm256_blendv_epi8(c32, k.weak, weak), k.strong, strong);
  const __m256i mr = _mm256_sub_epi8(c32, m);
  __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(cur, ref), _mm256_unpacklo_epi8(m, mr));
  __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(cur, ref), _mm256_unpackhi_epi8(m, mr));
  lo = _mm256_srli_epi16(_mm256_add_epi16(lo, round), 5);
  hi = _mm256_srli_epi16(_mm256_add_epi16(hi, round), 5);
  const __m256i result = _mm256_packus_epi16(lo, hi);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), result);
  if (out) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), result);
  return m;
}

// One blend of 16 chroma samples (16-bit lanes); base = 32 x ref + 16.
LUMACAP_AVX2 inline __m256i BlendChroma(__m256i x, __m256i ref, __m256i base, __m256i m) {
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(m, _mm256_sub_epi16(x, ref)), base), 5);
}

// The weights of a row's even and odd pixels, as 16-bit lanes per chroma sample.
LUMACAP_AVX2 inline __m256i EvenWeights(__m256i m) { return _mm256_and_si256(m, _mm256_set1_epi16(0xFF)); }
LUMACAP_AVX2 inline __m256i OddWeights(__m256i m) { return _mm256_srli_epi16(m, 8); }

// 16 chroma samples blended by rows A (when blendA) and B, written to x and to out unless null.
LUMACAP_AVX2 inline void ChromaRow16(UCHAR* x, const UCHAR* r, UCHAR* out, __m256i mA, __m256i mB, bool blendA) {
  __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)));
  const __m256i ref = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r)));
  const __m256i base = _mm256_add_epi16(_mm256_slli_epi16(ref, 5), _mm256_set1_epi16(16));
  if (blendA) {
    v = BlendChroma(v, ref, base, EvenWeights(mA));
    v = BlendChroma(v, ref, base, OddWeights(mA));
  }
  v = BlendChroma(v, ref, base, EvenWeights(mB));
  v = BlendChroma(v, ref, base, OddWeights(mB));
  const __m128i result = _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(x), result);
  if (out) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), result);
}

LUMACAP_AVX2 inline __m128i CountLimit(int n) { return _mm_set1_epi8(static_cast<char>(n > 0 ? n - 1 : 0)); }
LUMACAP_AVX2 inline __m128i CountEnable(int n) { return _mm_set1_epi8(static_cast<char>(n > 0 ? -1 : 0)); }

}  // namespace

LUMACAP_AVX2 inline __m256i FlagMask(int flags, int bit) {
  return _mm256_set1_epi8(static_cast<char>(flags & bit ? -1 : 0));
}

LUMACAP_AVX2 int Simd_TnrPairAvx2(const SIMD_TNR_LIMITS* limits, const SIMD_TNR_PAIR* pair, int width,
                                  const SIMD_TNR_RULE* rule) {
  const int rowAFlags = rule->RowAFlags, firstA = rule->FirstA, firstB = rule->FirstB;
  alignas(16) UCHAR lo[16] = {}, hi[16] = {};
  for (int k = 0; k < 8; ++k) {
    lo[k] = limits->Knots[k];
    hi[k] = limits->Knots[k + 1];
  }
  TnrConsts k;
  k.knotLo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(lo)));
  k.knotHi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(hi)));
  k.strong = _mm256_set1_epi8(static_cast<char>(limits->Strong));
  k.weak = _mm256_set1_epi8(static_cast<char>(limits->Weak));
  const __m128i strongU = CountLimit(limits->StrongU), strongV = CountLimit(limits->StrongV);
  const __m128i weakU = CountLimit(limits->WeakU), weakV = CountLimit(limits->WeakV);
  const __m128i strongOn = _mm_and_si128(CountEnable(limits->StrongU), CountEnable(limits->StrongV));
  const __m128i weakOn = _mm_and_si128(CountEnable(limits->WeakU), CountEnable(limits->WeakV));
  const bool ownA = rowAFlags < 0;
  const __m256i strongA = FlagMask(ownA ? 0 : rowAFlags, 1);
  const __m256i weakA = FlagMask(ownA ? 0 : rowAFlags, 2);
  const __m256i column0 = _mm256_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0);
  const __m256i keep = _mm256_set1_epi8(32);
  const bool out = pair->OutA != nullptr;
  int j = 0;
  for (; j + 32 <= width; j += 32) {
    const int c = j / 2;
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pair->U + c));
    const __m128i ur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pair->RefU + c));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pair->V + c));
    const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pair->RefV + c));
    const __m128i du = _mm_or_si128(_mm_subs_epu8(u, ur), _mm_subs_epu8(ur, u));
    const __m128i dv = _mm_or_si128(_mm_subs_epu8(v, vr), _mm_subs_epu8(vr, v));
    const __m256i strongOk = PerPixel(_mm_and_si128(Below(du, strongU, strongOn), Below(dv, strongV, strongOn)));
    const __m256i weakOk = PerPixel(_mm_and_si128(Below(du, weakU, weakOn), Below(dv, weakV, weakOn)));
    __m256i strongOkA = ownA ? strongOk : strongA, weakOkA = ownA ? weakOk : weakA;
    __m256i strongOkB = strongOk, weakOkB = weakOk;
    if (j == 0) {
      strongOkA = _mm256_blendv_epi8(strongOkA, FlagMask(firstA, 1), column0);
      weakOkA = _mm256_blendv_epi8(weakOkA, FlagMask(firstA, 2), column0);
      strongOkB = _mm256_blendv_epi8(strongOkB, FlagMask(firstB, 1), column0);
      weakOkB = _mm256_blendv_epi8(weakOkB, FlagMask(firstB, 2), column0);
    }
    __m256i mA = LumaRow32(k, pair->YA + j, pair->RefA + j, out ? pair->OutA + j : nullptr, strongOkA, weakOkA);
    __m256i mB = LumaRow32(k, pair->YB + j, pair->RefB + j, out ? pair->OutB + j : nullptr, strongOkB, weakOkB);
    if (j == 0) {  // column 0 blends no chroma
      mA = _mm256_blendv_epi8(mA, keep, column0);
      mB = _mm256_blendv_epi8(mB, keep, column0);
    }
    ChromaRow16(pair->U + c, pair->RefU + c, out ? pair->OutU + c : nullptr, mA, mB, ownA);
    ChromaRow16(pair->V + c, pair->RefV + c, out ? pair->OutV + c : nullptr, mA, mB, ownA);
  }
  return j;
}

#else  // not x86

bool Simd_HasAvx2(void) { return false; }
int Simd_RgbRowContiguousAvx2(const UCHAR*, const UCHAR*, const UCHAR*, int, UCHAR*) { return 0; }
int Simd_UnpackYuy2RowAvx2(const UCHAR*, int, UCHAR*, UCHAR*, UCHAR*) { return 0; }
int Simd_PackYuy2FrameAvx2(const SIMD_PACK_FRAME*) { return 0; }
int Simd_TnrPairAvx2(const SIMD_TNR_LIMITS*, const SIMD_TNR_PAIR*, int, const SIMD_TNR_RULE*) { return 0; }

#endif
