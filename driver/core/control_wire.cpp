// The wire facts of the camera controls, by control index.
#include "control_wire.h"

const CONTROL_WIRE g_ControlWire[CONTROL_INDEX_COUNT] = {
    {UNIT_PU, 0, 0x02, 2},    // 0 brightness
    {UNIT_PU, 1, 0x03, 2},    // 1 contrast
    {UNIT_PU, 2, 0x06, 2},    // 2 hue
    {UNIT_PU, 3, 0x07, 2},    // 3 saturation
    {UNIT_PU, 4, 0x08, 2},    // 4 sharpness
    {UNIT_PU, 5, 0x09, 2},    // 5 gamma
    {UNIT_PU, 6, 0x0A, 2},    // 6 white-balance temperature
    {UNIT_PU, 8, 0x01, 2},    // 7 backlight compensation
    {UNIT_PU, 10, 0x05, 1},   // 8 power-line frequency
    {UNIT_PU, 9, 0x04, 2},    // 9 gain
    {UNIT_CT, 3, 0x04, 4},    // 10 exposure time
    {UNIT_CT, 5, 0x06, 2},    // 11 focus
    {UNIT_CT, 17, 0x08, 1},   // 12 focus auto
    {UNIT_CT, 7, 0x09, 2},    // 13 iris
    {UNIT_CT, 9, 0x0B, 2},    // 14 zoom
    {UNIT_CT, 11, 0x0D, 8},   // 15 pan (one record with tilt)
    {UNIT_CT, 13, 0x0F, 2},   // 16 roll
    {UNIT_CT, 18, 0x11, 1},   // 17 privacy
    {UNIT_CT, 11, 0x0D, 8},   // 18 tilt (one record with pan)
    {UNIT_NONE, 0, 0, 0},     // 19 (the auto-exposure mode's copy)
    {UNIT_CT, 2, 0x03, 1},    // 20 auto-exposure priority
    {UNIT_NONE, 0, 0, 0},     // 21 Mirror
    {UNIT_NONE, 0, 0, 0},     // 22 Flip
    {UNIT_NONE, 0, 0, 0},     // 23 BWMode
    {UNIT_CT, 1, 0x02, 1},    // 24 auto-exposure mode
    {UNIT_CT, 2, 0x03, 1},    // 25 auto-exposure priority
    {UNIT_PU, 7, 0x0C, 4},    // 26 white-balance component
    {UNIT_PU, 12, 0x0B, 1},   // 27 white-balance temperature auto
    {UNIT_PU, 13, 0x0D, 1},   // 28 white-balance component auto
    {UNIT_NONE, 0, 0, 0},     // 29 Rotation
    {UNIT_NONE, 0, 0, 0},     // 30 SnapshotControl
    {UNIT_NONE, 0, 0, 0},     // 31 DeNoiseMode
};
