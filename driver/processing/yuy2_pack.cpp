// The working frame (output size) packed into YUY2: for each pixel pair of row i the bytes
// luma[i][j], U[i/2][j/2], luma[i][j+1], V[i/2][j/2], so each chroma row serves two output
// rows. The plain loop is the reference; the vector rows write the same bytes.
#include "yuy2_pack.h"

#include "i420_planes.h"
#include "shell.h"
#include "simd_rows.h"

int g_PackWidestPath = PACK_PATH_AVX512;

namespace {

void PackRowYUY2(const UCHAR* y, const UCHAR* u, const UCHAR* v, int pairs, UCHAR* out) {
  for (int k = 0; k < pairs; ++k) {
    out[4 * k] = y[2 * k];
    out[4 * k + 1] = u[k];
    out[4 * k + 2] = y[2 * k + 1];
    out[4 * k + 3] = v[k];
  }
}

// The rows the widest allowed vector path packs: all of them, or none.
int VectorRows(const SIMD_PACK_FRAME& f) {
  if (f.Pairs <= 0 || f.Rows <= 0) return 0;
  if (g_PackWidestPath >= PACK_PATH_AVX512 && Simd_HasAvx512()) return Simd_PackYuy2FrameAvx512(&f);
  if (g_PackWidestPath >= PACK_PATH_AVX2 && Simd_HasAvx2()) return Simd_PackYuy2FrameAvx2(&f);
  return 0;
}

}  // namespace

void CShell_I420ToYUY2(CShell* shell) {
  const SCALE_CONTEXT* s = shell->pScaleContext;
  const int w = s->OutputWidth;
  const int h = s->OutputHeight;
  const I420_PLANES src = I420_PlanesOf(shell->pWorkFrame, w, h);
  const ptrdiff_t rowBytes = static_cast<ptrdiff_t>(w) * 2;
  // Flipped, the first source row goes to the last output row and the rows run backwards.
  PUCHAR first = shell->pOutput + (shell->bFlip && h > 0 ? (h - 1) * rowBytes : 0);
  const SIMD_PACK_FRAME f{src.y, src.u, src.v, static_cast<size_t>(w), static_cast<size_t>(w / 2), w / 2, h, first,
                          shell->bFlip ? -rowBytes : rowBytes};
  for (int i = VectorRows(f); i < h; ++i) {
    const size_t c = static_cast<size_t>(i / 2) * f.ChromaStride;
    PackRowYUY2(f.Y + static_cast<size_t>(i) * f.LumaStride, f.U + c, f.V + c, f.Pairs, f.Out + i * f.OutStride);
  }
}
