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

// The record of the private controls (id 30 uses the 48-byte form).
typedef struct {
  KSPROPERTY Property;
  LONG Value;
  LONG MinValue;
  LONG MaxValue;
  LONG DefaultValue;
  LONG StepValue;
  UCHAR Reserved[260];  // neither read nor written by the driver
} KSPROPERTY_CUSTOM_PROP_S, *PKSPROPERTY_CUSTOM_PROP_S;
static_assert(sizeof(KSPROPERTY_CUSTOM_PROP_S) == 304);
static_assert(offsetof(KSPROPERTY_CUSTOM_PROP_S, StepValue) == 40);

typedef struct {
  KSPROPERTY Property;
  LONG Values[5];
} KSPROPERTY_CUSTOM_PROP30_S, *PKSPROPERTY_CUSTOM_PROP30_S;
static_assert(sizeof(KSPROPERTY_CUSTOM_PROP30_S) == 48);

// The chip register record: address in the low 16 bits at 24, the register's byte at 28.
typedef struct {
  KSPROPERTY Property;
  ULONG Address;
  UCHAR Value;
  UCHAR Reserved[11];
} KSPROPERTY_ASICREGISTER_S, *PKSPROPERTY_ASICREGISTER_S;
static_assert(sizeof(KSPROPERTY_ASICREGISTER_S) == 40);
static_assert(offsetof(KSPROPERTY_ASICREGISTER_S, Value) == 28);

// Ids of the private control set.
enum {
  CUSTOM_PROP_MIRROR = 0,
  CUSTOM_PROP_FLIP = 1,
  CUSTOM_PROP_STILL_SIZE = 2,
  CUSTOM_PROP_RESTORE_DEFAULTS = 3,
  CUSTOM_PROP_SAVE_CUSTOM_DEFAULTS = 4,
  CUSTOM_PROP_RESTORE_CUSTOM_DEFAULTS = 5,
  CUSTOM_PROP_BW_MODE = 6,
  CUSTOM_PROP_STREAM_FORMAT = 7,
  CUSTOM_PROP_FRAME_WIDTH = 10,
  CUSTOM_PROP_FRAME_HEIGHT = 11,
  CUSTOM_PROP_PROPERTY_PAGE = 12,
  CUSTOM_PROP_WB_TEMPERATURE_AUTO = 15,
  CUSTOM_PROP_WB_COMPONENT = 16,
  CUSTOM_PROP_WB_COMPONENT_AUTO = 17,
  CUSTOM_PROP_AE_MODE = 18,
  CUSTOM_PROP_STILL_METHOD = 19,
  CUSTOM_PROP_AE_PRIORITY = 20,
  CUSTOM_PROP_ROTATION = 21,
  CUSTOM_PROP_AUXLED_MODE = 22,
  CUSTOM_PROP_SNAPSHOT = 23,
  CUSTOM_PROP_CAPABILITY = 24,
  CUSTOM_PROP_DENOISE_MODE = 25,
  CUSTOM_PROP_WB_COMPONENT_GREEN = 26,
  CUSTOM_PROP_NR_PRESETS = 30,
};
