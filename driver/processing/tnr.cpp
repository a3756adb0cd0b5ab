// Temporal noise reduction: each luma sample of the working frame is blended with the
// reference where the luma difference is small against a brightness-dependent threshold
// and the chroma differences pass their tables; the chroma of a 2 x 2 block is blended
// with each of its luma samples that pass (except on row 0 and in column 0).
#include "tnr.h"

#include "i420_planes.h"
#include "shell.h"
#include "simd_rows.h"

int g_TnrKnots[TNR_KNOT_COUNT];
int g_TnrThresholdCurve[256];
UCHAR g_bResetTnrReference = 1;
int g_TnrWidestPath = TNR_PATH_AVX512;

namespace {

// The reference copy lives in the lower half of pReferenceBuffer, so it never depends on
// the size of the bound camera frame.
bool FitsHalfBuffer(const CShell* shell, int w, int h) {
  return w > 0 && h > 0 && (w % 2) == 0 && (h % 2) == 0 && I420_FrameBytes(w, h) <= shell->nFrameBufferSize / 2;
}

// A blend with weight 32 returns the current value, which stands for "left alone".
constexpr unsigned kKeep = 32;

inline UCHAR Blend(unsigned m, unsigned cur, unsigned ref) {
  return static_cast<UCHAR>((m * cur + (32 - m) * ref + 16) >> 5);
}

inline int AbsDiff(int a, int b) { return a > b ? a - b : b - a; }

// Chroma flags of one chroma sample, from its values before any blend of this frame:
// bit 0 when both differences pass the strong tables, bit 1 when both pass the weak ones.
constexpr int kStrongOk = 1;
constexpr int kWeakOk = 2;

// (Without branches: the outcome is noise, which no predictor learns.)
inline int ChromaFlags(const TNR_TABLES* t, UCHAR u, UCHAR ur, UCHAR v, UCHAR vr) {
  const int du = AbsDiff(u, ur);
  const int dv = AbsDiff(v, vr);
  const int strong = (t->StrongU[du] != 0) & (t->StrongV[dv] != 0);
  const int weak = (t->WeakU[du] != 0) & (t->WeakV[dv] != 0);
  return strong * kStrongOk | weak * kWeakOk;
}

struct Weights {
  unsigned strong;  // clamped to 0..32
  unsigned weak;
};

// Weight of the current frame for one luma sample with the given chroma flags.
inline unsigned LumaWeight(const Weights& wt, unsigned y, unsigned r, int flags) {
  const int d = g_TnrThresholdCurve[y > r ? y : r];
  const int dy = AbsDiff(static_cast<int>(y), static_cast<int>(r));
  if (4 * dy < d && (flags & kStrongOk)) return wt.strong;
  if (16 * dy < 3 * d && (flags & kWeakOk)) return wt.weak;
  return kKeep;
}

// How a row pair (2i, 2i + 1) decides. Rows are processed in pairs because they share
// their chroma row: every chroma sample is then done within one pass, blended by its
// pixels in row order (A even, A odd, B even, B odd) while all decisions use the chroma
// values from before the pass. Column 0 blends no chroma and decides on the chroma sample
// the previous row ended with; row 0 blends no chroma and decides on chroma sample 0.
// (SIMD_TNR_RULE: row 0 has RowAFlags the flags of chroma sample 0, other rows -1.)
using PairRule = SIMD_TNR_RULE;

// Columns 2c and 2c + 1 of both rows for chroma samples c in [c, end).
void PairColumns(const Weights& wt, const TNR_TABLES* t, const SIMD_TNR_PAIR& p, const PairRule& rule, int c,
                 int end) {
  for (; c < end; ++c) {
    const int flags = ChromaFlags(t, p.U[c], p.RefU[c], p.V[c], p.RefV[c]);
    const bool ownA = rule.RowAFlags < 0;
    for (int row = 0; row < 2; ++row) {
      const bool a = row == 0;
      PUCHAR y = a ? p.YA : p.YB;
      const UCHAR* r = a ? p.RefA : p.RefB;
      for (int j = 2 * c; j < 2 * c + 2; ++j) {
        const bool first = j == 0;
        const int f = first ? (a ? rule.FirstA : rule.FirstB) : (a && !ownA ? rule.RowAFlags : flags);
        const unsigned m = LumaWeight(wt, y[j], r[j], f);
        y[j] = Blend(m, y[j], r[j]);
        if (p.OutA) (a ? p.OutA : p.OutB)[j] = y[j];
        if (!first && (!a || ownA)) {
          p.U[c] = Blend(m, p.U[c], p.RefU[c]);
          p.V[c] = Blend(m, p.V[c], p.RefV[c]);
        }
      }
    }
    if (p.OutA) {
      p.OutU[c] = p.U[c];
      p.OutV[c] = p.V[c];
    }
  }
}

// Number of leading non-zero entries of a pass table, or -1 when a later entry is non-zero
// (the table is not a threshold). Every frame asks, so the check of the later entries is
// one OR over them.
int ThresholdOf(const UCHAR table[256]) {
  int n = 0;
  while (n < 256 && table[n]) ++n;
  UCHAR later = 0;
  for (int i = n; i < 256; ++i) later |= table[i];
  return later ? -1 : n;
}

// True when the curve is the knots' interpolation; fills the knots.
bool KnotCurve(SIMD_TNR_LIMITS* lim) {
  for (int k = 0; k < TNR_KNOT_COUNT; ++k) {
    if (g_TnrKnots[k] < 0 || g_TnrKnots[k] > 255) return false;
    lim->Knots[k] = static_cast<UCHAR>(g_TnrKnots[k]);
  }
  for (int i = 0; i < 256; ++i) {
    const int k = i / 32;
    const int f = i % 32;
    if (g_TnrThresholdCurve[i] != (lim->Knots[k] * (32 - f) + lim->Knots[k + 1] * f + 16) >> 5) return false;
  }
  return true;
}

// A luma sample blends only when its difference from the reference is below its limit,
// so limits up to 64 keep every blended difference within the step tables' -64..63.
constexpr int kMaxLimit = 64;

// (w e + 16) >> 5 for e = -64..63 at e & 127.
void StepTable(unsigned w, signed char step[128]) {
  for (int i = 0; i < 128; ++i) {
    const int e = i < 64 ? i : i - 128;
    step[i] = static_cast<signed char>((static_cast<int>(w) * e + 16) >> 5);
  }
}

// The luma limit tables of the curve: the smallest difference that fails 4 dY < d is
// ceil(d / 4), and 16 dY < 3 d fails from ceil(3 d / 16) (0 for d <= 0). False when a limit
// exceeds kMaxLimit (a curve above 256, which the knots never give); a curve above 1024
// fails either way, so it is clamped there to keep the sums small.
bool LimitTables(SIMD_TNR_LIMITS* lim) {
  int widest = 0;
  for (int i = 0; i < 256; ++i) {
    const int curve = g_TnrThresholdCurve[i];
    const int d = curve < 0 ? 0 : curve > 1024 ? 1024 : curve;
    const int strong = (d + 3) / 4;
    widest = strong > widest ? strong : widest;  // the weak limit is never above it
    lim->StrongBelow[i] = static_cast<UCHAR>(strong);
    lim->WeakBelow[i] = static_cast<UCHAR>((3 * d + 15) / 16);
  }
  if (widest > kMaxLimit) return false;
  bool flat = true;
  for (int i = 128; i < 256; ++i) {
    flat &= lim->StrongBelow[i] == lim->StrongBelow[127] && lim->WeakBelow[i] == lim->WeakBelow[127];
  }
  lim->UpperFlat = flat;
  return true;
}

// The rows that do the frame: the widest the CPU runs (and g_TnrWidestPath allows) that
// takes the curve and the tables in the form they have. The vector rows need the chroma
// tables to be thresholds; the AVX2 rows need the curve to be the knots' interpolation,
// the AVX-512 rows its limits no more than 64.
int ChoosePath(const TNR_TABLES* t, const Weights& wt, SIMD_TNR_LIMITS* lim) {
  if (g_TnrWidestPath < TNR_PATH_AVX2 || !Simd_HasAvx2()) return TNR_PATH_PLAIN;
  lim->StrongU = ThresholdOf(t->StrongU);
  lim->StrongV = ThresholdOf(t->StrongV);
  lim->WeakU = ThresholdOf(t->WeakU);
  lim->WeakV = ThresholdOf(t->WeakV);
  lim->Strong = static_cast<UCHAR>(wt.strong);
  lim->Weak = static_cast<UCHAR>(wt.weak);
  if (lim->StrongU < 0 || lim->StrongV < 0 || lim->WeakU < 0 || lim->WeakV < 0) return TNR_PATH_PLAIN;
  if (g_TnrWidestPath >= TNR_PATH_AVX512 && Simd_HasAvx512() && LimitTables(lim)) {
    StepTable(wt.strong, lim->StrongStep);
    StepTable(wt.weak, lim->WeakStep);
    return TNR_PATH_AVX512;
  }
  return KnotCurve(lim) ? TNR_PATH_AVX2 : TNR_PATH_PLAIN;
}

unsigned ClampWeight(UCHAR w) { return w > TNR_MAX_WEIGHT ? TNR_MAX_WEIGHT : w; }

}  // namespace

void TNR_SetParameters(CShell* shell) {
  const TNR_PARAMS& p = shell->TnrParams;
  for (int k = 0; k < TNR_KNOT_COUNT; ++k) g_TnrKnots[k] = p.Knots[k];
  for (int i = 0; i < 256; ++i) {
    const int k = i / 32;
    const int f = i % 32;
    g_TnrThresholdCurve[i] = (g_TnrKnots[k] * (32 - f) + g_TnrKnots[k + 1] * f + 16) >> 5;
  }
  TNR_TABLES* t = shell->pTnrTables;
  for (int i = 0; i < 256; ++i) {
    t->StrongU[i] = i < 2 * p.ThresholdU;
    t->StrongV[i] = i < 2 * p.ThresholdV;
    t->WeakU[i] = i < 3 * p.ThresholdU;
    t->WeakV[i] = i < 3 * p.ThresholdV;
  }
}

namespace {

// Row pair i2 of the frames (outputs null without out).
SIMD_TNR_PAIR PairAt(const I420_PLANES& cur, const I420_PLANES& ref, const I420_PLANES* out, int w, int i2) {
  const size_t row = static_cast<size_t>(2 * i2) * w;
  const size_t chroma = static_cast<size_t>(i2) * (w / 2);
  SIMD_TNR_PAIR p{cur.y + row,    cur.y + row + w, ref.y + row,    ref.y + row + w,
                  cur.u + chroma, cur.v + chroma,  ref.u + chroma, ref.v + chroma,
                  nullptr,        nullptr,         nullptr,        nullptr};
  if (out) {
    p.OutA = out->y + row;
    p.OutB = out->y + row + w;
    p.OutU = out->u + chroma;
    p.OutV = out->v + chroma;
  }
  return p;
}

// The rule of row pair i2 from its chroma before the pass; *lastOfPrevious carries the flags
// of the chroma sample the previous pair ended with.
PairRule RuleOf(const TNR_TABLES* t, const SIMD_TNR_PAIR& p, int cw, int i2, int* lastOfPrevious) {
  const int last = ChromaFlags(t, p.U[cw - 1], p.RefU[cw - 1], p.V[cw - 1], p.RefV[cw - 1]);
  PairRule rule{-1, *lastOfPrevious, last};
  if (i2 == 0) {
    const int first = ChromaFlags(t, p.U[0], p.RefU[0], p.V[0], p.RefV[0]);
    rule = PairRule{first, first, first};
  }
  *lastOfPrevious = last;
  return rule;
}

// The frame blended with the reference; with store, the result also written there.
void Process(CShell* shell, int w, int h, PUCHAR store) {
  const I420_PLANES cur = I420_PlanesOf(shell->pWorkFrame, w, h);
  const I420_PLANES ref = I420_PlanesOf(shell->pTnrReference, w, h);
  const I420_PLANES outPlanes = store ? I420_PlanesOf(store, w, h) : I420_PLANES{nullptr, nullptr, nullptr};
  const I420_PLANES* out = store ? &outPlanes : nullptr;
  const TNR_TABLES* t = shell->pTnrTables;
  const Weights wt{ClampWeight(shell->TnrParams.StrongWeight), ClampWeight(shell->TnrParams.WeakWeight)};
  SIMD_TNR_LIMITS lim;
  const int path = ChoosePath(t, wt, &lim);
  if (path == TNR_PATH_AVX512) {
    const SIMD_TNR_PAIR first = PairAt(cur, ref, out, w, 0);
    Simd_TnrFrameAvx512(&lim, &first, w, h / 2);
    return;
  }
  const int cw = w / 2;
  int lastOfPrevious = 0;
  for (int i2 = 0; i2 < h / 2; ++i2) {
    const SIMD_TNR_PAIR p = PairAt(cur, ref, out, w, i2);
    const PairRule rule = RuleOf(t, p, cw, i2, &lastOfPrevious);
    const int j = path == TNR_PATH_AVX2 ? Simd_TnrPairAvx2(&lim, &p, w, &rule) : 0;
    PairColumns(wt, t, p, rule, j / 2, cw);
  }
}

}  // namespace

void TNR_Process(CShell* shell, int w, int h) {
  if (!FitsHalfBuffer(shell, w, h)) return;
  Process(shell, w, h, nullptr);
}

// The reference holds what earlier frames showed. Blended into the privacy picture it would let
// the camera's scene through (where the two differ little, as in a dark scene), and blended into
// the scene it would leave a trace of the privacy picture; so it restarts at every change.
void CShell_TnrFollowPrivacy(CShell* shell, BOOL privacy) {
  const UCHAR on = privacy ? 1 : 0;
  if (on != shell->bReferencePrivacy) shell->bResetReference = 1;
  shell->bReferencePrivacy = on;
}

void CShell_TnrStep(CShell* shell) {
  const int w = shell->pScaleContext->OutputWidth;
  const int h = shell->pScaleContext->OutputHeight;
  if (shell->bResetReference || g_bResetTnrReference) {
    shell->pTnrReference = shell->pWorkFrame;
    g_bResetTnrReference = 0;
  }
  if (!shell->pTnrReference) shell->pTnrReference = shell->pWorkFrame;
  if (!shell->bTnrActive) return;
  if (!FitsHalfBuffer(shell, w, h)) return;
  // The result is the next reference (unless the reference stays the working frame),
  // written by the blending pass itself, also when the reference is read from there.
  const bool keep = !shell->bResetReference;
  Process(shell, w, h, keep ? shell->pReferenceBuffer : nullptr);
  if (keep) shell->pTnrReference = shell->pReferenceBuffer;
}
