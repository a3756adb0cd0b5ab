// The capture pins (video and transport stream) and the per-pin bookkeeping the still pin
// shares: pin contexts, the pin-index claim, open counts, format checks and the stream-state
// helpers that reach CCaptureDevice::SetStreamState.
#pragma once

#include "capture_device.h"

#define LUMACAP_TAG_PIN 'nPcL'    // pin contexts and format copies
#define LUMACAP_TAG_STILL 'iScL'  // the still image buffer and the repitch block

#define STILL_IMAGE_BUFFER_SIZE 0x900000
#define TS_PIN_FRAME_SIZE 0x13000
#define PIN_FRAMING_FRAMES 4
#define VIDEOINFO_FORMAT_MIN_SIZE sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)  // 152
#define VIDEOINFO_RANGE_MIN_SIZE sizeof(KS_DATARANGE_VIDEO)              // 296
#define VIDEOINFO_FIXED_BYTES offsetof(KS_VIDEOINFOHEADER, bmiHeader)    // 48

// The context of a capture pin, in the pin's object bag.
typedef struct _CAPTURE_PIN_CONTEXT {
  PKSPIN pPin;
  PDEVICE_CONTEXT pDeviceContext;
  ULONG RecordedState;  // the stream state last set through SetStreamState: 0 STOP, 2 PAUSE, 3 RUN
  PIKSREFERENCECLOCK pReferenceClock;
  PKS_VIDEOINFOHEADER pVideoInfo;  // the pin's own copy of its connection format's header
  UCHAR bResourcesHeld;            // the pin-index claim is held
  UCHAR bTakenOver;                // a newer capture pin stopped and closed this one
} CAPTURE_PIN_CONTEXT, *PCAPTURE_PIN_CONTEXT;

// The most recently created capture pin, and whether it has been closed since.
extern PKSPIN g_pCurrentCapturePin;
extern UCHAR g_bCapturePinClosed;

// Sets up the mutex that capture pin creates and closes hold; DriverEntry calls it first.
void InitializeCapturePinMutex();

// Dispatch entries of the capture pins.
NTSTATUS CapturePinCreate(PKSPIN pin, PIRP irp);
NTSTATUS CapturePinClose(PKSPIN pin, PIRP irp);
NTSTATUS CapturePinProcess(PKSPIN pin);
NTSTATUS CapturePinSetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributeList,
                                 const KSDATARANGE* dataRange, const KSATTRIBUTE_LIST* attributeRange);
NTSTATUS CapturePinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from);

NTSTATUS SetCapturePinState(PCAPTURE_PIN_CONTEXT context, KSSTATE to, KSSTATE from);
NTSTATUS ProcessCapturePin(PCAPTURE_PIN_CONTEXT context);

// Shared with the still pin.
PDEVICE_CONTEXT DeviceContextOfPin(PKSPIN pin);
void FreePinPoolItem(PVOID item);
// A zeroed context of `size` bytes in the pin's object bag (freed with the pin), set as pin->Context.
NTSTATUS AttachPinContext(PKSPIN pin, SIZE_T size, PVOID* out);
PKS_VIDEOINFOHEADER CopyPinVideoInfoHeader(PKSPIN pin);
NTSTATUS DeleteCloneStreamPointers(PKSPIN pin);
NTSTATUS EditPinFraming(PKSPIN pin, ULONG frameSize);
NTSTATUS AcquirePinResources(PDEVICE_CONTEXT deviceContext, PKS_VIDEOINFOHEADER header, ULONG pinIndex);
void ReleasePinResources(PDEVICE_CONTEXT deviceContext, ULONG pinIndex);
NTSTATUS UpdatePinInstanceCount(PDEVICE_CONTEXT deviceContext, BOOLEAN open, PKSPIN pin);
NTSTATUS ChangePinStreamState(PDEVICE_CONTEXT deviceContext, PKSPIN pin, BOOLEAN pause);
NTSTATUS StartPinStream(PDEVICE_CONTEXT deviceContext, PKSPIN pin);
NTSTATUS StopPinStream(PDEVICE_CONTEXT deviceContext, PKSPIN pin);
void RepitchFrame320x240(PUCHAR frame);

// The buffers of the pins' process routines. LeadingBuffer: the leading edge, locked, moved
// past buffers without data; NULL with *status set when there is nothing to fill.
PKSSTREAM_POINTER LeadingBuffer(PKSPIN pin, NTSTATUS* status);
// Readies the leading buffer for one frame of `format`: no format fails it, and a buffer
// shorter than a frame is left queued after a 33 ms pause with `shortStatus` (the pointer is
// unlocked in both cases). Otherwise the header is emptied and timed for the read.
NTSTATUS BeginFrameBuffer(PKSSTREAM_POINTER pointer, const KS_VIDEOINFOHEADER* format, NTSTATUS shortStatus);
// Hands a filled buffer back without a presentation time, whatever the read put in it.
void EndUntimedBuffer(PKSSTREAM_POINTER pointer);

// Format checks of the pins' SetDataFormat (the still pin skips the interval snapping).
NTSTATUS CheckPinDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, const KSDATARANGE* dataRange);
// Snaps *interval to the intervals of the format-table rows of header's size and FourCC.
void SnapFrameInterval(PDEVICE_EXTENSION pDevExt, const KS_VIDEOINFOHEADER* header, LONGLONG* interval);
