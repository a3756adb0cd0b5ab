// Set-up, aligned memory and status texts.
#include <cstdlib>

#include "ippcore.h"

namespace {

// Supplies library set-up, 64-byte aligned allocation and status-to-text lookup. ippInit does no
// work, ippMalloc pairs with ippFree, and ippGetStatusString scans the table below linearly, where
// the first matching entry wins.
struct StatusText {
  IppStatus status;
  const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {ippStsNoErr, "ippStsNoErr: No errors"},
    {ippStsErr, "ippStsErr: Unknown or unspecified error"},
    {ippStsNoMemErr, "ippStsNoMemErr: Not enough memory for the operation"},
    {ippStsSizeErr, "ippStsSizeErr: Incorrect value for data size"},
    {ippStsNullPtrErr, "ippStsNullPtrErr: Null pointer error"},
    {ippStsStepErr, "ippStsStepErr: Step value is not valid"},
    {ippStsInterpolationErr, "ippStsInterpolationErr: Invalid interpolation mode"},
    {ippStsResizeFactorErr, "ippStsResizeFactorErr: Resize factor(s) is less than or equal to zero"},
};

}  // namespace

extern "C" {

IppStatus ippInit() { return ippStsNoErr; }

void* ippMalloc(int length) {
  if (length <= 0) return nullptr;
  // Rounds length up to a multiple of 64, since aligned_alloc needs the size to be a multiple of
  // the alignment; e.g. 100 becomes 128 and 64 stays 64.
  size_t size = (static_cast<size_t>(length) + 63) & ~size_t(63);
  return std::aligned_alloc(64, size);
}

void ippFree(void* p) { std::free(p); }

const char* ippGetStatusString(IppStatus status) {
  for (const auto& entry : kStatusTexts) {
    if (entry.status == status) return entry.text;
  }
  return "Unknown status";
}

}  // extern "C"
