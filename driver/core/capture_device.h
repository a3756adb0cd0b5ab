// CCaptureDevice: the per-device object that the device, filter and pin callbacks call into.
#pragma once

#include "anti_flicker.h"
#include "usb_camera.h"

#define SETTINGS_PATH_CHARS 256

typedef struct _CUSTOM_PROPERTY_30 {
  UCHAR Flag;
  ULONG Values[4];
} CUSTOM_PROPERTY_30;

class CCaptureDevice {
 public:
  explicit CCaptureDevice(PKSDEVICE device);
  ~CCaptureDevice() { RtlFreeUnicodeString(&m_SymbolicLinkName); }

  NTSTATUS InitializeDevice();
  NTSTATUS StartWorker();
  NTSTATUS SetPower(DEVICE_POWER_STATE newState);
  NTSTATUS SurpriseRemoval();
  NTSTATUS UninitializeDevice();

  NTSTATUS GetDeviceProperty(PIRP irp, PKSPROPERTY property, PVOID data);
  NTSTATUS SetDeviceProperty(PIRP irp, PKSPROPERTY property, PVOID data);
  NTSTATUS GetPinProperty(PIRP irp, PKSPROPERTY property, PVOID data);

  // Pins: format copies and instance counts, stream states, and the read of one frame.
  NTSTATUS PinCreate(PKSPIN pin);
  NTSTATUS PinClose(PKSPIN pin);
  NTSTATUS SetStreamState(PKSPIN pin, KSSTATE state);
  static NTSTATUS FrameReadingProcess(PDEVICE_CONTEXT deviceContext, PKSPIN pin, PKSSTREAM_HEADER pDataPacket);

  PDEVICE_EXTENSION DeviceExtension() { return DeviceExtensionOf(m_pKsDevice); }

  // Start-up steps.
  NTSTATUS InitializeControlRanges();
  NTSTATUS LoadDefaultSettings(ULONG customKey, ULONG restore);
  NTSTATUS CurrentSettings(ULONG settingsKey, ULONG load);
  NTSTATUS LoadFormatSwitches();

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
  AAF_PARAMETERS m_AafParameters;  // the anti-flicker controller's armed flag
  UCHAR m_PinInstanceCount[PIN_COUNT];
  UNICODE_STRING m_SymbolicLinkName;

 private:
  NTSTATUS CreateCamera(PDEVICE_EXTENSION pDevExt);
  void RegisterInterface();
  void ProbeChip(PDEVICE_EXTENSION pDevExt, CUsbCamera* camera);
  void RecordInstance(PDEVICE_EXTENSION pDevExt, CUsbCamera* camera);
  void ForgetInstance();
  ULONG m_AssignedInstance;  // the instance index this device's start took (0: none yet)
};

// The property handlers of every item of the filter, its pins and its node.
NTSTATUS FilterPropertyGet(PIRP irp, PKSPROPERTY property, PVOID data);
NTSTATUS FilterPropertySet(PIRP irp, PKSPROPERTY property, PVOID data);

extern PDEVICE_EXTENSION g_pDevExt;
extern const KSFILTER_DISPATCH g_FilterDispatch;

// Device-start steps that build the kernel-streaming records.
void BuildKsRecords(PDEVICE_EXTENSION pDevExt);
void BuildPinTemplates(PDEVICE_EXTENSION pDevExt);

// The pins' dispatch tables, automation table and intersection handler.
extern const KSPIN_DISPATCH* g_pCapturePinDispatch;
extern const KSPIN_DISPATCH* g_pStillPinDispatch;
extern const KSAUTOMATION_TABLE* g_pCapturePinAutomation;
NTSTATUS CapturePinIntersectHandler(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange,
                                    PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize);
