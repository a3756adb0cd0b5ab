// The planes of a planar 4:2:0 frame of w x h: luma, then Cb and Cr of a quarter each.
#pragma once

#include <cstddef>

#include "lumacap.h"

struct I420_PLANES {
  PUCHAR y;
  PUCHAR u;
  PUCHAR v;
};

inline size_t I420_FrameBytes(int w, int h) { return static_cast<size_t>(w) * h * 3 / 2; }

inline I420_PLANES I420_PlanesOf(PUCHAR frame, int w, int h) {
  const size_t luma = static_cast<size_t>(w) * h;
  return I420_PLANES{frame, frame + luma, frame + luma + luma / 4};
}
