// Frames the camera makes and reads: the moving test pattern, JPEG, and YUY2 helpers.
//
// The pattern: colour bars, a white block that moves 8 pixels per frame, and across the top
// a band of 2 marker blocks and 24 bit blocks (most significant first, white = 1) holding
// the frame number. The blocks are large enough to survive JPEG at ordinary qualities, so
// ReadFrameNumber finds the number again in a decoded MJPEG frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace camera {

using Bytes = std::vector<uint8_t>;

// A YUY2 frame of the test pattern (width even, at least 52 pixels).
Bytes PatternFrame(int width, int height, uint32_t frame_number);

// The frame number from a YUY2 frame of the pattern; nullopt when the band is not there.
std::optional<uint32_t> ReadFrameNumber(const uint8_t* yuy2, int width, int height);

// JPEG (baseline, 4:2:2) from YUY2. Throws std::runtime_error on a library error.
Bytes EncodeJpeg(const uint8_t* yuy2, int width, int height, int quality);

struct DecodedImage {
  int width = 0;       // even: an odd-width JPEG loses its last column
  int height = 0;
  int jpeg_width = 0;  // the JPEG's own width
  Bytes yuy2;
};
// The largest JPEG side the camera decodes.
inline constexpr int kMaxJpegSide = 8192;
// YUY2 from JPEG (odd widths lose their last column); nullopt for data libjpeg refuses and for
// pictures narrower than 2 pixels or with a side above kMaxJpegSide.
std::optional<DecodedImage> DecodeJpeg(const uint8_t* data, size_t size);

// Nearest-neighbour resize of a YUY2 frame (widths even).
Bytes ScaleYuy2(const Bytes& yuy2, int width, int height, int to_width, int to_height);

// Planar Y, Cb, Cr (chroma of chroma_width x chroma_height) to YUY2; 4:2:2 is repacked
// unchanged, other subsamplings are resampled by nearest neighbour.
Bytes PlanarToYuy2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int width, int height,
                   int chroma_width, int chroma_height);

// NV12 (Y plane, then interleaved CbCr at half height) from YUY2.
Bytes Yuy2ToNv12(const Bytes& yuy2, int width, int height);

}  // namespace camera
