#include "device_records.h"

const ULONG g_ResolutionWidth[RESOLUTION_COUNT] = {160, 160, 176, 320, 320, 320, 320, 352, 384,
                                                   424, 640, 640, 640, 768, 800, 848, 960, 960,
                                                   1024, 1280, 1280, 1280, 1280, 1600, 1920, 2048};
const ULONG g_ResolutionHeight[RESOLUTION_COUNT] = {120, 128, 144, 180, 184, 200, 240, 288, 216,
                                                    240, 360, 400, 480, 480, 600, 480, 540, 720,
                                                    768, 720, 800, 960, 1024, 1200, 1080, 1536};

LONG ResolutionIndex(LONG width, LONG height) {
  for (LONG i = 0; i < RESOLUTION_COUNT; ++i) {
    if (static_cast<LONG>(g_ResolutionWidth[i]) == width && static_cast<LONG>(g_ResolutionHeight[i]) == height) {
      return i;
    }
  }
  return -1;
}

PDEVICE_EXTENSION DeviceExtensionOf(PKSDEVICE device) {
  if (!device || !device->Context) return NULL;
  return &static_cast<PDEVICE_CONTEXT>(device->Context)->DevExt;
}
