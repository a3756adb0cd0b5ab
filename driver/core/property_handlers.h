// The per-set halves of CCaptureDevice::GetDeviceProperty and SetDeviceProperty. Each gets
// the request after the common opening: the device records are there, and for a set the
// camera object and the data buffer are too.
#pragma once

#include "capture_device.h"

typedef struct _PROPERTY_REQUEST {
  PIRP Irp;
  PKSPROPERTY Property;
  PVOID Data;           // the data buffer, NULL when it is empty
  ULONG OutputLength;   // bytes of the data buffer
  CCaptureDevice* Device;
  PDEVICE_EXTENSION DevExt;
  CUsbCamera* Camera;
} PROPERTY_REQUEST, *PPROPERTY_REQUEST;

// Sets the returned size and answers a size query (length 0, STATUS_BUFFER_OVERFLOW) or a
// short buffer (STATUS_BUFFER_TOO_SMALL); STATUS_SUCCESS when `size` bytes fit.
NTSTATUS SizeAnswer(const PROPERTY_REQUEST& request, ULONG size);
// STATUS_BUFFER_TOO_SMALL unless the data buffer holds `size` bytes.
NTSTATUS RecordFits(const PROPERTY_REQUEST& request, ULONG size);

NTSTATUS GetStandardControl(const PROPERTY_REQUEST& request);
NTSTATUS SetStandardControl(const PROPERTY_REQUEST& request);
NTSTATUS GetVideoControl(const PROPERTY_REQUEST& request);
NTSTATUS SetVideoControl(const PROPERTY_REQUEST& request);
NTSTATUS GetAsicRegister(const PROPERTY_REQUEST& request);
NTSTATUS SetAsicRegister(const PROPERTY_REQUEST& request);
NTSTATUS GetCustomProperty(const PROPERTY_REQUEST& request);
NTSTATUS SetCustomProperty(const PROPERTY_REQUEST& request);
NTSTATUS GetDigitalZoom(const PROPERTY_REQUEST& request);
NTSTATUS SetDigitalZoom(const PROPERTY_REQUEST& request);
// The pass-through of an extension unit; STATUS_NOT_IMPLEMENTED when the set is no unit's.
NTSTATUS GetExtensionUnitControl(const PROPERTY_REQUEST& request);
NTSTATUS SetExtensionUnitControl(const PROPERTY_REQUEST& request);
