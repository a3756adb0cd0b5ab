// The per-device records shared by most of the driver: DEVICE_CONTEXT, DEVICE_EXTENSION,
// CONTROL_VALUE, and the table of output sizes the driver can deliver.
#pragma once

#include "lumacap.h"

class CCaptureDevice;
class CUsbCamera;

#define PIN_COUNT 3
#define FORMAT_TABLE_ROWS 60
#define I420_MAX_WIDTH 640   // the driver makes I420 rows of camera frames up to this size
#define I420_MAX_HEIGHT 480
#define MAX_FRAME_INTERVALS 10
#define FRAME_INTERVAL_LIST_SIZE 240
#define MAX_EXTENSION_UNITS 8
#define XU_SELECTORS 8
#define CAPABILITY_BYTES 32
#define CONTROL_COUNT 21         // control indexes 0..20 with a current value
#define CAMERA_DEFAULT_COUNT 22  // control indexes 0..21 with a camera default
#define RANGE_CONTROL_COUNT 19
#define CAMERA_CONTROL_ITEM_COUNT 11  // room of the camera-control item table built at start
#define VIDEO_PROCAMP_ITEM_COUNT 10   // room of the video-processing item table built at start
#define PROPERTY_SET_COUNT 6
#define RESOLUTION_COUNT 26
#define FRAME_BUFFER_SIZE 0x901000  // bytes of each frame-slot buffer and of the transport-stream ring

// Control indexes with a fixed meaning outside the control table.
#define CONTROL_INDEX_POWER_LINE 8
#define CONTROL_INDEX_PRIVACY 17
#define CONTROL_INDEX_AE_PRIORITY 20
#define CONTROL_INDEX_COUNT 32  // indexes of CUsbCamera::AccessControl, 0..31

// The restore-pending flags of the automatic modes, in m_RestorePending.
#define RESTORE_PENDING_AE_MODE 0
#define RESTORE_PENDING_FOCUS_AUTO 1
#define RESTORE_PENDING_WB_TEMPERATURE_AUTO 2

// A driver-side control value.
typedef struct _CONTROL_VALUE {
  LONG DefaultValue;
  LONG DeviceDefault;
  LONG CurrentValue;
} CONTROL_VALUE, *PCONTROL_VALUE;

// The white-balance component controls carry their own bounds and step.
typedef struct _CONTROL_VALUE6 {
  LONG DefaultValue;
  LONG DeviceDefault;
  LONG MaxValue;
  LONG MinValue;
  LONG CurrentValue;
  LONG StepValue;
} CONTROL_VALUE6, *PCONTROL_VALUE6;

// What a pin delivers: the camera's own formats, the ones the driver converts to, and the
// transport stream.
typedef enum _STREAM_FORMAT_CODE {
  STREAM_FORMAT_YUY2 = 1,
  STREAM_FORMAT_MJPEG = 2,
  STREAM_FORMAT_RGB24 = 3,
  STREAM_FORMAT_I420 = 4,
  STREAM_FORMAT_TS = 5,
} STREAM_FORMAT_CODE;

// biCompression values of the formats the pins deliver.
#define FOURCC_YUY2 0x32595559UL  // "YUY2"
#define FOURCC_MJPG 0x47504A4DUL  // "MJPG"
#define FOURCC_I420 0x30323449UL  // "I420"
#define FOURCC_H264 0x34363248UL  // "H264"

// One camera format and frame size with its discrete frame intervals (100 ns units). A frame
// with N intervals gives N identical rows in a row; still rows carry no intervals.
typedef struct _FORMAT_TABLE_ENTRY {
  UCHAR FormatIndex;
  UCHAR FrameIndex;  // 1-based size pattern number in still rows
  USHORT Width;
  USHORT Height;
  ULONG FourCC;
  ULONG FrameSize;
  ULONG FormatCode;  // STREAM_FORMAT_CODE
  UCHAR IntervalCount;
  LONGLONG Intervals[MAX_FRAME_INTERVALS];
} FORMAT_TABLE_ENTRY, *PFORMAT_TABLE_ENTRY;

// Extension units declared by the camera; an entry is kept only when one of its selectors
// answered GET_LEN.
typedef struct _EXTENSION_UNIT_TABLE {
  UCHAR Count;
  ULONG Controls[MAX_EXTENSION_UNITS];  // bmControls
  USHORT UnitId[MAX_EXTENSION_UNITS];
  GUID Guid[MAX_EXTENSION_UNITS];       // guidExtensionCode
  USHORT ControlLength[MAX_EXTENSION_UNITS][XU_SELECTORS];  // GET_LEN per selector 1..8
} EXTENSION_UNIT_TABLE;

// A control's stepped range and default, as reported through basic support.
typedef struct _CONTROL_RANGE_RECORD {
  KSPROPERTY_STEPPING_LONG Stepping;
  KSPROPERTY_MEMBERSLIST Members[2];  // the stepped range, then the default
  KSPROPERTY_VALUES Values;
  LONG ControlIndex;
} CONTROL_RANGE_RECORD;

typedef struct _DEVICE_EXTENSION {
  CCaptureDevice* m_pCaptureDevice;                    // 1
  CUsbCamera* m_pUsbCamera;                            // 2
  PVOID m_pStillPinContext;                            // 3
  LONGLONG m_CurrentFrameInterval;                     // 4
  LONGLONG m_MinFrameInterval;                         // 5
  LONGLONG m_FrameIntervalList[FRAME_INTERVAL_LIST_SIZE];  // every video row's intervals
  UCHAR m_FrameIntervalEnd[FORMAT_TABLE_ROWS];         // end offsets in that list; entry 0 is 0
  USHORT m_StillCaptureMethod;                         // 6: descriptor facts (largest of the camera)
  USHORT m_NumInterfaces;
  ULONG m_dwClockFrequency;
  UCHAR m_CameraTerminalId;                            // 7
  UCHAR m_ProcessingUnitId;
  ULONG m_CameraTerminalControls;                      // 8
  ULONG m_ProcessingUnitControls;
  ULONG m_VideoRowCount;                               // 9
  ULONG m_StillRowCount;
  ULONG m_FrameIntervalListLength;
  LONG m_OpenFilterCount;                              // 10
  UCHAR m_bIdleAllowed;                                // 11
  LONG DevicePowerState;                               // 12: DEVICE_POWER_STATE; 0 while idle is pending
  LONG m_VideoStreamState;                             // 13: KSSTATE
  LONG m_TsStreamState;
  ULONG SuspendEnable;                                 // 14
  ULONG AutoStartEnable;
  ULONG TSMuxEnable;
  CONTROL_VALUE Flip;                                  // 15
  CONTROL_VALUE Mirror;
  CONTROL_VALUE BWMode;
  CONTROL_VALUE WBTemperatureAuto;
  CONTROL_VALUE WBComponentAuto;
  CONTROL_VALUE AEModeControl;
  CONTROL_VALUE AEPriorityControl;
  CONTROL_VALUE6 m_WBC;
  CONTROL_VALUE Rotation;
  CONTROL_VALUE m_AuxLedMode;
  CONTROL_VALUE SnapshotControl;
  CONTROL_VALUE DeNoiseMode;
  CONTROL_VALUE6 m_WBC_Green;
  ULONG DeNoiseMode_UIEnable;                          // 16
  ULONG StillPin_Enable;                               // 17
  ULONG m_RestorePending[3];                           // 18: AE mode, focus auto, WB temperature auto
  LONG m_TsPinIndex;                                   // 19
  LONG m_StillPinIndex;
  UCHAR m_ChipID;                                      // 20
  UCHAR m_DefXUID;                                     // 21
  UCHAR m_CapabilityBytes[CAPABILITY_BYTES];           // 22
  UCHAR m_NoXuAuxLed;                                  // 23: feature flags
  UCHAR m_NoXuWbComponent;
  UCHAR m_NoXuWbComponentAuto;
  UCHAR m_NoXuPrivacy;
  UCHAR m_CapabilityBit2;
  ULONG m_isQ9D4;                                      // 24
  UCHAR m_UncompressedFrameCount;                      // 25: bNumFrameDescriptors, uncompressed
  UCHAR m_DefaultFrameIndex;                           // bDefaultFrameIndex, uncompressed (0: none)
  UCHAR m_MjpegDefaultIndex;                           // bDefaultFrameIndex - 1, MJPEG
  UCHAR m_StillPatternCount;                           // bNumImageSizePatterns of the last still frame
  UCHAR m_VideoRows;                                   // the two row counts as bytes
  UCHAR m_StillRows;
  LONG m_CameraDefault[CAMERA_DEFAULT_COUNT];          // 26
  LONG m_CurrentValue[CONTROL_COUNT];                  // 27
  ULONG PropertyPageControl;                           // 28
  UCHAR m_bStillPinOpen;                               // 29
  PUCHAR m_pStillImageBuffer;                          // 30
  ULONG m_SelectedFormatRow[PIN_COUNT];                // 31
  FORMAT_TABLE_ENTRY m_VideoFormats[FORMAT_TABLE_ROWS];  // 32
  FORMAT_TABLE_ENTRY m_StillFormats[FORMAT_TABLE_ROWS];
  EXTENSION_UNIT_TABLE m_ExtensionUnits;               // 33
  UCHAR m_bTsFormatPresent;                            // 34
  // 35: kernel-streaming records built at start.
  CONTROL_RANGE_RECORD m_ControlRanges[RANGE_CONTROL_COUNT];
  LONG m_ControlDefaults[CONTROL_COUNT];
  KSPROPERTY_ITEM m_CameraControlItems[CAMERA_CONTROL_ITEM_COUNT];  // appended at start, property set 1
  KSPROPERTY_ITEM m_VideoProcAmpItems[VIDEO_PROCAMP_ITEM_COUNT];    // appended at start, property set 2
  KSPROPERTY_SET m_PropertySets[PROPERTY_SET_COUNT + MAX_EXTENSION_UNITS];
  KSAUTOMATION_TABLE m_FilterAutomation;
  KSFILTER_DESCRIPTOR m_FilterDescriptor;
  KSPIN_DESCRIPTOR_EX m_PinTemplates[PIN_COUNT];  // video, transport stream, still
  KSPIN_DESCRIPTOR_EX m_Pins[PIN_COUNT];          // the live array, in run-time order
  PKSDATARANGE m_VideoRangeArray[FORMAT_TABLE_ROWS];
  PKSDATARANGE m_TsRangeArray[FORMAT_TABLE_ROWS];
  PKSDATARANGE m_StillRangeArray[FORMAT_TABLE_ROWS];
  KSNODE_DESCRIPTOR m_NodeDescriptor;
  KSAUTOMATION_TABLE m_NodeAutomation;
  KSPROPERTY_SET m_NodePropertySets[MAX_EXTENSION_UNITS];
  KS_DATARANGE_VIDEO m_VideoDataRanges[FORMAT_TABLE_ROWS];  // one per video row
  KS_DATARANGE_VIDEO m_StillDataRanges[FORMAT_TABLE_ROWS];  // one per still row
  KS_DATARANGE_VIDEO m_TsDataRange;                    // a KSDATARANGE in a video range's slot
  KSPROPERTY_ITEM m_XuPropertyItems[MAX_EXTENSION_UNITS][XU_SELECTORS];  // answering selectors first
  ULONG m_ActiveHeight;                                // 36
  ULONG m_ActiveWidth;
  UCHAR m_bStartDone;                                  // 37
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

typedef struct _DEVICE_CONTEXT {
  PKSDEVICE m_pKsDevice;
  LONG m_PinInUse[PIN_COUNT];
  LONG m_PinOpenCount[PIN_COUNT];
  DEVICE_EXTENSION DevExt;
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

// The output sizes the driver can deliver, indexed 0..25.
extern const ULONG g_ResolutionWidth[RESOLUTION_COUNT];
extern const ULONG g_ResolutionHeight[RESOLUTION_COUNT];

// Index of the first table entry equal to (width, height), or -1.
LONG ResolutionIndex(LONG width, LONG height);

// The DEVICE_EXTENSION of a device, or NULL when the device or its context is missing.
PDEVICE_EXTENSION DeviceExtensionOf(PKSDEVICE device);

// Privacy is set by property requests and read by the stream paths on their own threads (the
// transport-stream ring's writers run in the USB completion): cached values are stored with
// release, and privacy is read with acquire.
inline BOOLEAN PrivacyOn(PDEVICE_EXTENSION pDevExt) {
  return ReadAcquire(&pDevExt->m_CurrentValue[CONTROL_INDEX_PRIVACY]) != 0;
}
