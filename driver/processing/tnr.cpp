// Temporal noise reduction: each luma sample of the working frame is blended with the
// reference where the luma difference is small against a brightness-dependent threshold
// and the chroma differences pass their tables; the chroma of a 2 x 2 block is blended
// with each of its luma samples that pass (except on row 0 and in column 0).
#include "tnr.h"

#include <ippframe.h>

#include "shell.h"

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

// The reference copy lives in the lower half of pReferenceBuffer and the difference planes
// in the upper half, so neither depends on the size of the bound camera frame.
bool FitsHalfBuffer(const CShell* shell, int w, int h) {
  return w > 0 && h > 0 && (w % 2) == 0 && (h % 2) == 0 && FrameBytes(w, h) <= shell->nFrameBufferSize / 2;
}

PUCHAR DifferenceScratch(const CShell* shell) { return shell->pReferenceBuffer + shell->nFrameBufferSize / 2; }

void AbsDiffPlanes(const Frame420& cur, const Frame420& ref, const Frame420& diff, int w, int h) {
  ippiAbsDiff_8u_C1R(cur.y, w, ref.y, w, diff.y, w, IppiSize{w, h});
  ippiAbsDiff_8u_C1R(cur.u, w / 2, ref.u, w / 2, diff.u, w / 2, IppiSize{w / 2, h / 2});
  ippiAbsDiff_8u_C1R(cur.v, w / 2, ref.v, w / 2, diff.v, w / 2, IppiSize{w / 2, h / 2});
}

void CopyPlanes(const Frame420& src, const Frame420& dst, int w, int h) {
  ippiCopy_8u_C1R(src.y, w, dst.y, w, IppiSize{w, h});
  ippiCopy_8u_C1R(src.u, w / 2, dst.u, w / 2, IppiSize{w / 2, h / 2});
  ippiCopy_8u_C1R(src.v, w / 2, dst.v, w / 2, IppiSize{w / 2, h / 2});
}

inline UCHAR Blend(unsigned m, unsigned cur, unsigned ref) {
  return static_cast<UCHAR>((m * cur + (32 - m) * ref + 16) >> 5);
}

// What one row needs besides its own samples.
struct RowContext {
  const TNR_TABLES* t;
  unsigned strong;  // weights, clamped to 0..32
  unsigned weak;
  int width;
};

// Weight for one luma sample, or -1 when it is left alone.
inline int ChooseWeight(const RowContext& rc, unsigned y, unsigned r, unsigned dy, unsigned du, unsigned dv) {
  const int d = g_TnrThresholdCurve[y > r ? y : r];
  if (static_cast<int>(4 * dy) < d && rc.t->StrongU[du] && rc.t->StrongV[dv]) return static_cast<int>(rc.strong);
  if (static_cast<int>(16 * dy) < 3 * d && rc.t->WeakU[du] && rc.t->WeakV[dv]) return static_cast<int>(rc.weak);
  return -1;
}

// One luma row. c is the chroma index carried into column 0 (and used along row 0);
// blendChroma is false on row 0. Returns the chroma index the row ends with.
size_t ProcessRow(const RowContext& rc, const Frame420& cur, const Frame420& ref, const Frame420& diff,
                  size_t row, size_t chromaRow, size_t c, bool blendChroma) {
  PUCHAR y = cur.y + row;
  const PUCHAR ry = ref.y + row;
  const PUCHAR dy = diff.y + row;
  for (int j = 0; j < rc.width; ++j) {
    const bool chroma = blendChroma && j > 0;
    if (chroma) c = chromaRow + (j >> 1);
    const int m = ChooseWeight(rc, y[j], ry[j], dy[j], diff.u[c], diff.v[c]);
    if (m < 0) continue;
    y[j] = Blend(m, y[j], ry[j]);
    if (chroma) {
      cur.u[c] = Blend(m, cur.u[c], ref.u[c]);
      cur.v[c] = Blend(m, cur.v[c], ref.v[c]);
    }
  }
  return c;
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
  const Frame420 diff = PlanesOf(DifferenceScratch(shell), w, h);
  AbsDiffPlanes(cur, ref, diff, w, h);
  const RowContext rc{shell->pTnrTables, ClampWeight(shell->TnrParams.StrongWeight),
                      ClampWeight(shell->TnrParams.WeakWeight), w};
  size_t c = 0;
  for (int i = 0; i < h; ++i) {
    const size_t chromaRow = static_cast<size_t>(w >> 1) * (i >> 1);
    c = ProcessRow(rc, cur, ref, diff, static_cast<size_t>(i) * w, chromaRow, c, i > 0);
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
