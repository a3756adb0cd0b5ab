// Where each camera control of CUsbCamera::AccessControl lives on the wire: its unit, the bit
// that declares it in the unit's bmControls, its selector and the bytes its value takes. A
// value the driver keeps by itself names no unit.
#pragma once

#include "capture_device.h"

enum CONTROL_UNIT : UCHAR { UNIT_NONE, UNIT_PU, UNIT_CT };

typedef struct _CONTROL_WIRE {
  UCHAR Unit;
  UCHAR Bit;  // of the unit's bmControls
  UCHAR Selector;
  UCHAR Length;
} CONTROL_WIRE;

// Control indexes the driver names.
#define CONTROL_INDEX_WB_TEMPERATURE 6
#define CONTROL_INDEX_EXPOSURE 10
#define CONTROL_INDEX_FOCUS 11
#define CONTROL_INDEX_FOCUS_AUTO 12
#define CONTROL_INDEX_PAN 15
#define CONTROL_INDEX_ROLL 16
#define CONTROL_INDEX_TILT 18
#define CONTROL_INDEX_AE_MODE_COPY 19  // the auto-exposure mode, kept with the other values
#define CONTROL_INDEX_AE_MODE 24
#define CONTROL_INDEX_WB_COMPONENT 26
#define CONTROL_INDEX_WB_TEMPERATURE_AUTO 27
#define CONTROL_INDEX_WB_COMPONENT_AUTO 28

extern const CONTROL_WIRE g_ControlWire[CONTROL_INDEX_COUNT];

// The unit's bmControls declare the control.
inline bool ControlDeclared(ULONG controls, ULONG index) { return (controls >> g_ControlWire[index].Bit) & 1; }

// The wValue and wIndex of a request for the control on the unit.
inline USHORT ControlValueWord(ULONG index) { return static_cast<USHORT>(g_ControlWire[index].Selector << 8); }
inline USHORT ControlIndexWord(UCHAR unitId) { return static_cast<USHORT>(unitId << 8); }
