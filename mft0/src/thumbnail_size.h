// The thumbnail size rule.
#pragma once

#include "windef.h"

namespace qel {

constexpr LONG MIN_THUMBNAIL_SIZE = 160;

// The photo's long side divided by ratio (> 0), rounded up and raised to
// MIN_THUMBNAIL_SIZE; the short side in proportion, truncated, then raised to even.
// A photo whose long side is below MIN_THUMBNAIL_SIZE keeps its size. Computed in
// 64 bits, so no ratio or size overflows.
void CalculateThumbnailSize(UINT32 width, UINT32 height, ULONG ratio, UINT32* tw, UINT32* th);

}  // namespace qel
