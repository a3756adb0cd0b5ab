// CCaptureDevice: the per-device object that the device, filter and pin callbacks call into.
#pragma once

#include "usb_camera.h"

#define SETTINGS_PATH_CHARS 260

typedef struct _CUSTOM_PROPERTY_30 {
  UCHAR Flag;
  ULONG Values[4];
} CUSTOM_PROPERTY_30;

class CCaptureDevice {
 public:
  explicit CCaptureDevice(PKSDEVICE device);
  ~CCaptureDevice() {}

  NTSTATUS InitializeDevice();
  NTSTATUS StartWorker();
  NTSTATUS SetPower(DEVICE_POWER_STATE newState);
  NTSTATUS SurpriseRemoval();
  NTSTATUS UninitializeDevice();

  NTSTATUS GetDeviceProperty(PIRP irp, PKSPROPERTY property, PVOID data);
  NTSTATUS SetDeviceProperty(PIRP irp, PKSPROPERTY property, PVOID data);

  PDEVICE_EXTENSION DeviceExtension() { return DeviceExtensionOf(m_pKsDevice); }

  ULONG m_InstanceIndex;
  WCHAR m_SettingsPath[SETTINGS_PATH_CHARS];
  UCHAR m_bResumed;
  LONGLONG m_FirstFrameTime;
  UCHAR m_bReloadSettings;
  CUSTOM_PROPERTY_30 m_CustomProperty30;
  KS_VIDEOINFOHEADER m_DefaultVideoInfoHeader;
  PKS_VIDEOINFOHEADER m_pVideoInfoHeader[PIN_COUNT];
  LONG m_bFrameBuffersReady;
  LONG m_ReinstallDriver;
  UCHAR m_bSurpriseRemoved;
  PKSDEVICE m_pKsDevice;
  LONGLONG m_LastPictureNumber;
  LONGLONG m_LastDropCount;
  LONGLONG m_PictureNumberBase;
  LONGLONG m_DropCountBase;
  UCHAR m_bInitialized;
  UCHAR m_PinInstanceCount[PIN_COUNT];
  UNICODE_STRING m_SymbolicLinkName;

 private:
  void BuildKsRecords(PDEVICE_EXTENSION pDevExt);
  NTSTATUS CreateCamera(PDEVICE_EXTENSION pDevExt);
};

// The property handlers of every item of the filter, its pins and its node.
NTSTATUS FilterPropertyGet(PIRP irp, PKSPROPERTY property, PVOID data);
NTSTATUS FilterPropertySet(PIRP irp, PKSPROPERTY property, PVOID data);

extern PDEVICE_EXTENSION g_pDevExt;
