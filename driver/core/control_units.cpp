// Unit conversions of the exposure and pan/tilt controls.
#include "control_units.h"

#include <cmath>

namespace {

// Times at or above this double saturate to 0xFFFFFFFF, so the ULONG conversion below only sees
// values it can hold.
constexpr double kLargestTime = 4294967295.0;  // 0xFFFFFFFF
constexpr LONGLONG kLargestLong = 0x7FFFFFFFLL;
constexpr LONGLONG kSmallestLong = -0x80000000LL;

}  // namespace

ULONG ExposureStepToTime(LONG step) {
  // Step -3 gives 10000 × 2^-3 = 1250; step 19 gives 5,242,880,000, which saturates.
  const double time = std::ldexp(static_cast<double>(EXPOSURE_ONE_SECOND), step);
  if (time >= kLargestTime) return 0xFFFFFFFFUL;
  return static_cast<ULONG>(time);
}

LONG DegreesToArcSeconds(LONG degrees) {
  // The 64-bit product cannot overflow: 600000 degrees gives 2,160,000,000, which the next line
  // clamps to 0x7FFFFFFF.
  const LONGLONG arcSeconds = static_cast<LONGLONG>(degrees) * ARC_SECONDS_PER_DEGREE;
  if (arcSeconds > kLargestLong) return static_cast<LONG>(kLargestLong);
  if (arcSeconds < kSmallestLong) return static_cast<LONG>(kSmallestLong);
  return static_cast<LONG>(arcSeconds);
}
