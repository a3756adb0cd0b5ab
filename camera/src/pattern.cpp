/*
 * Draws and reads back a YUY2 test pattern: colour bars under a band that holds a 24-bit frame
 * number as white and black blocks, plus a white square whose position follows the frame number.
 * PatternFrame draws the bars and then the overlay into a new buffer of two bytes per pixel.
 * ReadFrameNumber locates the band with the same BandOf geometry and decodes the blocks, so reader
 * and drawer must agree on the frame size.
 */
#include "pattern.h"

#include <algorithm>

#include "camera/image.h"

namespace camera {
namespace {

struct Yuv {
  uint8_t y, u, v;
};

constexpr Yuv kBlack{16, 128, 128};
constexpr Yuv kWhite{235, 128, 128};
constexpr Yuv kBars[] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                         {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
constexpr int kBits = 24;
constexpr int kBlocks = kBits + 2;  // white marker, black marker, the bits

struct Band {
  int block_width;
  int height;
};

// The band is a tenth of the height rounded down to a multiple of 8, at least 16 and no taller
// than the frame. Blocks are an even number of pixels wide, 26 to the row. For 640×480, the band
// is 48 high and blocks are 24 wide.
Band BandOf(int width, int height) {
  const int h = std::max(16, (height / 10) & ~7);
  return {(width / kBlocks) & ~1, std::min(h, height)};
}

void FillRect(uint8_t* f, int width, int x0, int y0, int x1, int y1, Yuv c) {
  // Each 4-byte group Y U Y V covers two pixels, so x starts on an even pixel.
  x0 &= ~1;
  const int end = std::min(x1, width - 1);
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = f + static_cast<size_t>(y) * width * 2;
    for (int x = x0; x < end; x += 2) {
      uint8_t* p = row + x * 2;
      p[0] = c.y;
      p[1] = c.u;
      p[2] = c.y;
      p[3] = c.v;
    }
  }
}

int MeanLuma(const uint8_t* f, int width, int x0, int y0, int x1, int y1) {
  long sum = 0;
  long n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      // Luma is the first byte of each pixel's two.
      sum += f[(static_cast<size_t>(y) * width + x) * 2];
      ++n;
    }
  }
  return n == 0 ? 0 : static_cast<int>(sum / n);
}

}  // namespace

void DrawBars(uint8_t* yuy2, int width, int height) {
  const Band band = BandOf(width, height);
  FillRect(yuy2, width, 0, 0, width, band.height, kBlack);
  constexpr int kCount = sizeof(kBars) / sizeof(kBars[0]);
  for (int i = 0; i < kCount; ++i) {
    FillRect(yuy2, width, width * i / kCount, band.height, width * (i + 1) / kCount, height, kBars[i]);
  }
}

void DrawOverlay(uint8_t* yuy2, int width, int height, uint32_t frame_number) {
  const Band band = BandOf(width, height);
  for (int i = 0; i < kBlocks; ++i) {
    // Block 0 is white and block 1 is black as markers. Blocks 2 to 25 carry bits 23 down to 0, so
    // bits above 24 are not shown.
    const bool white = i == 0 || (i >= 2 && ((frame_number >> (kBits - 1 - (i - 2))) & 1));
    FillRect(yuy2, width, i * band.block_width, 0, (i + 1) * band.block_width, band.height, white ? kWhite : kBlack);
  }
  // Example at 640×480, frame 100: size 60, room 580, x = 800 mod 580 = 220, y = 48 + (480 − 48 −
  // 60) / 2 = 234.
  const int size = std::max(16, height / 8) & ~1;
  const int room = std::max(2, width - size);
  const int x = static_cast<int>((uint64_t{frame_number} * 8) % static_cast<unsigned>(room)) & ~1;
  const int y = band.height + std::max(0, (height - band.height - size) / 2);
  FillRect(yuy2, width, x, y, std::min(width, x + size), std::min(height, y + size), kWhite);
}

Bytes PatternFrame(int width, int height, uint32_t frame_number) {
  Bytes frame(static_cast<size_t>(width) * height * 2);
  DrawBars(frame.data(), width, height);
  DrawOverlay(frame.data(), width, height, frame_number);
  return frame;
}

std::optional<uint32_t> ReadFrameNumber(const uint8_t* yuy2, int width, int height) {
  const Band band = BandOf(width, height);
  // A frame too narrow for 2-pixel blocks, or shorter than the band, cannot carry a number.
  if (band.block_width < 2 || height < band.height) return std::nullopt;
  const auto luma = [&](int i) {
    const int x0 = i * band.block_width;
    // Only the middle half of each block, in both directions, is averaged, which keeps the sample
    // away from block edges.
    return MeanLuma(yuy2, width, x0 + band.block_width / 4, band.height / 4, x0 + (3 * band.block_width + 3) / 4,
                    3 * band.height / 4);
  };
  // Both markers must read correctly before any bit is trusted.
  if (luma(0) < 160 || luma(1) > 96) return std::nullopt;
  uint32_t n = 0;
  // A block brighter than 125, which lies between kBlack's and kWhite's luma, is a 1. Bits are
  // read most significant first.
  for (int i = 0; i < kBits; ++i) n = (n << 1) | (luma(i + 2) > 125 ? 1u : 0u);
  return n;
}

}  // namespace camera
