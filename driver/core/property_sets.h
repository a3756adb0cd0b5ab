// The driver's own property sets and the maker's extension unit.
#pragma once

#include "lumacap.h"

// Raw chip register access.
DEFINE_GUID(PROPSETID_CUSTOM_ASICREGISTER, 0xF1CAFC1D, 0xD7D6, 0x400F, 0xA7, 0xFD, 0x96, 0x71, 0x5E, 0x0B, 0xD9, 0x58);
// Custom controls, defaults save and restore.
DEFINE_GUID(PROPSETID_CUSTOM_PROP, 0xF1CAFC1D, 0xD7D6, 0x400F, 0xA7, 0xFD, 0x96, 0x71, 0x5E, 0x0B, 0xD9, 0x59);
// Digital zoom and pan.
DEFINE_GUID(PROPSETID_CUSTOM_DIGITALZOOM, 0xF1CAFC1D, 0xD7D6, 0x400F, 0xA7, 0xFD, 0x96, 0x71, 0x5E, 0x0B, 0xD9, 0x5A);
// The maker's extension unit.
DEFINE_GUID(GUID_DEFAULT_XU, 0x28F03370, 0x6311, 0x4A2E, 0xBA, 0x2C, 0x68, 0x90, 0xEB, 0x33, 0x40, 0x16);
// The device interface the driver registers for its companion software.
DEFINE_GUID(GUID_CAMERA_DEVICE_INTERFACE, 0x2169e374, 0x5c25, 0x45ca, 0xb9, 0x69, 0x68, 0x63, 0xf2, 0x9f, 0x9d, 0x44);

// Control indexes of the range records, in record order.
extern const LONG g_RangeControlIndex[19];

typedef struct _DEVICE_EXTENSION* PDEVICE_EXTENSION;
typedef struct _CONTROL_RANGE_RECORD CONTROL_RANGE_RECORD;
// The range record of a control index, or NULL for an index without one (12, 19, 21 and up).
CONTROL_RANGE_RECORD* ControlRangeRecord(PDEVICE_EXTENSION pDevExt, ULONG index);
