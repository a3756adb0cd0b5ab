// Conversions between the camera's YUY2, the planar 4:2:0 working frame and the output
// formats (the pack into YUY2 output is in yuy2_pack.cpp). Each routine splits into bookkeeping (geometry, plane pointers, flip) and a row
// loop that sees only the bytes of one row.
#include <cstring>

#include "i420_planes.h"
#include "shell.h"
#include "simd_rows.h"

namespace {

// --- Plane geometry -------------------------------------------------------------------------

// Memory row of output row i of a plane of n rows, flipped or not.
int OutputRow(int i, int n, int flip) { return flip ? n - 1 - i : i; }

// --- Row loops ---------------------------------------------------------------------------------

// One even YUY2 row: luma and the row's chroma. The vector row does whole groups of pairs
// where the CPU has it; this loop does the rest of the row.
void UnpackRowWithChroma(const UCHAR* in, int groups, UCHAR* y, UCHAR* u, UCHAR* v, bool vector) {
  for (int k = vector ? Simd_UnpackYuy2RowAvx2(in, groups, y, u, v) : 0; k < groups; ++k) {
    y[2 * k] = in[4 * k];
    u[k] = in[4 * k + 1];
    y[2 * k + 1] = in[4 * k + 2];
    v[k] = in[4 * k + 3];
  }
}

// One odd YUY2 row: luma only; its chroma is dropped.
void UnpackRowLuma(const UCHAR* in, int groups, UCHAR* y, bool vector) {
  for (int k = vector ? Simd_UnpackYuy2RowAvx2(in, groups, y, nullptr, nullptr) : 0; k < groups; ++k) {
    y[2 * k] = in[4 * k];
    y[2 * k + 1] = in[4 * k + 2];
  }
}

void SampleRow(const UCHAR* src, int step, int width, UCHAR* out) {
  if (step == 1) {
    memcpy(out, src, width);
    return;
  }
  for (int j = 0; j < width; ++j) out[j] = src[j * step];
}

// Integer BT.601 with a 9-bit fraction: each channel Y x 512 plus its chroma term, clamped
// to 0..255 x 512 and shifted down without rounding.
constexpr int kRgbMax = 255 << 9;

inline UCHAR ClampRgb(int v) {
  v = v < 0 ? 0 : v;
  v = v > kRgbMax ? kRgbMax : v;
  return static_cast<UCHAR>(v >> 9);
}

inline void StoreBgr(UCHAR* out, int y512, int tb, int tg, int tr) {
  out[0] = ClampRgb(y512 + tb);
  out[1] = ClampRgb(y512 - tg);
  out[2] = ClampRgb(y512 + tr);
}

// Contiguous samples: each chroma pair serves two neighbouring pixels. The vector row does
// whole groups of pixels where the CPU has it; this loop does the rest of the row.
void RgbRowContiguous(const UCHAR* y, const UCHAR* u, const UCHAR* v, int pairs, UCHAR* out, bool vector) {
  int k = vector ? Simd_RgbRowContiguousAvx2(y, u, v, pairs, out) : 0;
  for (; k < pairs; ++k) {
    const int cb = u[k] - 128;
    const int cr = v[k] - 128;
    const int tb = 907 * cb;
    const int tg = 365 * cr + 176 * cb;
    const int tr = 717 * cr;
    StoreBgr(out + 6 * k, y[2 * k] * 512, tb, tg, tr);
    StoreBgr(out + 6 * k + 3, y[2 * k + 1] * 512, tb, tg, tr);
  }
}

// Decimated samples: luma every step-th sample, chroma every step-th chroma sample.
void RgbRowSampled(const UCHAR* y, const UCHAR* u, const UCHAR* v, int step, int width, UCHAR* out) {
  for (int j = 0; j < width; ++j) {
    const int c = (j / 2) * step;
    const int cb = u[c] - 128;
    const int cr = v[c] - 128;
    StoreBgr(out + 3 * j, y[j * step] * 512, 907 * cb, 365 * cr + 176 * cb, 717 * cr);
  }
}

// --- Sampling geometry shared by the I420 and RGB24 writers --------------------------------------

struct Sampling {
  I420_PLANES src;
  int stride;  // luma stride; chroma stride is half of it
  int x;       // crop origin
  int y;
  int sx;  // sample steps
  int sy;
  int outW;
  int outH;
};

// The window is the output size times the decimation: the converters read it sample by sample.
bool WindowIsSampled(const SCALE_CONTEXT* s) {
  return s->CropWidth == s->OutputWidth << s->HorizontalShift && s->CropHeight == s->OutputHeight << s->VerticalShift;
}

// A window that must be scaled (a zoom, or a size that is not the frame's over a power of two,
// such as 176 x 144 out of 640 x 480) is resized to the output into the work frame's room past
// its layout, which the converters then read one sample per pixel. NULL when there is no room
// or the resize fails.
PUCHAR ResizedWindow(CShell* shell) {
  const SCALE_CONTEXT* s = shell->pScaleContext;
  const size_t layout = I420_FrameBytes(s->FrameWidth, s->FrameHeight);
  if (layout + I420_FrameBytes(s->OutputWidth, s->OutputHeight) > shell->nFrameBufferSize) return NULL;
  PUCHAR scaled = shell->pWorkFrame + layout;
  int status = CShell_ResizeI420Window(shell, shell->pWorkFrame, s->FrameWidth, s->FrameHeight, s->CropX, s->CropY,
                                       s->CropWidth, s->CropHeight, scaled, s->OutputWidth, s->OutputHeight);
  return status == 0 ? scaled : NULL;
}

Sampling SamplingOf(CShell* shell) {
  const SCALE_CONTEXT* s = shell->pScaleContext;
  PUCHAR scaled = WindowIsSampled(s) ? NULL : ResizedWindow(shell);
  if (scaled) {
    return Sampling{I420_PlanesOf(scaled, s->OutputWidth, s->OutputHeight), s->OutputWidth, 0, 0, 1, 1,
                    s->OutputWidth, s->OutputHeight};
  }
  return Sampling{I420_PlanesOf(shell->pWorkFrame, s->FrameWidth, s->FrameHeight),
                  s->FrameWidth,
                  s->CropX,
                  s->CropY,
                  1 << s->HorizontalShift,
                  1 << s->VerticalShift,
                  s->OutputWidth,
                  s->OutputHeight};
}

const UCHAR* LumaRow(const Sampling& g, int i) {
  return g.src.y + static_cast<size_t>(g.y + i * g.sy) * g.stride + g.x;
}

size_t ChromaOffset(const Sampling& g, int i2) {
  return static_cast<size_t>(g.y / 2 + i2 * g.sy) * (g.stride / 2) + g.x / 2;
}

}  // namespace

// --- YUY2 to the working frame -------------------------------------------------------------------

void CShell_YUY2ToI420Layout(CShell* shell, int w, int h) {
  const CROP_CONTEXT* crop = Crop_Get(shell->pCropContext);
  if (w <= 0 || h <= 0 || I420_FrameBytes(w, h) > shell->nFrameBufferSize) return;
  // Rows and groups beyond the layout would land in another plane or past the buffer.
  const int rows = crop->Rows < h ? crop->Rows : h;
  const int groups = crop->RowBytes / 4 < w / 2 ? crop->RowBytes / 4 : w / 2;
  const I420_PLANES out = I420_PlanesOf(shell->pWorkFrame, w, h);
  const bool vector = Simd_HasAvx2();
  for (int r = 0; r < rows; r += 2) {
    const UCHAR* in = shell->pInput + static_cast<size_t>(r) * crop->RowBytes;
    const size_t chroma = static_cast<size_t>(r / 2) * (w / 2);
    UnpackRowWithChroma(in, groups, out.y + static_cast<size_t>(r) * w, out.u + chroma, out.v + chroma, vector);
    if (r + 1 < rows) UnpackRowLuma(in + crop->RowBytes, groups, out.y + static_cast<size_t>(r + 1) * w, vector);
  }
}

void CShell_YUY2ToI420(CShell* shell) {
  const SCALE_CONTEXT* s = shell->pScaleContext;
  int w = s->CropWidth;
  int h = s->CropHeight;
  if (w != s->OutputWidth || h != s->OutputHeight) {
    w = 640;
    h = (s->OutputWidth == 320 && s->OutputHeight == 184) ? 360 : 480;
    // A zoom window is cut out of the camera frame as it is, at any size.
    if (shell->bZoomWindow) CShell_ZoomFrameSize(shell, &w, &h);
  }
  CShell_YUY2ToI420Layout(shell, w, h);
}

// --- Working frame to the outputs --------------------------------------------------------------------

void CShell_I420ToI420(CShell* shell) {
  const Sampling g = SamplingOf(shell);
  const I420_PLANES out = I420_PlanesOf(shell->pOutput, g.outW, g.outH);
  for (int i = 0; i < g.outH; ++i) {
    SampleRow(LumaRow(g, i), g.sx, g.outW, out.y + static_cast<size_t>(OutputRow(i, g.outH, shell->bFlip)) * g.outW);
  }
  const int cw = g.outW / 2;
  const int ch = g.outH / 2;
  for (int i2 = 0; i2 < ch; ++i2) {
    const size_t in = ChromaOffset(g, i2);
    const size_t o = static_cast<size_t>(OutputRow(i2, ch, shell->bFlip)) * cw;
    SampleRow(g.src.u + in, g.sx, cw, out.u + o);
    SampleRow(g.src.v + in, g.sx, cw, out.v + o);
  }
}

void CShell_I420ToRGB24(CShell* shell) {
  const Sampling g = SamplingOf(shell);
  const size_t rowBytes = static_cast<size_t>(g.outW) * 3;
  const bool vector = Simd_HasAvx2();
  for (int i = 0; i < g.outH; ++i) {
    const size_t c = ChromaOffset(g, i / 2);
    UCHAR* out = shell->pOutput + static_cast<size_t>(OutputRow(i, g.outH, shell->bFlip)) * rowBytes;
    if (g.sx == 1) {
      RgbRowContiguous(LumaRow(g, i), g.src.u + c, g.src.v + c, g.outW / 2, out, vector);
    } else {
      RgbRowSampled(LumaRow(g, i), g.src.u + c, g.src.v + c, g.sx, g.outW, out);
    }
  }
}
