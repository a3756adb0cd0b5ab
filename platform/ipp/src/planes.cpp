// Plane operations: copy, absolute difference, planar 4:2:0 to 4:2:2.
#include <cstring>

#include "ippframe.h"

namespace {

// Checks and runs single-channel 8-bit plane operations. Each public entry checks for null
// pointers, a positive size and steps no smaller than the row width, then walks rows by each
// plane's own step. The planar 4:2:0 to 4:2:2 conversion copies luma unchanged and repeats each
// chroma row vertically.
IppStatus CheckPlane(const void* a, const void* b, int stepA, int stepB, IppiSize roi) {
  if (!a || !b) return ippStsNullPtrErr;
  if (roi.width <= 0 || roi.height <= 0) return ippStsSizeErr;
  if (stepA < roi.width || stepB < roi.width) return ippStsStepErr;
  return ippStsNoErr;
}

void CopyRows(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, int width, int height) {
  // When both steps equal the width the rows are contiguous, so one memcpy of width times height
  // bytes replaces the per-row loop.
  if (srcStep == width && dstStep == width) {
    std::memcpy(dst, src, static_cast<size_t>(width) * height);
    return;
  }
  for (int y = 0; y < height; ++y) std::memcpy(dst + static_cast<ptrdiff_t>(y) * dstStep,
                                               src + static_cast<ptrdiff_t>(y) * srcStep, width);
}

// One row of |a - b|, written so the compiler keeps it in vector registers.
void AbsDiffRow(const Ipp8u* a, const Ipp8u* b, Ipp8u* d, int width) {
  for (int x = 0; x < width; ++x) {
    Ipp8u p = a[x];
    Ipp8u q = b[x];
    d[x] = static_cast<Ipp8u>(p > q ? p - q : q - p);
  }
}

}  // namespace

extern "C" {

IppStatus ippiCopy_8u_C1R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize) {
  IppStatus status = CheckPlane(pSrc, pDst, srcStep, dstStep, roiSize);
  if (status != ippStsNoErr) return status;
  CopyRows(pSrc, srcStep, pDst, dstStep, roiSize.width, roiSize.height);
  return ippStsNoErr;
}

IppStatus ippiAbsDiff_8u_C1R(const Ipp8u* pSrc1, int src1Step, const Ipp8u* pSrc2, int src2Step, Ipp8u* pDst,
                             int dstStep, IppiSize roiSize) {
  IppStatus status = CheckPlane(pSrc1, pSrc2, src1Step, src2Step, roiSize);
  // Checked in two passes because CheckPlane takes only two pointers; the second pass checks the
  // destination and its step against source 1.
  if (status == ippStsNoErr) status = CheckPlane(pSrc1, pDst, src1Step, dstStep, roiSize);
  if (status != ippStsNoErr) return status;
  for (int y = 0; y < roiSize.height; ++y) {
    AbsDiffRow(pSrc1 + static_cast<ptrdiff_t>(y) * src1Step, pSrc2 + static_cast<ptrdiff_t>(y) * src2Step,
               pDst + static_cast<ptrdiff_t>(y) * dstStep, roiSize.width);
  }
  return ippStsNoErr;
}

IppStatus ippiYCbCr420ToYCbCr422_8u_P3R(const Ipp8u* pSrc[3], int srcStep[3], Ipp8u* pDst[3], int dstStep[3],
                                        IppiSize roiSize) {
  if (!pSrc || !pDst || !srcStep || !dstStep) return ippStsNullPtrErr;
  for (int i = 0; i < 3; ++i) {
    if (!pSrc[i] || !pDst[i]) return ippStsNullPtrErr;
  }
  // Sizes under 2 are rejected; the chroma width cw is width/2 rounded down, e.g. width 7 gives cw
  // 3, leaving the odd last luma column without its own chroma column.
  if (roiSize.width < 2 || roiSize.height < 2) return ippStsSizeErr;
  int cw = roiSize.width / 2;
  if (srcStep[0] < roiSize.width || dstStep[0] < roiSize.width) return ippStsStepErr;
  for (int i = 1; i < 3; ++i) {
    if (srcStep[i] < cw || dstStep[i] < cw) return ippStsStepErr;
  }
  CopyRows(pSrc[0], srcStep[0], pDst[0], dstStep[0], roiSize.width, roiSize.height);
  for (int i = 1; i < 3; ++i) {
    for (int y = 0; y < roiSize.height; ++y) {
      // Destination rows 2k and 2k+1 both copy source chroma row k, cw bytes each, so each source
      // chroma plane is read for height/2 rows, rounded up.
      std::memcpy(pDst[i] + static_cast<ptrdiff_t>(y) * dstStep[i],
                  pSrc[i] + static_cast<ptrdiff_t>(y / 2) * srcStep[i], cw);
    }
  }
  return ippStsNoErr;
}

}  // extern "C"
