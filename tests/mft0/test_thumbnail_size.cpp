// The thumbnail size rule.
#include <gtest/gtest.h>

#include "thumbnail_size.h"

namespace {

struct SizeCase {
  UINT32 w, h;
  ULONG ratio;
  UINT32 tw, th;
};

TEST(ThumbnailSize, FollowsTheRule) {
  const SizeCase cases[] = {
      {4000, 3000, 8, 500, 376},   // short side 375 raised to even
      {4000, 3000, 40, 160, 120},  // long side 100 raised to 160
      {3000, 4000, 8, 376, 500},
      {150, 100, 4, 150, 100},     // long side under 160: the photo's own size
      {1001, 1001, 2, 502, 501},   // square: only the short side goes even
      {159, 2, 1000, 159, 2},
      {160, 90, 1000, 160, 90},
      // The short side is computed in double precision: 114 / 328 * 164 is exactly 57
      // but comes out as 56.99999999999999, truncated to 56 (even, kept); integer
      // arithmetic would give 57, raised to 58.
      {328, 114, 2, 164, 56},
      {114, 328, 2, 56, 164},
      {356, 102, 2, 178, 50},
  };
  for (const auto& c : cases) {
    UINT32 tw = 0, th = 0;
    qel::CalculateThumbnailSize(c.w, c.h, c.ratio, &tw, &th);
    EXPECT_EQ(c.tw, tw) << c.w << "x" << c.h << " / " << c.ratio;
    EXPECT_EQ(c.th, th) << c.w << "x" << c.h << " / " << c.ratio;
  }
}

TEST(ThumbnailSize, HugeRatiosAndSidesDoNotOverflow) {
  UINT32 tw = 0, th = 0;
  qel::CalculateThumbnailSize(4000, 3000, 0xFFFFFFFFu, &tw, &th);  // would be negative as a signed ratio
  EXPECT_EQ(160u, tw);
  EXPECT_EQ(120u, th);
  qel::CalculateThumbnailSize(0xFFFFFFF0u, 0x7FFFFFF8u, 0x7FFFFFFFu, &tw, &th);
  EXPECT_EQ(160u, tw);
  EXPECT_EQ(80u, th);
}

}  // namespace
