// Low-light control: the driver-wide ramp of noise reduction, the brightness and contrast
// boost while a scene is dark, and the noise-reduction parameter file that sets both.
#pragma once

#include "read_path.h"

#define TNR_FILE_VALUE_COUNT 8   // two ramp points of (mode, U/V threshold, strong weight, weak weight)
#define TNR_FILE_READ_BYTES 200  // only the start of the parameter file is read
#define XU_SELECTOR_EXPOSURE_VALUE 9

extern int g_LowLightMaxStep;
extern int g_LowLightBoost;
extern int g_LowLightStep;
extern UCHAR g_bBrightnessClipped;
extern UCHAR g_bContrastClipped;
extern int g_SavedBrightness;
extern int g_SavedContrast;

// The built-in ramp, for a stream start that finds no usable parameter file.
void LowLight_SetBuiltInValues();
// Parses the nine values of a parameter file's first bytes into `values` (the eight ramp
// values, the step count, the boost); FALSE for a malformed file.
BOOLEAN LowLight_ParseParameters(const UCHAR* text, ULONG length, int values[TNR_FILE_VALUE_COUNT + 2]);
