// The raw snapshot file the driver leaves for the companion application, read into a picture:
// a 24-byte little-endian header (header size, format, a zero byte, width, height, image size,
// nominal width and height) and the pixels, YUY2 (format 2), I420 (format 1) or 24-bit BGR
// with the bottom row first (format 0, also the decoded picture of an MJPEG stream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumacapctl {

constexpr size_t kSnapshotHeaderBytes = 24;
constexpr uint32_t kMaxSnapshotDimension = 8192;
// The longest file a header can announce: 24 bytes and the largest picture of 3 bytes a pixel.
constexpr uint64_t kMaxSnapshotFileBytes = kSnapshotHeaderBytes + uint64_t{kMaxSnapshotDimension} * kMaxSnapshotDimension * 3;

struct SnapshotPicture {
  int format = 0;
  uint32_t width = 0, height = 0;
  uint32_t image_size = 0;  // the stream format's frame size, as the header records it
  uint32_t nominal_width = 0, nominal_height = 0;
  std::vector<uint8_t> bgr;  // width x height x 3 bytes, bottom row first (a BMP's own order)
};

// "RGB24", "I420", "YUY2" for the header's format byte.
const char* SnapshotFormatName(int format);

// The picture of a whole file; false with a message for a header that does not hold together
// or pixels that are not exactly the header's picture.
bool ParseSnapshotFile(const uint8_t* data, size_t size, SnapshotPicture* picture, std::string* error);

}  // namespace lumacapctl
