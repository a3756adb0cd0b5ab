// The privacy picture shown while the camera's privacy control is on: a flat mid-grey
// 640 x 480 field with a white crossed-out camera in its centre, stored as planar 4:2:2.
// Its chroma is neutral: 129, and 128 in the icon's box. A one-level step is invisible, so
// the picture shows the same when the processing reads the block as a planar 4:2:0 frame.
#include "shell.h"

namespace {

constexpr int kIconWidth = 68;
constexpr int kIconHeight = 66;
constexpr int kIconLeft = (PRIVACY_WIDTH - kIconWidth) / 2;
constexpr int kIconTop = (PRIVACY_HEIGHT - kIconHeight) / 2;
constexpr UCHAR kBackground = 135;
constexpr UCHAR kWhite = 235;
constexpr UCHAR kNeutralChroma = 129;
constexpr UCHAR kIconChroma = 128;

constexpr bool InRing(int u, int v, int cu, int cv, int outer, int inner) {
  const int d = (u - cu) * (u - cu) + (v - cv) * (v - cv);
  return d <= outer * outer && d >= inner * inner;
}

constexpr bool InFrameOutline(int u, int v) {
  const bool inside = u >= 4 && u <= 47 && v >= 20 && v <= 53;
  const bool hollow = u >= 7 && u <= 44 && v >= 23 && v <= 50;
  return inside && !hollow;
}

// The lens hood: a triangle opening to the right of the body.
constexpr bool InLens(int u, int v) {
  if (u < 49 || u > 63) return false;
  const int half = 4 + (u - 49) * 9 / 14;
  return v >= 36 - half && v <= 37 + half;
}

// The slash from the bottom left to the top right corner, about 4 pixels wide.
constexpr bool InSlash(int u, int v) {
  const int d = 61 * (u - 2) + 63 * (v - 63);
  return d >= -180 && d <= 180;
}

constexpr bool IsIcon(int u, int v) {
  return InFrameOutline(u, v) || InRing(u, v, 15, 10, 8, 6) || InRing(u, v, 36, 10, 8, 6) || InLens(u, v) ||
         InSlash(u, v);
}

struct Picture {
  UCHAR bytes[PRIVACY_PICTURE_SIZE];
};

constexpr Picture MakePicture() {
  Picture p{};
  for (int row = 0; row < PRIVACY_HEIGHT; ++row) {
    for (int col = 0; col < PRIVACY_WIDTH; ++col) {
      const int u = col - kIconLeft;
      const int v = row - kIconTop;
      const bool icon = u >= 0 && u < kIconWidth && v >= 0 && v < kIconHeight && IsIcon(u, v);
      p.bytes[row * PRIVACY_WIDTH + col] = icon ? kWhite : kBackground;
    }
  }
  // Two chroma planes of 320 x 480 (Cb, then Cr).
  constexpr int kChromaWidth = PRIVACY_WIDTH / 2;
  for (int plane = 0; plane < 2; ++plane) {
    UCHAR* chroma = p.bytes + PRIVACY_WIDTH * PRIVACY_HEIGHT + plane * kChromaWidth * PRIVACY_HEIGHT;
    for (int row = 0; row < PRIVACY_HEIGHT; ++row) {
      for (int col = 0; col < kChromaWidth; ++col) {
        const bool iconBox = row >= kIconTop && row < kIconTop + kIconHeight && col >= kIconLeft / 2 &&
                             col < (kIconLeft + kIconWidth + 1) / 2;
        chroma[row * kChromaWidth + col] = iconBox ? kIconChroma : kNeutralChroma;
      }
    }
  }
  return p;
}

constexpr Picture kPicture = MakePicture();

}  // namespace

const UCHAR* const g_PrivacyPicture = kPicture.bytes;
