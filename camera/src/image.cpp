/*
 * Converts between YUY2 and other layouts: nearest-neighbour YUY2 scaling, planar YCbCr to YUY2
 * packing, and YUY2 to NV12. Each function returns a new buffer sized from the width and height it
 * is given, and reads its inputs at the sizes passed.
 */
#include <cstring>

#include "camera/image.h"

namespace camera {

Bytes ScaleYuy2(const Bytes& yuy2, int width, int height, int to_width, int to_height) {
  // At the same size the input is returned as a copy, without resampling.
  if (width == to_width && height == to_height) return yuy2;
  Bytes out(static_cast<size_t>(to_width) * to_height * 2);
  for (int y = 0; y < to_height; ++y) {
    const uint8_t* src = yuy2.data() + static_cast<size_t>(y * height / to_height) * width * 2;
    uint8_t* dst = out.data() + static_cast<size_t>(y) * to_width * 2;
    for (int x = 0; x < to_width; x += 2) {
      // The source x is rounded down to even so each copy starts a whole Y U Y V group: scaling
      // 640 to 320, x = 2 reads sx = 4.
      const int sx = (x * width / to_width) & ~1;
      std::memcpy(dst + x * 2, src + sx * 2, x + 1 < to_width ? 4 : 2);  // an odd width ends with Y0 U
    }
  }
  return out;
}

Bytes PlanarToYuy2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int width, int height,
                   int chroma_width, int chroma_height) {
  Bytes out(static_cast<size_t>(width) * height * 2);
  for (int row = 0; row < height; ++row) {
    // Chroma rows are picked by proportion: at height 480 with 240 chroma rows, row 5 reads chroma
    // row 2.
    const size_t crow = static_cast<size_t>(row * chroma_height / height) * chroma_width;
    uint8_t* dst = out.data() + static_cast<size_t>(row) * width * 2;
    const uint8_t* luma = y + static_cast<size_t>(row) * width;
    for (int x = 0; x + 1 < width; x += 2) {
      // At width 640, x = 10 reads sample 5 * 320 * 2 / 640 = 5 for 420, and sample 10 for 444
      // (chroma width 640), so 444 keeps every other sample.
      const size_t c = crow + static_cast<size_t>(x / 2) * chroma_width * 2 / width;
      dst[x * 2] = luma[x];
      dst[x * 2 + 1] = cb[c];
      dst[x * 2 + 2] = luma[x + 1];
      dst[x * 2 + 3] = cr[c];
    }
  }
  return out;
}

Bytes Yuy2ToNv12(const Bytes& yuy2, int width, int height) {
  Bytes out(static_cast<size_t>(width) * height * 3 / 2);
  uint8_t* uv = out.data() + static_cast<size_t>(width) * height;
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = yuy2.data() + static_cast<size_t>(y) * width * 2;
    for (int x = 0; x < width; ++x) out[static_cast<size_t>(y) * width + x] = src[x * 2];
    // NV12 chroma comes from even rows only, interleaved as U then V; odd rows give luma only.
    if (y % 2 != 0) continue;
    uint8_t* dst = uv + static_cast<size_t>(y / 2) * width;
    for (int x = 0; x + 1 < width; x += 2) {
      dst[x] = src[x * 2 + 1];
      dst[x + 1] = src[x * 2 + 3];
    }
  }
  return out;
}

}  // namespace camera
