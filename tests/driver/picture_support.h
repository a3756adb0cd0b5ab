// What the driver tests that look at delivered pictures share: the luma of a picture as the
// driver hands it out, and the FourCCs and sizes a pin offers.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "camera/image.h"
#include "capture_pin.h"
#include "ks_client.h"

namespace picture {

constexpr ULONG kRgb24 = 0;  // BI_RGB

using Luma = std::vector<uint8_t>;

// The luma of a picture of that FourCC as the driver hands it out (RGB24 bottom-up BGR, MJPEG
// a JPEG); empty when the data is not a whole picture of w x h.
inline Luma LumaOf(ULONG fourcc, const uint8_t* data, size_t size, int w, int h) {
  const size_t pixels = static_cast<size_t>(w) * h;
  Luma luma(pixels);
  switch (fourcc) {
    case FOURCC_YUY2:
      if (size < pixels * 2) return {};
      for (size_t i = 0; i < pixels; ++i) luma[i] = data[2 * i];
      return luma;
    case FOURCC_I420:
      if (size < pixels * 3 / 2) return {};
      std::copy(data, data + pixels, luma.begin());
      return luma;
    case kRgb24:
      if (size < pixels * 3) return {};
      for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
          const uint8_t* bgr = data + (static_cast<size_t>(h - 1 - r) * w + c) * 3;
          luma[static_cast<size_t>(r) * w + c] =
              static_cast<uint8_t>(std::lround(0.114 * bgr[0] + 0.587 * bgr[1] + 0.299 * bgr[2]));
        }
      }
      return luma;
    case FOURCC_MJPG: {
      std::optional<camera::DecodedImage> image = camera::DecodeJpeg(data, size);
      if (!image || image->width != w || image->height != h) return {};
      for (size_t i = 0; i < pixels; ++i) luma[i] = image->yuy2[2 * i];
      return luma;
    }
    default:
      return {};
  }
}

inline Luma LumaOf(ULONG fourcc, const std::vector<uint8_t>& data, int w, int h) {
  return LumaOf(fourcc, data.data(), data.size(), w, h);
}

inline const char* Name(ULONG fourcc) {
  switch (fourcc) {
    case FOURCC_YUY2: return "YUY2";
    case FOURCC_MJPG: return "MJPEG";
    case kRgb24: return "RGB24";
    case FOURCC_I420: return "I420";
    default: return "?";
  }
}

struct CameraCase {
  const char* name;
  const char* profile;  // nullptr: the built-in camera
};

struct Format {
  ULONG fourcc;
  LONG width;
  LONG height;
  bool operator==(const Format&) const = default;
};

// Every FourCC and size the pin offers, once each.
inline std::vector<Format> Offered(PDEVICE_EXTENSION pDevExt, ULONG pinId) {
  std::vector<Format> formats;
  const KSPIN_DESCRIPTOR& pin = pDevExt->m_Pins[pinId].PinDescriptor;
  for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
    const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pin.DataRanges[i]);
    const KS_BITMAPINFOHEADER& bitmap = range->VideoInfoHeader.bmiHeader;
    const Format f{bitmap.biCompression, bitmap.biWidth, bitmap.biHeight};
    if (std::find(formats.begin(), formats.end(), f) == formats.end()) formats.push_back(f);
  }
  return formats;
}

}  // namespace picture
