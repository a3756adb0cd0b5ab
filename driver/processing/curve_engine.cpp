// The tone and weight curve engine. Built once per processing object: a logarithmic tone
// curve and a tanh weight curve, each fitted by piecewise-linear pieces (16 segments of 16
// samples, each split into 1, 2, 4 or 8 pieces, at most 32 pieces in all), the fits expanded
// back into 256-entry curves, two ramps, and the work planes.
#include "curve.h"

#include <climits>
#include <cmath>

namespace {

// The pool tag of every allocation in this file. FreeCurve frees with it, so it takes only
// pointers allocated here.
constexpr ULONG kTagCurve = 'vNcL';
// NR_Create writes these defaults. ClampParameters later bounds A and B to 16..4095 and C and D to
// 0..31, and all four already meet those bounds.
constexpr int kPresetA = 16;
constexpr int kPresetB = 80;
constexpr int kPresetC = 16;
constexpr int kPresetD = 4;
// Each piece ends on one knot, so the piece budget of a fit is the knot count.
constexpr int kMaxPieces = NR_MAX_KNOTS;

struct PlaneGroup {
  int count;
  ULONG bytes;
};
// In table order; the 921,600-byte plane is kept apart in NR_PARAMS.
constexpr PlaneGroup kPlaneGroups[] = {{1, 460800}, {8, 1843200}, {5, 2560}, {12, 115200}};
constexpr ULONG kSharedPlaneBytes = 921600;
// Index 1 is the first of the eight 1,843,200-byte planes in table order, which is why
// AllocateWorkPlanes fills it using the byte count of kPlaneGroups[1].
constexpr int kFilledPlane = 1;  // the plane filled with the 16-bit value 256

struct Range {
  int low;
  int high;
};
// Parameters 1..12.
constexpr Range kParamRanges[12] = {{0, 255}, {0, 255},  {0, 1024}, {0, 1024}, {1, 11},   {1, 11},
                                    {33, 640}, {33, 360}, {1, 15},   {1, 15},   {1, 2047}, {1, 2047}};
constexpr int kInvSqrt[4] = {2364, 1832, 1548, 1365};

int Clamp(int v, int low, int high) { return v < low ? low : (v > high ? high : v); }
int Limit255(int v) { return v > 255 ? 255 : v; }

template <typename T>
T* AllocateZeroed(ULONG bytes) {
  auto* p = static_cast<T*>(ExAllocatePoolWithTag(PagedPool, bytes, kTagCurve));
  if (p) RtlZeroMemory(p, bytes);
  return p;
}

void FreeCurve(void* p) {
  if (p) ExFreePoolWithTag(p, kTagCurve);
}

// --- Fit search -------------------------------------------------------------------------------

constexpr LONGLONG kNoFit = LLONG_MAX;

// least[s][p]: the least error of segments s.. when p pieces are already used (kNoFit when
// they cannot all get a piece within the budget).
struct FitTable {
  LONGLONG least[NR_SEGMENTS + 1][kMaxPieces + 1];
};

// Fills the table backwards, starting from the row past the last segment, which is 0 for every p.
// For segment s it tries 1, 2, 4 and 8 pieces and stops at the first count that would leave a
// later segment without a piece, since larger exponents only use more. Example: at s = 15 with p =
// 30, e = 0 reaches 31 and e = 1 reaches 32, while e = 2 would need 34 and ends the search. The
// sums are 64-bit.
void FillFitTable(const int err[NR_SEGMENTS][4], FitTable* t) {
  for (LONGLONG& v : t->least[NR_SEGMENTS]) v = 0;
  for (int s = NR_SEGMENTS - 1; s >= 0; --s) {
    const int remaining = NR_SEGMENTS - s - 1;  // each needs at least one piece
    for (int p = 0; p <= kMaxPieces; ++p) {
      LONGLONG best = kNoFit;
      for (int e = 0; e < 4; ++e) {
        const int q = p + (1 << e);
        if (q + remaining > kMaxPieces) break;
        const LONGLONG rest = t->least[s + 1][q];
        if (rest != kNoFit && err[s][e] + rest < best) best = err[s][e] + rest;
      }
      t->least[s][p] = best;
    }
  }
}

// Walks the table from the first segment, taking at each the smallest exponent that still
// reaches the least total: the first least-error choice in exponent order.
void PickExponents(const int err[NR_SEGMENTS][4], const FitTable& t, int exponents[NR_SEGMENTS]) {
  // Each least[s][p] is the minimum over these same candidates, so every segment finds a match.
  // The caller must first know that least[0][0] is not kNoFit.
  int p = 0;
  for (int s = 0; s < NR_SEGMENTS; ++s) {
    for (int e = 0; e < 4; ++e) {
      const int q = p + (1 << e);
      if (q > kMaxPieces || t.least[s + 1][q] == kNoFit) continue;
      if (err[s][e] + t.least[s + 1][q] == t.least[s][p]) {
        exponents[s] = e;
        p = q;
        break;
      }
    }
  }
}

// The point at index 256 stands for the end of the curve: sample 255, at most 255.
int Point(const int curve[NR_RAMP_LENGTH], int index) {
  return index >= 256 ? Limit255(curve[255]) : curve[index];
}

int Exponent(USHORT descriptor) { return (descriptor >> 8) & 3; }

void ExpandPiece(USHORT* out, int start, int end, int e) {
  const int length = 16 >> e;
  // Writes 16 >> e samples from start toward end, but not end itself; the shift by 4 - e divides
  // by that length. Example: e = 2, start = 10 and end = 30 give 10, 15, 20, 25.
  for (int t = 0; t < length; ++t) out[t] = static_cast<USHORT>(Limit255(start + ((t * (end - start)) >> (4 - e))));
}

// --- Work planes --------------------------------------------------------------------------------

void FreeWorkPlanes(NR_PARAMS* params) {
  // Entries that were never allocated are null because the table was zeroed, so a partly built set
  // is freed too. Nulling both pointers makes a second call do nothing.
  NR_WORK_TABLE* table = params->pWorkPlanes;
  if (!table) return;
  for (PUCHAR plane : table->Planes) FreeCurve(plane);
  FreeCurve(params->pPlane);
  FreeCurve(table);
  params->pPlane = NULL;
  params->pWorkPlanes = NULL;
}

// Allocates the 1 + 8 + 5 + 12 = 26 planes in table order and stops at the first failure, leaving
// the remaining entries null for FreeWorkPlanes.
bool AllocatePlanes(NR_PARAMS* params) {
  NR_WORK_TABLE* table = params->pWorkPlanes;
  int n = 0;
  for (const PlaneGroup& g : kPlaneGroups) {
    for (int i = 0; i < g.count; ++i) {
      table->Planes[n] = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, g.bytes, kTagCurve));
      if (!table->Planes[n++]) return false;
    }
  }
  params->pPlane = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, kSharedPlaneBytes, kTagCurve));
  return params->pPlane != NULL;
}

// One value, then copies that double what is filled.
void FillPlane16(PUCHAR plane, ULONG bytes, USHORT value) {
  // Each copy takes the already filled prefix as its source, so source and destination never
  // overlap, and the last copy is trimmed to what is left. Example: 10 bytes are filled as 2, 4,
  // 8, then 10. An odd final byte is left as it was.
  if (bytes < sizeof(value)) return;
  RtlCopyMemory(plane, &value, sizeof(value));
  ULONG filled = sizeof(value);
  const ULONG whole = bytes & ~1UL;
  while (filled < whole) {
    const ULONG n = filled < whole - filled ? filled : whole - filled;
    RtlCopyMemory(plane + filled, plane, n);
    filled += n;
  }
}

// The params start zeroed, so each parameter rises to its lower bound; parameter 7, for example,
// becomes 33. Enabled, Zero, Mode and InvSqrt are overwritten whatever they held.
void ClampParameters(NR_PARAMS* params) {
  params->Enabled = 1;
  for (int i = 0; i < 12; ++i) params->Param[i] = Clamp(params->Param[i], kParamRanges[i].low, kParamRanges[i].high);
  params->PresetA = Clamp(params->PresetA, 16, 4095);
  params->PresetB = Clamp(params->PresetB, 16, 4095);
  params->PresetC = Clamp(params->PresetC, 0, 31);
  params->PresetD = Clamp(params->PresetD, 0, 31);
  params->Zero = 0;
  for (int i = 0; i < 4; ++i) params->InvSqrt[i] = kInvSqrt[i];
  params->Mode = 2;
}

// The fits must already be stored, as NR_Create does before this call. On a failed allocation
// everything is freed and the remaining steps are skipped, so Enabled stays 0 and the curves and
// ramps stay unset.
void AllocateWorkPlanes(NR_PARAMS* params) {
  params->pWorkPlanes = AllocateZeroed<NR_WORK_TABLE>(sizeof(NR_WORK_TABLE));
  if (!params->pWorkPlanes) return;
  if (!AllocatePlanes(params)) {
    FreeWorkPlanes(params);
    return;
  }
  FillPlane16(params->pWorkPlanes->Planes[kFilledPlane], kPlaneGroups[1].bytes, 256);
  ClampParameters(params);
  NR_ExpandCurveFromZero(&params->ToneFit, params->pWorkPlanes->ToneCurve);
  NR_ExpandCurve(&params->WeightFit, params->pWorkPlanes->WeightCurve);
  NR_BuildRamps(params);
}

}  // namespace

// --- Curves and fits -------------------------------------------------------------------------------

void NR_BuildCurves(int tone[NR_RAMP_LENGTH], int weight[NR_RAMP_LENGTH], float a, float b) {
  // Tone is 256 x ln((f + a) / a) / ln((a + 1) / a), running from 0 to about 256; with a = 1 and j
  // = 128 it is 256 x ln 1.5 / ln 2 = 149.8, truncated to 149. f is held at 1e-6 so that the
  // logarithms stay finite. With b = 1 the weight argument is 4 ln f + 2: near f = 0 tanh is about
  // -1 and the weight is 256, and at f = 1 tanh 2 = 0.964 gives 130.
  const float lnA = logf(a);
  const float toneScale = logf(a + 1.0f) - lnA;
  const double weightScale = static_cast<double>(logf(1.0f / b) + 1.0f);
  for (int j = 0; j < NR_RAMP_LENGTH; ++j) {
    float f = static_cast<float>(j) / 256.0f;
    if (f < 1e-6f) f = 1e-6f;
    tone[j] = static_cast<int>(256.0f * (logf(f + a) - lnA) / toneScale);
    const double arg = 4.0 * static_cast<double>(logf(f / b) + 1.0f) / weightScale - 2.0;
    weight[j] = static_cast<int>(256.0f * (0.75f - 0.25f * static_cast<float>(tanh(arg))));
  }
}

void NR_SegmentFitError(const int curve[NR_RAMP_LENGTH], int err[NR_SEGMENTS][4]) {
  // Each approximation joins piece endpoints read through Point, so the last piece of segment 15
  // ends at index 256. The shift by 4 - e divides by the piece length, and err sums the absolute
  // gaps over all 16 samples.
  for (int seg = 0; seg < NR_SEGMENTS; ++seg) {
    const int s = seg * NR_SEGMENT_LENGTH;
    for (int e = 0; e < 4; ++e) {
      const int length = NR_SEGMENT_LENGTH >> e;
      int sum = 0;
      for (int k = 0; k < NR_SEGMENT_LENGTH; ++k) {
        const int base = (k / length) * length;
        const int p0 = Point(curve, s + base);
        const int p1 = Point(curve, s + base + length);
        const int approx = p0 + (((p1 - p0) * (k - base)) >> (4 - e));
        sum += std::abs(approx - curve[s + k]);
      }
      err[seg][e] = sum;
    }
  }
}

// The exponents are zeroed first and stay so when INT_MAX is returned. One piece per segment uses
// 16 of the 32 knots, so a fit always exists, and INT_MAX comes only from a total too large for
// int.
int NR_FitSegments(const int err[NR_SEGMENTS][4], int exponents[NR_SEGMENTS]) {
  FitTable t;
  FillFitTable(err, &t);
  for (int i = 0; i < NR_SEGMENTS; ++i) exponents[i] = 0;
  if (t.least[0][0] >= INT_MAX) return INT_MAX;
  PickExponents(err, t, exponents);
  return static_cast<int>(t.least[0][0]);
}

// Tone knots are the right ends of the pieces, m = 1..2^e, so piece p ends on knot p, and the last
// knot of segment 15 is tone[256] capped at 255.
void NR_StoreToneFit(NR_FIT* fit, const int tone[NR_RAMP_LENGTH], const int exponents[NR_SEGMENTS]) {
  int n = 0;
  for (int i = 0; i < NR_SEGMENTS; ++i) {
    const int e = exponents[i];
    fit->Segments[i] = static_cast<USHORT>((e << 8) | (n & 0x1F));
    for (int m = 1; m <= (1 << e); ++m, ++n) {
      if (n < NR_MAX_KNOTS) fit->Knots[n] = static_cast<USHORT>(Limit255(tone[i * 16 + m * (16 >> e)]));
    }
  }
  // When all 32 knots are used, the last one drops by 1, so a final 255 becomes 254.
  if (n >= NR_MAX_KNOTS) fit->Knots[NR_MAX_KNOTS - 1] -= 1;
}

// Weight knots are the left ends of the pieces, m = 0..2^e - 1. weight[255] follows as a closing
// knot only when fewer than 32 are used; with all 32 used, NR_ExpandCurve clamps to knot 31 and
// the last piece is flat.
void NR_StoreWeightFit(NR_FIT* fit, const int weight[NR_RAMP_LENGTH], const int exponents[NR_SEGMENTS]) {
  int n = 0;
  for (int i = 0; i < NR_SEGMENTS; ++i) {
    const int e = exponents[i];
    fit->Segments[i] = static_cast<USHORT>((e << 8) | (n & 0x1F));
    for (int m = 0; m < (1 << e); ++m, ++n) {
      if (n < NR_MAX_KNOTS) fit->Knots[n] = static_cast<USHORT>(Limit255(weight[i * 16 + m * (16 >> e)]));
    }
  }
  if (n < NR_MAX_KNOTS) fit->Knots[n] = static_cast<USHORT>(Limit255(weight[255]));
}

// Tone and weight each get their own exponent choice, with err and exponents rebuilt in between.
void NR_FitCurves(NR_PARAMS* params, const int tone[NR_RAMP_LENGTH], const int weight[NR_RAMP_LENGTH]) {
  int err[NR_SEGMENTS][4];
  int exponents[NR_SEGMENTS];
  NR_SegmentFitError(tone, err);
  NR_FitSegments(err, exponents);
  NR_StoreToneFit(&params->ToneFit, tone, exponents);
  NR_SegmentFitError(weight, err);
  NR_FitSegments(err, exponents);
  NR_StoreWeightFit(&params->WeightFit, weight, exponents);
}

// Piece p runs from knot p - 1 (0 before the first) to knot p.
void NR_ExpandCurveFromZero(const NR_FIT* fit, USHORT out[256]) {
  int p = 0;
  for (int i = 0; i < NR_SEGMENTS; ++i) {
    const int e = Exponent(fit->Segments[i]);
    for (int m = 0; m < (1 << e); ++m, ++p) {
      const int start = p == 0 ? 0 : fit->Knots[p - 1 < NR_MAX_KNOTS ? p - 1 : NR_MAX_KNOTS - 1];
      const int end = fit->Knots[p < NR_MAX_KNOTS ? p : NR_MAX_KNOTS - 1];
      ExpandPiece(out + i * 16 + m * (16 >> e), start, end, e);
    }
  }
}

// Piece p runs from knot p to knot p + 1; past the stored knots the last one stands in.
void NR_ExpandCurve(const NR_FIT* fit, USHORT out[256]) {
  int p = 0;
  for (int i = 0; i < NR_SEGMENTS; ++i) {
    const int e = Exponent(fit->Segments[i]);
    for (int m = 0; m < (1 << e); ++m, ++p) {
      const int start = fit->Knots[p < NR_MAX_KNOTS ? p : NR_MAX_KNOTS - 1];
      const int end = fit->Knots[p + 1 < NR_MAX_KNOTS ? p + 1 : NR_MAX_KNOTS - 1];
      ExpandPiece(out + i * 16 + m * (16 >> e), start, end, e);
    }
  }
}

// RampA[i] is i x PresetB / 16, or 255 once the product passes 4095. RampB[i] is 256 - (256 - i) x
// PresetA / 16, or 0 once that product reaches 4096. With PresetA = 16 this makes RampB[i] = i: i
// = 0 gives 4096 and so 0, and i = 1 gives 4080 and so 1. With PresetB = 80, i = 10 gives 50 and i
// = 52 gives 255.
void NR_BuildRamps(NR_PARAMS* params) {
  for (int i = 0; i < NR_RAMP_LENGTH; ++i) {
    const int b = i * params->PresetB;
    params->RampA[i] = b > 4095 ? 255 : b >> 4;
    const int a = (256 - i) * params->PresetA;
    params->RampB[i] = a < 4096 ? 256 - (a >> 4) : 0;
  }
}

// --- Object -----------------------------------------------------------------------------------------

NR_CONTEXT* NR_Create(void) {
  // The params block and the one-byte argument block may each be missing on their own, and
  // bInitialized is set once the context exists. The presets are written before the fit, because
  // ClampParameters and NR_BuildRamps read them.
  auto* context = AllocateZeroed<NR_CONTEXT>(sizeof(NR_CONTEXT));
  if (!context) return NULL;
  context->pParams = AllocateZeroed<NR_PARAMS>(sizeof(NR_PARAMS));
  context->pArgs = AllocateZeroed<UCHAR>(1);
  if (context->pParams) {
    NR_PARAMS* params = context->pParams;
    params->PresetA = kPresetA;
    params->PresetB = kPresetB;
    params->PresetC = kPresetC;
    params->PresetD = kPresetD;
    int tone[NR_RAMP_LENGTH];
    int weight[NR_RAMP_LENGTH];
    NR_BuildCurves(tone, weight, 1.0f, 1.0f);
    NR_FitCurves(params, tone, weight);
    AllocateWorkPlanes(params);
  }
  context->bInitialized = 1;
  return context;
}

// The planes go before the params block, because FreeWorkPlanes reads its pointers from that
// block.
void NR_Destroy(NR_CONTEXT* context) {
  if (!context) return;
  if (context->pParams) {
    FreeWorkPlanes(context->pParams);
    FreeCurve(context->pParams);
  }
  FreeCurve(context->pArgs);
  FreeCurve(context);
}
