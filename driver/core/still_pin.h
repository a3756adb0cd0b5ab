// The still pin: one still image per trigger, beside an open video pin. Its processing runs
// only when TriggerStillPin opens its AND gate, and closes the gate again after each pass.
#pragma once

#include "capture_pin.h"

// The context of the still pin, in the pin's object bag. Its leading fields are those of
// CAPTURE_PIN_CONTEXT, which the shared format checks rely on.
typedef struct _STILL_PIN_CONTEXT {
  PKSPIN pPin;
  PDEVICE_CONTEXT pDeviceContext;
  ULONG RecordedState;  // 0 STOP, 2 PAUSE, 3 RUN
  PIKSREFERENCECLOCK pReferenceClock;
  PKS_VIDEOINFOHEADER pVideoInfo;  // the pin's own copy of its connection format's header
  UCHAR bResourcesHeld;            // the pin-index claim is held
} STILL_PIN_CONTEXT, *PSTILL_PIN_CONTEXT;

static_assert(offsetof(STILL_PIN_CONTEXT, pVideoInfo) == offsetof(CAPTURE_PIN_CONTEXT, pVideoInfo),
              "the format checks write pVideoInfo through either context");

NTSTATUS StillPinCreate(PKSPIN pin, PIRP irp);
NTSTATUS StillPinClose(PKSPIN pin, PIRP irp);
NTSTATUS StillPinProcess(PKSPIN pin);
NTSTATUS StillPinSetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributeList,
                               const KSDATARANGE* dataRange, const KSATTRIBUTE_LIST* attributeRange);
NTSTATUS StillPinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from);

void InitializeStillPinContext(PSTILL_PIN_CONTEXT context, PKSPIN pin);
PKS_VIDEOINFOHEADER CopyStillPinVideoInfoHeader(PSTILL_PIN_CONTEXT context);
NTSTATUS DeleteStillCloneStreamPointers(PSTILL_PIN_CONTEXT context);
NTSTATUS SetStillPinState(PSTILL_PIN_CONTEXT context, KSSTATE to, KSSTATE from);
NTSTATUS ProcessStillPin(PSTILL_PIN_CONTEXT context);
// Opens the still pin's gate for one processing pass and asks for it (the device worker).
void TriggerStillPin(PSTILL_PIN_CONTEXT context);
