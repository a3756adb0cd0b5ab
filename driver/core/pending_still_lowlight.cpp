// The low-light values whose full versions are being built; each weak definition here gives
// way to the real one.
#include "usb_camera.h"

__attribute__((weak)) int g_LowLightBoost = 0;
__attribute__((weak)) UCHAR g_bBrightnessClipped = 0;
__attribute__((weak)) UCHAR g_bContrastClipped = 0;
__attribute__((weak)) int g_SavedBrightness = 0;
__attribute__((weak)) int g_SavedContrast = 0;
