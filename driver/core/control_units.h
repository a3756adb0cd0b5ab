// Conversions between the property units of the camera controls and the camera's own units.
// Values that do not fit the camera's 32-bit fields saturate.
#pragma once

#include "lumacap.h"

#define ARC_SECONDS_PER_DEGREE 3600
#define EXPOSURE_ONE_SECOND 10000  // exposure times are in 100 us units

// 10000 x 2^step truncated toward zero (computed in double precision), at most 0xFFFFFFFF.
ULONG ExposureStepToTime(LONG step);
// degrees x 3600, held within the signed 32-bit range.
LONG DegreesToArcSeconds(LONG degrees);
