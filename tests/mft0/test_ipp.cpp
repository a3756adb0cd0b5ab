// Image primitives: colour conversions, odd widths, negative steps, resize.
#include <gtest/gtest.h>

#include <vector>

#include "ipp.h"

namespace {

// Each case converts two identical BGR pixels into one YUY2 pair laid out Y0 Cb Y1 Cr; one step of
// rounding is allowed going in, two coming back.
TEST(IppColour, KnownColoursRoundTripThroughYuy2) {
  struct Case {
    Ipp8u b, g, r, y, cb, cr;
  };
  // BT.601 video range.
  const Case cases[] = {{0, 0, 0, 16, 128, 128}, {255, 255, 255, 235, 128, 128}, {0, 0, 255, 82, 90, 240},
                        {0, 255, 0, 145, 54, 34}, {255, 0, 0, 41, 240, 110}};
  for (const auto& c : cases) {
    Ipp8u bgr[6] = {c.b, c.g, c.r, c.b, c.g, c.r}, yuy2[4] = {}, back[6] = {};
    // A 2x1 region: source step 6 is 2 pixels of 3 bytes, destination step 4 is 2 pixels of 2
    // bytes.
    ASSERT_EQ(ippStsNoErr, ippiBGRToYCbCr422_8u_C3C2R(bgr, 6, yuy2, 4, {2, 1}));
    EXPECT_NEAR(yuy2[0], c.y, 1);
    EXPECT_NEAR(yuy2[1], c.cb, 1);
    // Identical pixels give identical Y values.
    EXPECT_EQ(yuy2[2], yuy2[0]);
    EXPECT_NEAR(yuy2[3], c.cr, 1);
    ASSERT_EQ(ippStsNoErr, ippiYCbCr422ToBGR_8u_C2C3R(yuy2, 4, back, 6, {2, 1}));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], bgr[i], 2) << "channel " << i;
  }
}

// The AC4 source ignores alpha (0 and 77 here), so it must match the 3-channel result; the C4
// output writes the alpha given as the last argument, 255, into every pixel.
TEST(IppColour, FourChannelVariantsIgnoreAndSetAlpha) {
  Ipp8u bgra[8] = {10, 200, 30, 0, 10, 200, 30, 77}, yuy2[4] = {}, out[8] = {};
  Ipp8u bgr[6] = {10, 200, 30, 10, 200, 30}, yuy2From3[4] = {};
  ASSERT_EQ(ippStsNoErr, ippiBGRToYCbCr422_8u_AC4C2R(bgra, 8, yuy2, 4, {2, 1}));
  ASSERT_EQ(ippStsNoErr, ippiBGRToYCbCr422_8u_C3C2R(bgr, 6, yuy2From3, 4, {2, 1}));
  EXPECT_EQ(0, memcmp(yuy2, yuy2From3, 4));
  ASSERT_EQ(ippStsNoErr, ippiYCbCr422ToBGR_8u_C2C4R(yuy2, 4, out, 8, {2, 1}, 255));
  EXPECT_EQ(255, out[3]);
  EXPECT_EQ(255, out[7]);
  EXPECT_NEAR(out[1], 200, 2);
}

TEST(IppColour, OddWidthRowsHoldExactlyTwoBytesPerPixel) {
  // Three pixels: one full pair and a trailing pixel with Y and Cb only.
  Ipp8u bgr[9] = {0, 0, 255, 0, 0, 255, 255, 0, 0};
  std::vector<Ipp8u> yuy2(6 + 1, 0xEE);  // one guard byte
  // Destination step 6 is 3 pixels at 2 bytes each.
  ASSERT_EQ(ippStsNoErr, ippiBGRToYCbCr422_8u_C3C2R(bgr, 9, yuy2.data(), 6, {3, 1}));
  EXPECT_EQ(0xEE, yuy2[6]) << "wrote past the row";
  EXPECT_NEAR(yuy2[4], 41, 1);   // the blue pixel's Y
  EXPECT_NEAR(yuy2[5], 240, 1);  // and its own Cb
  std::vector<Ipp8u> back(9 + 1, 0xEE);
  ASSERT_EQ(ippStsNoErr, ippiYCbCr422ToBGR_8u_C2C3R(yuy2.data(), 6, back.data(), 9, {3, 1}));
  EXPECT_EQ(0xEE, back[9]);
  // The trailing pixel takes the previous pair's Cr (red's 240): not pure blue.
  EXPECT_GT(back[8], 100);
  // A one-pixel row uses neutral Cr.
  Ipp8u single[2] = {126, 128}, one[3] = {};
  ASSERT_EQ(ippStsNoErr, ippiYCbCr422ToBGR_8u_C2C3R(single, 2, one, 3, {1, 1}));
  EXPECT_NEAR(one[0], one[2], 1);
}

// Starting at bgr + 6 with step -6 puts picture row 0 (black) at offset 6 and row 1 (white) at
// offset 0.
TEST(IppColour, NegativeDestinationStepStoresRowsBottomUp) {
  Ipp8u yuy2[8] = {16, 128, 16, 128, 235, 128, 235, 128};  // black row over white row
  Ipp8u bgr[12] = {};
  ASSERT_EQ(ippStsNoErr, ippiYCbCr422ToBGR_8u_C2C3R(yuy2, 4, bgr + 6, -6, {2, 2}));
  EXPECT_EQ(255, bgr[0]);  // first stored row: the picture's bottom (white) row
  EXPECT_EQ(0, bgr[6]);
}

// Each bad argument returns its status first: null pointers, a zero or negative size, a step under
// 4 bytes for a 2-pixel YUY2 row, a zero factor, interpolation 7, and a region 4 wide in a 2-wide
// source.
TEST(IppArguments, AreCheckedBeforeAnyWrite) {
  Ipp8u src[16] = {}, dst[16] = {};
  EXPECT_EQ(ippStsNullPtrErr, ippiBGRToYCbCr422_8u_C3C2R(nullptr, 6, dst, 4, {2, 1}));
  EXPECT_EQ(ippStsNullPtrErr, ippiYCbCr422ToBGR_8u_C2C4R(src, 4, nullptr, 8, {2, 1}, 0));
  EXPECT_EQ(ippStsSizeErr, ippiYCbCr422ToBGR_8u_C2C3R(src, 4, dst, 6, {0, 1}));
  EXPECT_EQ(ippStsSizeErr, ippiYCbCr422ToBGR_8u_C2C3R(src, 4, dst, 6, {2, -1}));
  EXPECT_EQ(ippStsStepErr, ippiYCbCr422ToBGR_8u_C2C3R(src, 3, dst, 6, {2, 1}));
  EXPECT_EQ(ippStsStepErr, ippiBGRToYCbCr422_8u_AC4C2R(src, 8, dst, -3, {2, 1}));
  IppiRect roi{0, 0, 2, 2};
  EXPECT_EQ(ippStsResizeFactorErr, ippiResizeYUV422_8u_C2R(src, {2, 2}, 4, roi, dst, 4, {2, 2}, 0, 1, IPPI_INTER_LINEAR));
  EXPECT_EQ(ippStsInterpolationErr, ippiResizeYUV422_8u_C2R(src, {2, 2}, 4, roi, dst, 4, {2, 2}, 1, 1, 7));
  EXPECT_EQ(ippStsSizeErr, ippiResizeYUV422_8u_C2R(src, {2, 2}, 4, {0, 0, 4, 2}, dst, 4, {2, 2}, 1, 1, 2));
  EXPECT_STRNE("Unknown status", ippGetStatusString(ippStsStepErr));
}

// Y rises by 20 a pixel across the row, from 16 to 156, and chroma alternates, so any misplaced
// sample shows.
TEST(IppResize, FactorOneCopiesAndLinearFollowsAGradient) {
  const int w = 8, h = 2;
  std::vector<Ipp8u> src(w * h * 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      src[(y * w + x) * 2] = static_cast<Ipp8u>(16 + 20 * x);
      src[(y * w + x) * 2 + 1] = static_cast<Ipp8u>(x % 2 ? 60 + 10 * x : 200 - 10 * x);
    }
  std::vector<Ipp8u> same(src.size());
  ASSERT_EQ(ippStsNoErr,
            ippiResizeYUV422_8u_C2R(src.data(), {w, h}, w * 2, {0, 0, w, h}, same.data(), w * 2, {w, h}, 1, 1, 2));
  EXPECT_EQ(src, same);
  // Halving: destination pixel x samples source 2x + 0.5, the mean of two neighbours.
  std::vector<Ipp8u> half(4 * 1 * 2);
  ASSERT_EQ(ippStsNoErr,
            ippiResizeYUV422_8u_C2R(src.data(), {w, h}, w * 2, {0, 0, w, h}, half.data(), 8, {4, 1}, 0.5, 0.5, 2));
  // Mean of Y at 2x and 2x+1: 16+40x and 36+40x average 26+40x; at x = 1 that is 66.
  for (int x = 0; x < 4; ++x) EXPECT_EQ(16 + 20 * (2 * x) + 10, half[2 * x]) << x;
}

TEST(IppResize, OddDestinationWidthAndNegativeSourceStep) {
  const int w = 4, h = 2;
  // In memory, row 0 has Y 50 and row 1 has Y 200 with Cb 100 and Cr 150.
  std::vector<Ipp8u> src = {50, 128, 50, 128, 50, 128, 50, 128, 200, 100, 200, 150, 200, 100, 200, 150};
  // 3 pixels at 2 bytes over 2 rows is 12 bytes, plus a 0xEE guard.
  std::vector<Ipp8u> dst(3 * 2 * 2 + 1, 0xEE);
  // Source given bottom-up: row 0 of the picture is the second row in memory.
  ASSERT_EQ(ippStsNoErr, ippiResizeYUV422_8u_C2R(src.data() + w * 2, {w, h}, -w * 2, {0, 0, w, h}, dst.data(), 6,
                                                 {3, 2}, 0.75, 1, IPPI_INTER_NN));
  EXPECT_EQ(0xEE, dst[12]);
  // The first destination row comes from the memory row with Y 200, the second (offset 6) from Y
  // 50, and dst[1] keeps that row's Cb 100.
  EXPECT_EQ(200, dst[0]);
  EXPECT_EQ(50, dst[6]);
  EXPECT_EQ(100, dst[1]);
}

}  // namespace
