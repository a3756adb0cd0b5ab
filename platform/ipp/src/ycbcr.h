// BT.601 video-range conversions of one pixel, in 16.16 fixed point, and the
// argument checks shared by the image functions.
#pragma once

#include <cstdlib>

#include "ippbase.h"

namespace ippimpl {

inline Ipp8u Clamp(int v) { return static_cast<Ipp8u>(v < 0 ? 0 : v > 255 ? 255 : v); }

inline Ipp8u LumaOf(int b, int g, int r) { return Clamp((16843 * r + 33030 * g + 6423 * b + (16 << 16) + 32768) >> 16); }
inline int CbOf(int b, int g, int r) { return (-9699 * r - 19071 * g + 28770 * b + (128 << 16) + 32768) >> 16; }
inline int CrOf(int b, int g, int r) { return (28770 * r - 24117 * g - 4653 * b + (128 << 16) + 32768) >> 16; }

struct Bgr {
  Ipp8u b, g, r;
};

inline Bgr BgrOf(int y, int cb, int cr) {
  int luma = 76284 * (y - 16) + 32768;
  cb -= 128;
  cr -= 128;
  return Bgr{Clamp((luma + 132252 * cb) >> 16), Clamp((luma - 53281 * cr - 25625 * cb) >> 16),
             Clamp((luma + 104595 * cr) >> 16)};
}

// Row r of an image whose row 0 is at base and rows are step bytes apart.
template <class T>
inline T* Row(T* base, int step, int r) {
  return base + static_cast<std::ptrdiff_t>(step) * r;
}

inline IppStatus CheckImage(const void* src, int srcStep, int srcRowBytes, const void* dst, int dstStep,
                            int dstRowBytes, IppiSize size) {
  if (!src || !dst) return ippStsNullPtrErr;
  if (size.width <= 0 || size.height <= 0) return ippStsSizeErr;
  if (std::abs(srcStep) < srcRowBytes || std::abs(dstStep) < dstRowBytes) return ippStsStepErr;
  return ippStsNoErr;
}

}  // namespace ippimpl
