// Temporal noise reduction: each luma sample of the working frame is blended with the
// reference where the luma difference is small against a brightness-dependent threshold
// and the chroma differences pass their tables; the chroma of a 2 x 2 block is blended
// with each of its luma samples that pass (except on row 0 and in column 0).
#include "tnr.h"

#include <ippframe.h>

#include "shell.h"
#include "simd_rows.h"

int g_TnrKnots[TNR_KNOT_COUNT];
int g_TnrThresholdCurve[256];
UCHAR g_bResetTnrReference = 1;

namespace {

struct Frame420 {
  PUCHAR y;
  PUCHAR u;
  PUCHAR v;
};

Frame420 PlanesOf(PUCHAR base, int w, int h) {
  const size_t luma = static_cast<size_t>(w) * h;
  return Frame420{base, base + luma, base + luma + luma / 4};
}

size_t FrameBytes(int w, int h) { return static_cast<size_t>(w) * h * 3 / 2; }

// The reference copy lives in the lower half of pReferenceBuffer, so it never depends on
// the size of the bound camera frame.
bool FitsHalfBuffer(const CShell* shell, int w, int h) {
  return w > 0 && h > 0 && (w % 2) == 0 && (h % 2) == 0 && FrameBytes(w, h) <= shell->nFrameBufferSize / 2;
}

void CopyPlanes(const Frame420& src, const Frame420& dst, int w, int h) {
  ippiCopy_8u_C1R(src.y, w, dst.y, w, IppiSize{w, h});
  ippiCopy_8u_C1R(src.u, w / 2, dst.u, w / 2, IppiSize{w / 2, h / 2});
  ippiCopy_8u_C1R(src.v, w / 2, dst.v, w / 2, IppiSize{w / 2, h / 2});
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

inline int ChromaFlags(const TNR_TABLES* t, UCHAR u, UCHAR ur, UCHAR v, UCHAR vr) {
  const int du = AbsDiff(u, ur);
  const int dv = AbsDiff(v, vr);
  return (t->StrongU[du] && t->StrongV[dv] ? kStrongOk : 0) | (t->WeakU[du] && t->WeakV[dv] ? kWeakOk : 0);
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
struct PairRule {
  int rowAFlags;  // row 0: the flags of chroma sample 0; otherwise -1 (row A uses its own)
  int firstA;     // flags of column 0 of row A and row B
  int firstB;
};

// Columns 2c and 2c + 1 of both rows for chroma samples c in [c, end).
void PairColumns(const Weights& wt, const TNR_TABLES* t, const SIMD_TNR_PAIR& p, const PairRule& rule, int c,
                 int end) {
  for (; c < end; ++c) {
    const int flags = ChromaFlags(t, p.U[c], p.RefU[c], p.V[c], p.RefV[c]);
    const bool ownA = rule.rowAFlags < 0;
    for (int row = 0; row < 2; ++row) {
      const bool a = row == 0;
      PUCHAR y = a ? p.YA : p.YB;
      const UCHAR* r = a ? p.RefA : p.RefB;
      for (int j = 2 * c; j < 2 * c + 2; ++j) {
        const bool first = j == 0;
        const int f = first ? (a ? rule.firstA : rule.firstB) : (a && !ownA ? rule.rowAFlags : flags);
        const unsigned m = LumaWeight(wt, y[j], r[j], f);
        y[j] = Blend(m, y[j], r[j]);
        if (!first && (!a || ownA)) {
          p.U[c] = Blend(m, p.U[c], p.RefU[c]);
          p.V[c] = Blend(m, p.V[c], p.RefV[c]);
        }
      }
    }
  }
}

// Number of leading non-zero entries of a pass table, or -1 when a later entry is non-zero
// (the table is not a threshold).
int ThresholdOf(const UCHAR table[256]) {
  int n = 0;
  while (n < 256 && table[n]) ++n;
  for (int i = n; i < 256; ++i) {
    if (table[i]) return -1;
  }
  return n;
}

// The vector rows test the curve and the tables in the form TNR_SetParameters builds them;
// false (the plain loop does the frame) when they have another form or the CPU lacks AVX2.
bool VectorLimits(const TNR_TABLES* t, const Weights& wt, SIMD_TNR_LIMITS* lim) {
  if (!Simd_HasAvx2()) return false;
  for (int k = 0; k < TNR_KNOT_COUNT; ++k) {
    if (g_TnrKnots[k] < 0 || g_TnrKnots[k] > 255) return false;
    lim->Knots[k] = static_cast<UCHAR>(g_TnrKnots[k]);
  }
  for (int i = 0; i < 256; ++i) {
    const int k = i / 32;
    const int f = i % 32;
    if (g_TnrThresholdCurve[i] != (lim->Knots[k] * (32 - f) + lim->Knots[k + 1] * f + 16) >> 5) return false;
  }
  lim->StrongU = ThresholdOf(t->StrongU);
  lim->StrongV = ThresholdOf(t->StrongV);
  lim->WeakU = ThresholdOf(t->WeakU);
  lim->WeakV = ThresholdOf(t->WeakV);
  lim->Strong = static_cast<UCHAR>(wt.strong);
  lim->Weak = static_cast<UCHAR>(wt.weak);
  return lim->StrongU >= 0 && lim->StrongV >= 0 && lim->WeakU >= 0 && lim->WeakV >= 0;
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

void TNR_Process(CShell* shell, int w, int h) {
  if (!FitsHalfBuffer(shell, w, h)) return;
  const Frame420 cur = PlanesOf(shell->pWorkFrame, w, h);
  const Frame420 ref = PlanesOf(shell->pTnrReference, w, h);
  const TNR_TABLES* t = shell->pTnrTables;
  const Weights wt{ClampWeight(shell->TnrParams.StrongWeight), ClampWeight(shell->TnrParams.WeakWeight)};
  SIMD_TNR_LIMITS lim;
  const bool vector = VectorLimits(t, wt, &lim);
  const int cw = w / 2;
  int lastOfPrevious = 0;  // flags of the chroma sample the previous row pair ended with
  for (int i2 = 0; i2 < h / 2; ++i2) {
    const size_t row = static_cast<size_t>(2 * i2) * w;
    const size_t chroma = static_cast<size_t>(i2) * cw;
    const SIMD_TNR_PAIR p{cur.y + row,    cur.y + row + w, ref.y + row,    ref.y + row + w,
                          cur.u + chroma, cur.v + chroma,  ref.u + chroma, ref.v + chroma};
    const int last = ChromaFlags(t, p.U[cw - 1], p.RefU[cw - 1], p.V[cw - 1], p.RefV[cw - 1]);
    PairRule rule{-1, lastOfPrevious, last};
    if (i2 == 0) {
      const int first = ChromaFlags(t, p.U[0], p.RefU[0], p.V[0], p.RefV[0]);
      rule = PairRule{first, first, first};
    }
    const int j = vector ? Simd_TnrPairAvx2(&lim, &p, w, rule.rowAFlags, rule.firstA, rule.firstB) : 0;
    PairColumns(wt, t, p, rule, j / 2, cw);
    lastOfPrevious = last;
  }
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
  TNR_Process(shell, w, h);
  if (!shell->bResetReference) {
    shell->pTnrReference = shell->pReferenceBuffer;
    CopyPlanes(PlanesOf(shell->pWorkFrame, w, h), PlanesOf(shell->pReferenceBuffer, w, h), w, h);
  }
}
