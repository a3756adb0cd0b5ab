// The constant property item tables of the video-control set and the driver's private sets
// (the camera-control and video-processing items are appended when the control ranges are
// read), and the sizes of their records.
#pragma once

#include "capture_device.h"

// Positions of the fixed sets in the filter's automation table.
#define PROPERTY_SET_CAMERA_CONTROL 0
#define PROPERTY_SET_VIDEO_PROCAMP 1
#define PROPERTY_SET_VIDEO_CONTROL 2
#define PROPERTY_SET_ASIC_REGISTER 3
#define PROPERTY_SET_CUSTOM_PROP 4
#define PROPERTY_SET_DIGITAL_ZOOM 5

// Minimum property and data sizes of the standard and private records.
#define CONTROL_RECORD_SIZE 40     // KSPROPERTY_VIDEOPROCAMP_S, KSPROPERTY_CAMERACONTROL_S
#define CUSTOM_PROP_RECORD_SIZE 304
#define CUSTOM_PROP_30_RECORD_SIZE 48

// Points the video-control and private sets at their constant item tables.
void BuildFixedPropertySets(PDEVICE_EXTENSION pDevExt);
