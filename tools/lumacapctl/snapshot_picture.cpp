/*
 * Reads a raw snapshot file into a BGR picture kept bottom row first. ParseSnapshotFile reads the
 * little-endian header and checks the format, the size limits and the exact pixel byte count that
 * PixelBytes gives. It then converts YUY2 or I420 pixel by pixel through PutBgr into the rows
 * RowOf picks, or copies RGB24 bytes as they are. The caller's picture is replaced only after
 * every check has passed.
 */
#include "snapshot_picture.h"

#include <algorithm>
#include <cstring>

namespace lumacapctl {
namespace {

constexpr int kFormatRgb24 = 0;
constexpr int kFormatI420 = 1;
constexpr int kFormatYuy2 = 2;

uint32_t Get32(const uint8_t* data, size_t at) {
  // The top byte is cast to uint32_t before the shift by 24, so the result does not depend on
  // int's sign bit. For example, the bytes 0x80 0x02 0x00 0x00 give 640.
  return data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) | (static_cast<uint32_t>(data[at + 3]) << 24);
}

uint8_t Clamp(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

// One pixel of video-range BT.601 YCbCr as B, G, R.
void PutBgr(int y, int u, int v, uint8_t* bgr) {
  // This is fixed point with 8 fractional bits, and the added 128 rounds the result. For y=235 and
  // u=v=128, c is 298*219+128 = 65390, and 65390>>8 gives 255 (white); for y=16, c is 128, which
  // gives 0.
  const int c = 298 * (y - 16) + 128;
  const int d = u - 128;
  const int e = v - 128;
  bgr[0] = Clamp((c + 516 * d) >> 8);
  bgr[1] = Clamp((c - 100 * d - 208 * e) >> 8);
  bgr[2] = Clamp((c + 409 * e) >> 8);
}

// Destination of top-down row `y`: the picture is kept bottom row first.
uint8_t* RowOf(SnapshotPicture* p, uint32_t y) {
  // With a height of 480, top-down row 0 is written to stored row 479.
  return p->bgr.data() + static_cast<size_t>(p->height - 1 - y) * p->width * 3;
}

void Yuy2ToBgr(const uint8_t* yuy2, SnapshotPicture* p) {
  for (uint32_t y = 0; y < p->height; ++y) {
    const uint8_t* in = yuy2 + static_cast<size_t>(y) * p->width * 2;
    uint8_t* out = RowOf(p, y);
    // Each 4 bytes (Y0 U Y1 V) give two pixels that share U and V. PixelBytes has already ensured
    // the width is even.
    for (uint32_t x = 0; x < p->width; x += 2, in += 4, out += 6) {
      PutBgr(in[0], in[1], in[3], out);
      PutBgr(in[2], in[1], in[3], out + 3);
    }
  }
}

void I420ToBgr(const uint8_t* i420, SnapshotPicture* p) {
  const size_t luma = static_cast<size_t>(p->width) * p->height;
  const uint8_t* planeU = i420 + luma;
  // Both chroma planes are a quarter of the luma size. For 640x480, luma is 307200 bytes, U starts
  // at 307200 and V starts at 384000.
  const uint8_t* planeV = planeU + luma / 4;
  for (uint32_t y = 0; y < p->height; ++y) {
    const uint8_t* in = i420 + static_cast<size_t>(y) * p->width;
    // One chroma sample covers 2x2 pixels, so rows y and y+1 read the same chroma row, y/2.
    const size_t chroma = static_cast<size_t>(y / 2) * (p->width / 2);
    uint8_t* out = RowOf(p, y);
    for (uint32_t x = 0; x < p->width; ++x, out += 3) PutBgr(in[x], planeU[chroma + x / 2], planeV[chroma + x / 2], out);
  }
}

// Pixel bytes of the format at that size; 0 for a size the format cannot have.
uint64_t PixelBytes(int format, uint32_t width, uint32_t height) {
  // The product is computed in 64 bits, so 8192*8192*3 cannot overflow.
  const uint64_t pixels = uint64_t{width} * height;
  switch (format) {
    case kFormatYuy2:
      return width % 2 == 0 ? pixels * 2 : 0;
    case kFormatI420:
      return width % 2 == 0 && height % 2 == 0 ? pixels * 3 / 2 : 0;
    default:
      // Only RGB24 reaches the default, because the caller checks the format first.
      return pixels * 3;
  }
}

}  // namespace

const char* SnapshotFormatName(int format) {
  switch (format) {
    case kFormatRgb24:
      return "RGB24";
    case kFormatI420:
      return "I420";
    case kFormatYuy2:
      return "YUY2";
    default:
      return "unknown";
  }
}

bool ParseSnapshotFile(const uint8_t* data, size_t size, SnapshotPicture* picture, std::string* error) {
  // The first two bytes are the header's own size and must be 24.
  if (size < kSnapshotHeaderBytes || (data[0] | (data[1] << 8)) != kSnapshotHeaderBytes) {
    *error = "the snapshot file has no 24-byte header";
    return false;
  }
  SnapshotPicture p;
  // The format is a single byte at offset 2; offset 3 is not read.
  p.format = data[2];
  p.width = Get32(data, 4);
  p.height = Get32(data, 8);
  p.image_size = Get32(data, 12);
  p.nominal_width = Get32(data, 16);
  p.nominal_height = Get32(data, 20);
  if (p.format != kFormatRgb24 && p.format != kFormatI420 && p.format != kFormatYuy2) {
    *error = "the snapshot file has an unknown format " + std::to_string(p.format);
    return false;
  }
  const uint64_t pixels = PixelBytes(p.format, p.width, p.height);
  if (p.width == 0 || p.height == 0 || p.width > kMaxSnapshotDimension || p.height > kMaxSnapshotDimension ||
      pixels == 0) {
    *error = "the snapshot file's picture of " + std::to_string(p.width) + "x" + std::to_string(p.height) +
             " is not a " + SnapshotFormatName(p.format) + " size";
    return false;
  }
  // The `size - 24` cannot wrap, because size was checked above. Trailing and missing bytes are
  // both refused; a 640x480 YUY2 file, for example, must be exactly 614424 bytes.
  if (size - kSnapshotHeaderBytes != pixels) {
    *error = "the snapshot file holds " + std::to_string(size - kSnapshotHeaderBytes) + " bytes of pixels, not the " +
             std::to_string(pixels) + " of a " + std::to_string(p.width) + "x" + std::to_string(p.height) + " " +
             SnapshotFormatName(p.format) + " picture";
    return false;
  }
  const uint8_t* pixelData = data + kSnapshotHeaderBytes;
  p.bgr.resize(static_cast<size_t>(p.width) * p.height * 3);
  if (p.format == kFormatYuy2) {
    Yuy2ToBgr(pixelData, &p);
  } else if (p.format == kFormatI420) {
    I420ToBgr(pixelData, &p);
  } else {
    // RGB24 pixels are already BGR with the bottom row first, so they are copied unchanged.
    std::memcpy(p.bgr.data(), pixelData, p.bgr.size());
  }
  *picture = std::move(p);
  return true;
}

}  // namespace lumacapctl
