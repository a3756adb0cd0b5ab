// BGR to and from packed YCbCr 4:2:2.
#include "ippi.h"
#include "ycbcr.h"

using namespace ippimpl;

namespace {

// One row of channels-byte BGR pixels to YUY2.
void BgrRowTo422(const Ipp8u* src, int channels, Ipp8u* dst, int width) {
  // The first pixel's Cb is taken before the odd-width check, because the trailing pixel stores it
  // alone.
  for (int x = 0; x < width; x += 2) {
    const Ipp8u* p0 = src + x * channels;
    int cb = CbOf(p0[0], p0[1], p0[2]);
    dst[2 * x] = LumaOf(p0[0], p0[1], p0[2]);
    if (x + 1 == width) {  // trailing pixel of an odd row: Y and its own Cb
      dst[2 * x + 1] = Clamp(cb);
      break;
    }
    const Ipp8u* p1 = p0 + channels;
    int cr = CrOf(p0[0], p0[1], p0[2]);
    // The rounded mean of the pair: Cb 100 and 103 gives (203 + 1) >> 1 = 102.
    dst[2 * x + 1] = Clamp((cb + CbOf(p1[0], p1[1], p1[2]) + 1) >> 1);
    dst[2 * x + 2] = LumaOf(p1[0], p1[1], p1[2]);
    dst[2 * x + 3] = Clamp((cr + CrOf(p1[0], p1[1], p1[2]) + 1) >> 1);
  }
}

// One YUY2 row to channels-byte BGR pixels (alpha = aval for four channels).
void Row422ToBgr(const Ipp8u* src, Ipp8u* dst, int channels, int width, Ipp8u aval) {
  // Starts at 128 so that a one-pixel row, which never reads a Cr byte, uses 128.
  int cr = 128;
  for (int x = 0; x < width; ++x) {
    // Pixel x shares the 4-byte group at 4 x (x / 2), so pixels 2 and 3 both read bytes 4 to 7.
    const Ipp8u* pair = src + 4 * (x / 2);
    int cb = pair[1];
    // In a row 3 pixels wide, pixel 2 is last and even, so it reuses the Cr that pixels 0 and 1
    // read.
    if (x + 1 < width || x % 2 == 1) cr = pair[3];  // else: trailing pixel keeps the previous Cr
    Bgr bgr = BgrOf(src[2 * x], cb, cr);
    Ipp8u* out = dst + x * channels;
    out[0] = bgr.b;
    out[1] = bgr.g;
    out[2] = bgr.r;
    if (channels == 4) out[3] = aval;
  }
}

IppStatus BgrTo422(const Ipp8u* src, int srcStep, int channels, Ipp8u* dst, int dstStep, IppiSize roi) {
  // The row lengths in bytes are passed so the check can test that each |step| holds a row,
  // alongside the null and size checks.
  IppStatus status = CheckImage(src, srcStep, roi.width * channels, dst, dstStep, roi.width * 2, roi);
  if (status != ippStsNoErr) return status;
  for (int y = 0; y < roi.height; ++y) BgrRowTo422(Row(src, srcStep, y), channels, Row(dst, dstStep, y), roi.width);
  return ippStsNoErr;
}

IppStatus From422(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, int channels, IppiSize roi, Ipp8u aval) {
  // Source rows are 2 bytes a pixel and destination rows are 3 or 4.
  IppStatus status = CheckImage(src, srcStep, roi.width * 2, dst, dstStep, roi.width * channels, roi);
  if (status != ippStsNoErr) return status;
  for (int y = 0; y < roi.height; ++y) Row422ToBgr(Row(src, srcStep, y), Row(dst, dstStep, y), channels, roi.width, aval);
  return ippStsNoErr;
}

}  // namespace

extern "C" {

IppStatus ippiBGRToYCbCr422_8u_C3C2R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize) {
  // This source steps 3 bytes a pixel; the AC4 form below steps 4 and never reads the fourth byte.
  return BgrTo422(pSrc, srcStep, 3, pDst, dstStep, roiSize);
}

IppStatus ippiBGRToYCbCr422_8u_AC4C2R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize) {
  return BgrTo422(pSrc, srcStep, 4, pDst, dstStep, roiSize);
}

IppStatus ippiYCbCr422ToBGR_8u_C2C3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize) {
  // With three channels, the aval of 0 is never written.
  return From422(pSrc, srcStep, pDst, dstStep, 3, roiSize, 0);
}

IppStatus ippiYCbCr422ToBGR_8u_C2C4R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize,
                                     Ipp8u aval) {
  return From422(pSrc, srcStep, pDst, dstStep, 4, roiSize, aval);
}

}  // extern "C"
