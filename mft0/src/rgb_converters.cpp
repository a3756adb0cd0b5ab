// Converters between YUY2 and 24-bit or 32-bit BGR, through the image primitives.
#include "image_convert.h"
#include "ipp.h"
#include "trace.h"

namespace qel {
namespace {

// Both sides are cast to int for the image library's region size.
IppiSize Roi(UINT32 width, UINT32 height) { return IppiSize{static_cast<int>(width), static_cast<int>(height)}; }

// On success the length is rows times the absolute step; for example, 480 rows with a step of 1280
// give 614400. On failure the status is traced, FALSE is returned and dstLength is left unchanged.
BOOL Finish(IppStatus status, const char* message, UINT32 height, LONG dstStep, DWORD* dstLength) {
  if (status != ippStsNoErr) {
    TraceError(message, static_cast<unsigned>(status));
    return FALSE;
  }
  *dstLength = height * static_cast<DWORD>(dstStep < 0 ? -dstStep : dstStep);
  return TRUE;
}

}  // namespace

BOOL ConvertRGB24ToYUY2(const BYTE* src, UINT32 width, UINT32 height, LONG srcStep, LONG dstStep, DWORD, BYTE* dst,
                        DWORD* dstLength) {
  // The source is 3-byte BGR and the destination 2-byte YCbCr 4:2:2. The DWORD argument is not
  // used.
  IppStatus status = ippiBGRToYCbCr422_8u_C3C2R(src, srcStep, dst, dstStep, Roi(width, height));
  return Finish(status, "ippiBGRToYCbCr422_8u_C3C2R failed 0x%08X\n", height, dstStep, dstLength);
}

BOOL ConvertARGB32ToYUY2(const BYTE* src, UINT32 width, UINT32 height, LONG srcStep, LONG dstStep, DWORD, BYTE* dst,
                         DWORD* dstLength) {
  IppStatus status = ippiBGRToYCbCr422_8u_AC4C2R(src, srcStep, dst, dstStep, Roi(width, height));
  return Finish(status, "ippiBGRToYCbCr422_8u_AC4C2R failed 0x%08X\n", height, dstStep, dstLength);
}

// The RGB24 image is stored bottom-up: the picture's top row goes to the last row.
BOOL ConvertYUY2ToRGB24(const BYTE* src, UINT32 width, UINT32 height, LONG srcStep, LONG dstStep, DWORD, BYTE* dst,
                        DWORD* dstLength) {
  // Starting at the last row and stepping by -dstStep writes rows upward. A height of 0 keeps dst
  // as the start.
  BYTE* lastRow = dst + static_cast<ptrdiff_t>(dstStep) * (height ? height - 1 : 0);
  IppStatus status = ippiYCbCr422ToBGR_8u_C2C3R(src, srcStep, lastRow, -dstStep, Roi(width, height));
  return Finish(status, "ippiYCbCr422ToBGR_8u_C2C3R failed 0x%08X\n", height, dstStep, dstLength);
}

BOOL ConvertYUY2ToARGB32(const BYTE* src, UINT32 width, UINT32 height, LONG srcStep, LONG dstStep, DWORD, BYTE* dst,
                         DWORD* dstLength) {
  // 255 fills the fourth byte of each output pixel.
  IppStatus status = ippiYCbCr422ToBGR_8u_C2C4R(src, srcStep, dst, dstStep, Roi(width, height), 255);
  return Finish(status, "ippiYCbCr422ToBGR_8u_C2C4R failed 0x%08X\n", height, dstStep, dstLength);
}

}  // namespace qel
