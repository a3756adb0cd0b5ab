// Crop window, scale parameters and the bilinear rescale of a planar 4:2:0 frame.
#include "crop_scale.h"

#include <ippcore.h>
#include <ippframe.h>

#include "shell.h"

namespace {

constexpr int kWindowAlignX = 16;
constexpr int kWindowAlignY = 8;

// The crop window is widened to 16 x 8 steps. Integer division truncates toward zero, so these
// round as named only for non-negative values, for example AlignDown(37, 16) = 32 and AlignUp(37,
// 16) = 48. Crop_SetWindow rejects negative input before calling them.
int AlignDown(int v, int a) { return (v / a) * a; }
int AlignUp(int v, int a) { return ((v + a - 1) / a) * a; }

// Returns a zeroed T from paged pool under the shell tag, or NULL when the pool allocation fails;
// CropScale_Free releases it with the same tag.
template <typename T>
T* AllocateZeroed() {
  auto* p = static_cast<T*>(ExAllocatePoolWithTag(PagedPool, sizeof(T), LUMACAP_TAG_SHELL));
  if (p) RtlZeroMemory(p, sizeof(T));
  return p;
}

}  // namespace

CROP_CONTEXT* Crop_Create(void) { return AllocateZeroed<CROP_CONTEXT>(); }

SCALE_CONTEXT* Scale_Create(void) { return AllocateZeroed<SCALE_CONTEXT>(); }

void CropScale_Free(void* context) {
  if (context) ExFreePoolWithTag(context, LUMACAP_TAG_SHELL);
}

CROP_CONTEXT* Crop_Get(CROP_CONTEXT* context) { return context; }

// All checks come before the first write, so a rejected window leaves the context as it was.
// Example: x = 37 and w = 100 give WindowX = 32 and WindowWidth = AlignUp(100 + 5, 16) = 112,
// which covers 32..143 and so the requested 37..136.
int Crop_SetWindow(CROP_CONTEXT* context, int rowBytes, int rows, int frameW, int frameH, int x, int y, int w,
                   int h) {
  // A negative origin or size would address memory before the frame.
  if (x < 0 || y < 0 || w < 0 || h < 0) return 0;
  if (x + w > frameW || y + h > frameH) return 0;
  context->RowBytes = rowBytes;
  context->Rows = rows;
  context->FrameWidth = frameW;
  context->FrameHeight = frameH;
  context->WindowX = AlignDown(x, kWindowAlignX);
  context->WindowY = AlignDown(y, kWindowAlignY);
  context->WindowWidth = AlignUp(w + x % kWindowAlignX, kWindowAlignX);
  context->WindowHeight = AlignUp(h + y % kWindowAlignY, kWindowAlignY);
  return 1;
}

// shifts are unsigned, so a single comparison bounds each to 0..2. Only after every check passes
// are all twelve fields replaced together, in the declaration order of SCALE_CONTEXT.
int Scale_Set(SCALE_CONTEXT* context, int frameW, int frameH, int x, int y, int w, int h, int outW, int outH,
              const ULONG* shifts, const int* scales) {
  if (shifts[0] > SCALE_MAX_SHIFT || shifts[1] > SCALE_MAX_SHIFT) return 0;
  for (int i = 0; i < 2; ++i) {
    if (scales[i] < SCALE_MIN_FACTOR || scales[i] > SCALE_MAX_FACTOR) return 0;
  }
  if (w > frameW || h > frameH || outW > frameW || outH > frameH) return 0;
  if (x < 0 || y < 0 || w < 0 || h < 0 || outW < 0 || outH < 0) return 0;
  *context = SCALE_CONTEXT{frameW,
                           frameH,
                           x,
                           y,
                           w,
                           h,
                           outW,
                           outH,
                           static_cast<int>(shifts[0]),
                           static_cast<int>(shifts[1]),
                           scales[0],
                           scales[1]};
  return 1;
}

// Each setter leaves its context unchanged when it rejects the values, and both results are
// dropped here. So one context can take the new values while the other keeps the old ones.
static void ApplyCropScale(CShell* shell, const SHELL_CROP_SCALE_SET& s) {
  Crop_SetWindow(shell->pCropContext, s.RowBytes, s.Rows, s.FrameWidth, s.FrameHeight, s.CropX, s.CropY,
                 s.CropWidth, s.CropHeight);
  Scale_Set(shell->pScaleContext, s.FrameWidth, s.FrameHeight, s.CropX, s.CropY, s.CropWidth, s.CropHeight,
            s.OutputWidth, s.OutputHeight, s.Shift, s.Scale);
}

// Always returns 1. With defer set, the values are only saved, and the next
// CShell_ApplyPendingCropScale applies them; a second deferred call before then replaces the saved
// set.
int CShell_SetCropScale(CShell* shell, int rowBytes, int rows, int frameW, int frameH, int x, int y, int w, int h,
                        int outW, int outH, const ULONG* shifts, const int* scales, int defer) {
  SHELL_CROP_SCALE_SET set{rowBytes, rows, frameW, frameH, x, y, w, h, outW, outH,
                           {shifts[0], shifts[1]}, {scales[0], scales[1]}};
  if (defer) {
    shell->SavedCropScale = set;
    shell->bCropScalePending = 1;
    shell->nCropScaleDelay = 1;
  } else {
    ApplyCropScale(shell, set);
  }
  return 1;
}

// The delay counts calls. CShell_SetCropScale sets it to 1, so the first call after that takes it
// to 0, clears the pending flag and applies the saved set.
void CShell_ApplyPendingCropScale(CShell* shell) {
  if (!shell->bCropScalePending) return;
  if (--shell->nCropScaleDelay > 0) return;
  shell->bCropScalePending = 0;
  ApplyCropScale(shell, shell->SavedCropScale);
}

// Saves the scale context, the pending flag and the flip, then installs a geometry that takes the
// whole frameW x frameH frame to w x h with no decimation and full scale. Clearing the pending
// flag keeps a deferred crop and scale from landing during the side picture. CShell_EndSidePicture
// restores all three, so a flip set in between is undone.
void CShell_BeginSidePicture(CShell* shell, int frameW, int frameH, int w, int h, SHELL_STREAM_GEOMETRY* saved) {
  saved->Scale = *shell->pScaleContext;
  saved->bCropScalePending = shell->bCropScalePending;
  saved->bFlip = shell->bFlip;
  *shell->pScaleContext =
      SCALE_CONTEXT{frameW, frameH, 0, 0, frameW, frameH, w, h, 0, 0, SCALE_MAX_FACTOR, SCALE_MAX_FACTOR};
  shell->bCropScalePending = 0;
}

void CShell_EndSidePicture(CShell* shell, const SHELL_STREAM_GEOMETRY* saved) {
  *shell->pScaleContext = saved->Scale;
  shell->bCropScalePending = saved->bCropScalePending;
  shell->bFlip = saved->bFlip;
}

// Works like CShell_BeginSidePicture with a w x h output. It also replaces the crop context with
// one whose window is the whole w x h frame, read at rowBytes per row; CShell_EndWholeFrame
// restores both contexts.
void CShell_BeginWholeFrame(CShell* shell, int rowBytes, int w, int h, SHELL_WHOLE_FRAME_GEOMETRY* saved) {
  saved->Crop = *shell->pCropContext;
  CShell_BeginSidePicture(shell, w, h, w, h, &saved->Stream);
  *shell->pCropContext = CROP_CONTEXT{rowBytes, h, w, h, 0, 0, w, h};
}

void CShell_EndWholeFrame(CShell* shell, const SHELL_WHOLE_FRAME_GEOMETRY* saved) {
  CShell_EndSidePicture(shell, &saved->Stream);
  *shell->pCropContext = saved->Crop;
}

// --- Rescale --------------------------------------------------------------------------------------

namespace {

// One resize specification and its work buffer, for one plane size pair.
struct PlaneResizer {
  IppiSize src;
  IppiSize dst;
  IppiResizeSpec_32f* spec;
  Ipp8u* buffer;
};

void ReleaseResizer(PlaneResizer* r) {
  ippsFree(r->buffer);
  ippsFree(r->spec);
  r->buffer = nullptr;
  r->spec = nullptr;
}

// Sizes a linear specification without antialiasing for src to dst and allocates it. A null
// allocation is not reported here; PrepareResizers catches it.
int AllocateSpec(PlaneResizer* r) {
  int specSize = 0;
  int initSize = 0;
  IppStatus status = ippiResizeGetSize_8u(r->src, r->dst, ippLinear, 0, &specSize, &initSize);
  if (status != ippStsNoErr) return status;
  r->spec = reinterpret_cast<IppiResizeSpec_32f*>(ippsMalloc_8u(specSize));
  return ippStsNoErr;
}

// The buffer size is taken from the specification for one channel, so the specification must
// already be initialized. Returns ippStsNoMemErr when the allocation fails.
int AllocateBuffer(PlaneResizer* r) {
  int bufferSize = 0;
  IppStatus status = ippiResizeGetBufferSize_8u(r->spec, r->dst, 1, &bufferSize);
  if (status != ippStsNoErr) return status;
  r->buffer = ippsMalloc_8u(bufferSize);
  return r->buffer ? ippStsNoErr : ippStsNoMemErr;
}

// Writes the whole dst size from origin (0, 0), with a row step equal to the output width, so each
// output plane is packed with no padding. Border pixels are replicated.
int ResizePlane(const PlaneResizer& r, const Ipp8u* src, int srcStep, Ipp8u* dst) {
  return ippiResizeLinear_8u_C1R(src, srcStep, dst, r.dst.width, IppiPoint{0, 0}, r.dst, ippBorderRepl, nullptr,
                                 r.spec, r.buffer);
}

// Specifications and buffers for luma and chroma; ippStsNoErr or the first failure, with
// everything released on failure.
int PrepareResizers(PlaneResizer* luma, PlaneResizer* chroma, const Ipp8u* src) {
  // The order matters: both specifications are sized first, then checked along with src, then
  // initialized, and only then are the buffers sized from them.
  int status = AllocateSpec(luma);
  if (status == ippStsNoErr) status = AllocateSpec(chroma);
  if (status != ippStsNoErr) return status;
  if (!src || !luma->spec || !chroma->spec) return ippStsNoMemErr;
  status = ippiResizeLinearInit_8u(luma->src, luma->dst, luma->spec);
  if (status == ippStsNoErr) status = ippiResizeLinearInit_8u(chroma->src, chroma->dst, chroma->spec);
  if (status != ippStsNoErr) return status;
  status = AllocateBuffer(luma);
  if (status == ippStsNoErr) status = AllocateBuffer(chroma);
  return status;
}

}  // namespace

int CShell_ResizeI420(CShell* shell, PUCHAR src, PUCHAR dst, int srcW, int srcH, int dstW, int dstH) {
  return CShell_ResizeI420Window(shell, src, srcW, srcH, 0, 0, srcW, srcH, dst, dstW, dstH);
}

int CShell_ResizeI420Window(CShell*, PUCHAR src, int frameW, int frameH, int x, int y, int w, int h, PUCHAR dst,
                            int dstW, int dstH) {
  // The window must lie inside the frame on even coordinates, or the chroma planes would be
  // read outside their own rows.
  if (x < 0 || y < 0 || w < 2 || h < 2 || x + w > frameW || y + h > frameH || ((x | y) & 1)) return ippStsSizeErr;
  PlaneResizer luma{{w, h}, {dstW, dstH}, nullptr, nullptr};
  PlaneResizer chroma{{w / 2, h / 2}, {dstW / 2, dstH / 2}, nullptr, nullptr};
  int status = PrepareResizers(&luma, &chroma, src);
  if (status == ippStsNoErr) {
    // Both buffers use the I420 layout: Y of width x height, then U and V of a quarter each.
    // Example: frameW = 640, frameH = 480, x = 2 and y = 4 give lumaAt = 4 x 640 + 2 = 2,562 and
    // chromaAt = 2 x 320 + 1 = 641.
    const size_t srcLuma = static_cast<size_t>(frameW) * frameH;
    const size_t dstLuma = static_cast<size_t>(dstW) * dstH;
    const size_t lumaAt = static_cast<size_t>(y) * frameW + x;
    const size_t chromaAt = static_cast<size_t>(y / 2) * (frameW / 2) + x / 2;
    ResizePlane(luma, src + lumaAt, frameW, dst);
    ResizePlane(chroma, src + srcLuma + chromaAt, frameW / 2, dst + dstLuma);
    // Only this last plane's status is returned; the results of the two calls above are dropped.
    status = ResizePlane(chroma, src + srcLuma + srcLuma / 4 + chromaAt, frameW / 2, dst + dstLuma + dstLuma / 4);
  }
  // Runs on every path, including failures inside PrepareResizers, so the allocations of both
  // resizers are released before returning.
  ReleaseResizer(&luma);
  ReleaseResizer(&chroma);
  return status;
}
