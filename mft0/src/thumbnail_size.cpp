// The thumbnail size rule.
#include "thumbnail_size.h"

#include <cstdint>

namespace qel {
namespace {

int64_t LongSide(int64_t side, int64_t ratio) {
  // This is division rounded up: 4000 with ratio 10 gives 400. 1000 with ratio 10 gives 100, which
  // is raised to 160.
  int64_t scaled = (side + ratio - 1) / ratio;
  return scaled < MIN_THUMBNAIL_SIZE ? MIN_THUMBNAIL_SIZE : scaled;
}

int64_t ShortSide(int64_t shortSide, int64_t longSide, int64_t scaledLong) {
  auto scaled = static_cast<int64_t>(static_cast<double>(shortSide) / static_cast<double>(longSide) *
                                     static_cast<double>(scaledLong));
  // For example, 1920x1080 with ratio 8 gives 240 on the long side; the short side is
  // 1080/1920*240 = 135, raised to 136.
  return scaled % 2 ? scaled + 1 : scaled;
}

}  // namespace

void CalculateThumbnailSize(UINT32 width, UINT32 height, ULONG ratio, UINT32* tw, UINT32* th) {
  // A ratio of 0 is treated as 1, so the photo keeps its size unless it is below the minimum.
  int64_t w = width, h = height, r = ratio ? ratio : 1;
  if ((w > h ? w : h) < MIN_THUMBNAIL_SIZE) {
    *tw = width;
    *th = height;
  } else if (w > h) {
    int64_t t = LongSide(w, r);
    *tw = static_cast<UINT32>(t);
    *th = static_cast<UINT32>(ShortSide(h, w, t));
  } else {
    int64_t t = LongSide(h, r);
    *th = static_cast<UINT32>(t);
    *tw = static_cast<UINT32>(ShortSide(w, h, t));
  }
}

}  // namespace qel
