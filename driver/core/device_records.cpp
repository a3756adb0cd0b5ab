/*
 * Holds the output sizes as parallel width and height arrays, finds a size's index by linear
 * search, and reaches a device's extension through its kernel-streaming context.
 */
#include "device_records.h"
#include "resolution_table.h"

const ULONG g_ResolutionWidth[RESOLUTION_COUNT] = {RESOLUTION_TABLE_WIDTHS};
const ULONG g_ResolutionHeight[RESOLUTION_COUNT] = {RESOLUTION_TABLE_HEIGHTS};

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
