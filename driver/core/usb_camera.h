// CUsbCamera: the per-device camera object on top of the USB transport. It holds the
// registry paths, the frame-processing object, the isochronous request sets, the frame
// slots, the transport-stream ring, the worker and snapshot state, zoom and pan, and the
// negotiated stream values.
#pragma once

#include "kernel_mutex.h"
#include "usb_device.h"

struct CShell;

// UVC class request codes.
#define UVC_SET_CUR 0x01
#define UVC_GET_CUR 0x81
#define UVC_GET_MIN 0x82
#define UVC_GET_MAX 0x83
#define UVC_GET_RES 0x84
#define UVC_GET_LEN 0x85
#define UVC_GET_INFO 0x86
#define UVC_GET_DEF 0x87

// Video-streaming control selectors.
#define VS_PROBE_CONTROL 0x01
#define VS_COMMIT_CONTROL 0x02
#define VS_STILL_PROBE_CONTROL 0x03
#define VS_STILL_COMMIT_CONTROL 0x04
#define VS_STILL_IMAGE_TRIGGER_CONTROL 0x05

// The chip's vendor requests (wIndex is always this value).
#define VENDOR_REQUEST_INDEX 0x0C45

#define REGISTRY_PATH_CHARS 260
#define SNAPSHOT_NAME_CHARS 32
#define ISO_CONTEXTS_PER_SET 8
#define FRAME_SLOT_COUNT 4
#define ISO_TRANSFER_BUFFER_SLACK 64  // bytes each isochronous transfer buffer has past the pipe's maximum

// ZOOM_LIMIT flags: which limits UpdateZoomGeometry reached.
#define PAN_AT_RIGHT 0x01
#define PAN_AT_LEFT 0x02
#define PAN_AT_BOTTOM 0x04
#define PAN_AT_TOP 0x08
#define ZOOM_AT_MIN 0x10
#define ZOOM_AT_MAX 0x20

// Frame slot states.
#define SLOT_FREE 0
#define SLOT_READING 1
#define SLOT_FILLING 2
#define SLOT_FULL 3

// Sides of AcquireFrameSlot and ReleaseFrameSlot; streams 0 (video) and 1 (second stream).
#define FRAME_SLOT_READ 0
#define FRAME_SLOT_FILL 1
#define FRAME_STREAM_VIDEO 0
#define FRAME_STREAM_SECOND 1

typedef struct _FRAME_SLOT {
  LONG State;
  PUCHAR Buffer;
  ULONG Length;
  BOOLEAN PrivacyTime;  // some of the frame came while privacy was on: the camera's scene of that time
} FRAME_SLOT, *PFRAME_SLOT;

// A slot starts collecting a new frame.
inline void BeginSlotFrame(PFRAME_SLOT slot) {
  slot->Length = 0;
  slot->PrivacyTime = FALSE;
}

class CUsbCamera;

typedef struct _ISO_TRANSFER_CONTEXT {
  PIRP Irp;
  PURB Urb;
  CUsbCamera* Owner;
  PUCHAR TransferBuffer;
  ULONG PinIndex;
} ISO_TRANSFER_CONTEXT, *PISO_TRANSFER_CONTEXT;

class CUsbCamera : public CUsbDevice {
 public:
  CUsbCamera();

  // Object life (constructor, Initialize, Cleanup).
  NTSTATUS Initialize(PDEVICE_EXTENSION pDevExt, PDEVICE_OBJECT lowerDeviceObject,
                      PDEVICE_OBJECT physicalDeviceObject);
  void Cleanup();

  // The single path of every UVC class control request.
  NTSTATUS UvcControlRequest(UCHAR bRequest, USHORT wValue, USHORT wIndex, PVOID buffer, ULONG length,
                             BOOLEAN deviceToHost);

  // A camera control by control index (0..31), its value in the property's units; a read
  // leaves the value in the caches of the DEVICE_EXTENSION.
  NTSTATUS AccessControl(ULONG index, ULONG isSet, LONG value);
  // The logarithmic exposure step (a power of two in seconds, rounded down) of an exposure
  // time in 100 us units.
  LONG ExposureTimeToStep(ULONG time);

  // Vendor requests to the chip.
  NTSTATUS AsicRegisterAccess(UCHAR write, UCHAR length, USHORT registerAddress, PVOID buffer);
  NTSTATUS ReadChipID();
  NTSTATUS GetSectorTableAddr(PUSHORT address);
  NTSTATUS ReadRomIdentity(PUCHAR buffer);  // the 8 ROM identification bytes

  // Registry paths and instance entries.
  NTSTATUS BuildRegistryPaths(PDEVICE_OBJECT physicalDeviceObject);
  void ReadModelOption();
  void WriteInstanceIndex(ULONG index);
  void WriteSnapShotState();
  void SetSnapShotState(ULONG state);  // shared with the worker: stored, then written for the application

  // The UVC descriptors.
  void ParseUvcDescriptors(PUSB_CONFIGURATION_DESCRIPTOR configuration);

  // Streams.
  NTSTATUS AbortAllPipes();
  NTSTATUS AbortStatusPipe();
  LONG GetOutstandingIsoCount();
  // The capture-active flag of a capture pin: the transport-stream pin's own, else the video
  // pin's.
  LONG* CaptureActiveFlag(ULONG pinIndex);
  void CancelIsoRequests();
  // Bytes of each isochronous request's transfer buffer: the chip's transfer size, and at least
  // a request's packets at the largest packet size a pipe can declare, so that any streaming
  // setting of the camera fits in either transfer mode.
  ULONG IsoTransferBufferSize() const {
    ULONG transfer = m_bLargeTransfer ? USB_LARGE_TRANSFER_SIZE : USB_SMALL_TRANSFER_SIZE;
    ULONG packets = ISO_PACKETS_PER_URB * USB_MAX_ISO_PACKET_SIZE;
    return (transfer > packets ? transfer : packets) + ISO_TRANSFER_BUFFER_SLACK;
  }
  void FreeFrameBuffers();

  // Registry paths.
  WCHAR m_SettingsPath[REGISTRY_PATH_CHARS];
  WCHAR m_DefaultSettingsPath[REGISTRY_PATH_CHARS];
  WCHAR m_CustomDefaultSettingsPath[REGISTRY_PATH_CHARS];
  ULONG m_CustomValue2;
  WCHAR m_SnapShotFileName[SNAPSHOT_NAME_CHARS];
  CShell* m_pShell;
  // Zoom and pan.
  LONG m_ZoomLevel;
  LONG m_PanX;
  LONG m_PanY;
  LONG m_ZoomLimitFlags;  // ZOOM_LIMIT flags of the last property or stream-start geometry
  LONG m_PanLimitX;
  LONG m_PanLimitY;
  LONG m_MaxZoomLevel;    // base scale - 42 of the current geometry
  LONG m_bZoomEnabled;
  LONG m_bZoomBusy;       // the property handler is changing the geometry; the worker stays idle
  // Read-path bookkeeping.
  ULONG m_BytesDelivered;
  ULONG m_FrameThreshold[PIN_COUNT];
  LONG m_ResolutionIndex;
  // Transport stream.
  UCHAR m_bTsMuxOn;
  union {  // the two stop flags are written together as one 16-bit value
    struct {
      UCHAR m_bTsStop;           // the multiplexer thread must end; it clears the flag as it ends
      UCHAR m_bTsStopRequested;  // a stop was asked for since the thread was started
    };
    SHORT m_TsStopFlags;
  };
  KSEMAPHORE m_TsSemaphore;
  PUCHAR m_pTsRing;
  PUCHAR m_pTsPacketBuffer;
  LONGLONG m_TsClockBase;   // system time at which the multiplexer's clock was last advanced
  PVOID m_pTsThread;        // the multiplexer thread's object, referenced until it has ended
  SHORT m_TsFrameIndex;     // wraps after 32767 to -32768
  // Negotiated stream values.
  ULONG m_StreamFormatCode[PIN_COUNT];
  ULONG m_StreamPayloadSize;
  ULONG m_PayloadSize;
  UCHAR m_bWorkerStop;
  UCHAR m_AltSetting;
  KSEMAPHORE m_WorkerSemaphore;
  ULONG m_SnapshotFlags;
  ULONG m_SnapShotState;  // shared with the device worker: ReadULongAcquire/WriteULongRelease
  ULONG m_FrameBufferSize;
  FRAME_SLOT m_FrameSlots[FRAME_SLOT_COUNT];
  PFRAME_SLOT m_pVideoFillSlot;
  PFRAME_SLOT m_pSecondFillSlot;
  LONG m_VideoIsoPending;
  LONG m_SecondIsoPending;
  ULONG m_TsReadIndex;
  ULONG m_TsWriteIndex;
  LONG m_TsFill;
  LONG m_TsWithheld;  // bytes ahead of the reader, counted from it, that no read hands out
  ISO_TRANSFER_CONTEXT m_IsoContext[2 * ISO_CONTEXTS_PER_SET];
  ULONG m_ProbedFrameSize;
  ULONG m_CommittedFrameInterval;  // dwFrameInterval of the last video commit
  ULONG m_TsPayloadSize;
  ULONG m_InstanceIndex;
  UNICODE_STRING m_SettingsKey;
  UCHAR m_bInstanceIndexWritten;
  RTL_QUERY_REGISTRY_TABLE m_SnapShotStateQuery[2];
  ULONG m_SnapShotStateQueried;  // the query's target, the worker's own
  UCHAR m_bScaleFrom640x480;
  UCHAR m_bLowLightProbe;
  ULONG m_ModelOption;
  UCHAR m_bCifViewAngle;  // CIF and QCIF outputs get their own view angle
  LONG m_HSclOffset;      // horizontal offset of the zoom geometry
  // Bookkeeping of this implementation.
  PVOID m_pWorkerThread;  // the worker's thread object, referenced while it runs
  CKernelMutex m_ExUnitLock;  // keeps each announce-then-read pair of the extension unit whole
  // Capture pin and read path.
  LONG m_bCaptureActive;            // the video pin is between PAUSE-from-STOP and PAUSE-from-RUN
  LONG m_bTsCaptureActive;          // the same for the transport-stream pin: each capture pin keeps
                                    // its own, so that one pin's pause or stop never ends the
                                    // other's polling or its stream's requests
  USHORT m_StillWidth;              // the still pin's format
  USHORT m_StillHeight;
  ULONG m_StillFourCC;
  ULONG m_StillImageSize;
  ULONG m_StillSizeCode;            // STILL_SIZE_CODE of the still height
  // Still images: the request, the image waiting in the still image buffer, and the
  // resolution-table index of the still frame.
  UCHAR m_bStillRequested;
  UCHAR m_bStillReady;
  ULONG m_StillLength;
  LONG m_StillResolutionIndex;
  CKernelMutex m_ShellLock;  // one frame at a time through the CShell: the video read or the still read
  ULONG m_ReadSize[PIN_COUNT];      // FrameExtent of each pin's latest read
  ULONG m_DeliveredFrameSize;       // bytes of the last compressed frame delivered on the video pin
  ULONG m_StillDeliveredSize;       // and on the still pin, which reads beside the video pin
  ULONG m_TsBytesDelivered;         // bytes of the last transport-stream read
  // Frame slots, format negotiation and the isochronous stream.
  NTSTATUS AllocateFrameBuffers();
  PFRAME_SLOT AcquireFrameSlot(ULONG mode, ULONG stream);
  void ReleaseFrameSlot(ULONG mode, ULONG stream);
  NTSTATUS ProbeAndCommit(ULONG interval, BYTE bFormatIndex, BYTE bFrameIndex, ULONG pinIndex);
  NTSTATUS SelectVideoFormat(PKS_VIDEOINFOHEADER header);
  NTSTATUS StartStreaming(PKS_VIDEOINFOHEADER header, PKSPIN pin);
  NTSTATUS PauseStreaming(ULONG pinIndex);
  NTSTATUS StopStreaming(ULONG pinIndex);
  static NTSTATUS IsoCompletionRoutine(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
  NTSTATUS ParsePayload(PUCHAR data, ULONG length, ULONG pinIndex, ULONG pipeIndex);
  void AppendTsRing(const UCHAR* data, ULONG length);
  LONG AddTsFill(ULONG bytes, BOOLEAN privacyTime);
  BOOLEAN TsBytesWithheld(ULONG available, PULONG drop);
  void PassWithheldTsBytes(ULONG bytes);
  void TakeTsBytes(PUCHAR output, ULONG bytes);
  // The transport-stream multiplexer thread: start, stop handshake, and its end at teardown.
  NTSTATUS StartTsMuxThread();
  void StopTsMuxThread();
  void EndTsMuxThread();
  static void TsMuxThread(PVOID context);
  LONG m_StreamWidth;               // the video pin's format at its last start
  LONG m_StreamHeight;
  ULONG m_StreamFourCC;
  UCHAR m_VideoFid;                 // FID of the frame being collected, per stream
  UCHAR m_TsFid;
  UCHAR m_bVideoStillFrame;         // the video frame being collected is the camera's still image
  LONG m_IsoInFlight[2 * ISO_CONTEXTS_PER_SET];  // 1 while that context's request is with the bus
  // Read path.
  NTSTATUS ReadFrame(PUCHAR output, PKS_VIDEOINFOHEADER header, BOOLEAN first);
  BOOLEAN IsProcessingNeeded();
  BOOLEAN FillBlackFrame(PKS_VIDEOINFOHEADER header, PUCHAR buffer, ULONG formatCode);
  // Per-frame and per-start hooks of zoom, low light, snapshots and stills.
  int UpdateZoomGeometry(int width, int height, int zoomLevel, int panX, int panY, UCHAR defer, int absolute);
  // TRUE when an output of that size fits the working frame the zoom geometry crops from;
  // the crop and scale contexts refuse a larger one and keep their earlier size.
  static BOOLEAN ZoomGeometryFits(LONG width, LONG height);
  // The same for a pin's picture; TRUE for a format without a picture size.
  static BOOLEAN ZoomGeometryFits(PKS_VIDEOINFOHEADER header);
  // The pin's picture size from its format (a bottom-up height counted positive); FALSE for a
  // format without one.
  static BOOLEAN PinPictureSize(PKS_VIDEOINFOHEADER header, LONG* width, LONG* height);
  BOOLEAN IsLowLight();
  void SwitchLowLightMode(BOOLEAN on);
  void ApplyLowLightBoost(BOOLEAN enter);
  static BOOLEAN ReadTnrParameterFile();
  static void InterpolateTnrParameters(CShell* shell);
  BOOLEAN TakeSnapshot(PUCHAR frame, PKS_VIDEOINFOHEADER header, PFRAME_SLOT slot);
  NTSTATUS KeepSnapshotJpeg(const FRAME_SLOT& slot, PFRAME_SLOT kept);
  void ReleaseSnapshotJpeg(const FRAME_SLOT& slot, PFRAME_SLOT kept);
  void ReadSnapShotState();
  NTSTATUS WorkerThread();
  // Still-image format, trigger and read.
  NTSTATUS StillProbeAndCommit(BYTE bFormatIndex, BYTE bFrameIndex);
  NTSTATUS SelectStillFormat(PKS_VIDEOINFOHEADER header);
  NTSTATUS TriggerStill();
  NTSTATUS ReadStillFrame(PUCHAR destination, PKS_VIDEOINFOHEADER header);

 private:
  NTSTATUS BuildIsoContexts(ULONG first, ULONG pinIndex);
  void FreeIsoContexts(ULONG first);
  NTSTATUS ReadVideoFrame(PUCHAR output, PKS_VIDEOINFOHEADER header, BOOLEAN first);
  NTSTATUS ConvertFrame(const FRAME_SLOT& slot, PUCHAR output, BOOLEAN privacy, BOOLEAN* reached);
  NTSTATUS ConvertAtPinSize(const FRAME_SLOT& slot, PUCHAR output, PKS_VIDEOINFOHEADER header, BOOLEAN privacy,
                            BOOLEAN* reached);
  BOOLEAN IsWholeYuy2Frame(const FRAME_SLOT& slot);
  NTSTATUS ReadTsStream(PUCHAR output);
  NTSTATUS ConvertStill(PUCHAR destination, PKS_VIDEOINFOHEADER header, ULONG code, ULONG capacity);
  NTSTATUS PrivacyStill(PUCHAR destination, PKS_VIDEOINFOHEADER header, ULONG capacity);
  void ApplyResolutionGeometry();
  BOOLEAN CopySnapshotFrame(PUCHAR frame, PKS_VIDEOINFOHEADER header);
  BOOLEAN IsSnapshotFileDue();
  BOOLEAN WriteSnapshotFile(PFRAME_SLOT slot);
  NTSTATUS WriteSnapshotPixels(HANDLE file, PFRAME_SLOT slot);
  NTSTATUS PrivacySnapshotPicture();
  void WorkerIdlePass();
  void WorkerSnapshotPass();
  void MuxTsFrame(const FRAME_SLOT& slot);
  void SignalTsReader();
  BOOLEAN TsMuxThreadEnded();
};

// The device worker's thread routine; its context is the camera object.
void WorkerThreadRoutine(PVOID context);

// The maker's extension-unit transfer routines (a read announces itself with a write first).
// Get_ExUnit_Control_Value reports a missing request buffer as success with nothing sent and
// the output untouched; ExUnitReadControl reports it as STATUS_INSUFFICIENT_RESOURCES, so a
// reader can tell an answer from no answer.
NTSTATUS ExUnitReadControl(CUsbCamera* device, UCHAR bRequest, UCHAR selector, UCHAR unitId, ULONG length,
                           UCHAR argument, UCHAR command, PUCHAR output);
NTSTATUS Get_ExUnit_Control_Value(CUsbCamera* device, UCHAR bRequest, UCHAR selector, UCHAR unitId, ULONG length,
                                  UCHAR argument, UCHAR command, PUCHAR output);
NTSTATUS Set_ExUnit_Control_Value(CUsbCamera* device, UCHAR bRequest, UCHAR selector, UCHAR unitId, ULONG length,
                                  UCHAR argument, UCHAR command, PUCHAR payload);
