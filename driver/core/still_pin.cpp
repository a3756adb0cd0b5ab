// The still pin's dispatch table, create and close, its state walk, and its process routine,
// which runs once per trigger and hands back one still image.
#include "still_pin.h"

namespace {


const KSPIN_DISPATCH kStillPinDispatch = {
    StillPinCreate,          // Create
    StillPinClose,           // Close
    StillPinProcess,         // Process
    NULL,                    // Reset
    StillPinSetDataFormat,   // SetDataFormat
    StillPinSetDeviceState,  // SetDeviceState
    NULL,                    // Connect
    NULL,                    // Disconnect
    NULL,                    // Clock
    NULL,                    // Allocator
};

PSTILL_PIN_CONTEXT ContextOf(PKSPIN pin) { return static_cast<PSTILL_PIN_CONTEXT>(pin->Context); }

NTSTATUS CreateContext(PKSPIN pin, PSTILL_PIN_CONTEXT* out) {
  PVOID block = NULL;
  NTSTATUS status = AttachPinContext(pin, sizeof(STILL_PIN_CONTEXT), &block);
  if (!NT_SUCCESS(status)) return status;
  *out = static_cast<PSTILL_PIN_CONTEXT>(block);
  InitializeStillPinContext(*out, pin);
  return STATUS_SUCCESS;
}

// Closes the gate after a processing pass: each gate whose count drops to 0 turns off the
// input of the gate it feeds.
void TurnGateOff(PKSGATE gate) { KsGateTurnInputOff(gate); }

NTSTATUS EnterStop(PSTILL_PIN_CONTEXT context) {
  if (context->RecordedState != KSSTATE_RUN) {
    StopPinStream(context->pDeviceContext, context->pPin);
    context->RecordedState = KSSTATE_STOP;
  }
  NTSTATUS status = DeleteStillCloneStreamPointers(context);
  if (context->bResourcesHeld) {
    if (context->pReferenceClock) context->pReferenceClock->Release();
    context->pReferenceClock = NULL;
    ReleasePinResources(context->pDeviceContext, context->pPin->Id);
    context->bResourcesHeld = FALSE;
    context->pDeviceContext->DevExt.m_pStillPinContext = NULL;
  }
  return status;
}

NTSTATUS EnterAcquire(PSTILL_PIN_CONTEXT context, KSSTATE from) {
  if (from == KSSTATE_STOP) {
    NTSTATUS status = AcquirePinResources(context->pDeviceContext, context->pVideoInfo, context->pPin->Id);
    context->bResourcesHeld = NT_SUCCESS(status);
    if (!NT_SUCCESS(status)) return status;
    context->pDeviceContext->DevExt.m_pStillPinContext = context;
    if (!NT_SUCCESS(KsPinGetReferenceClockInterface(context->pPin, &context->pReferenceClock))) {
      context->pReferenceClock = NULL;
    }
    return STATUS_SUCCESS;
  }
  if (from != KSSTATE_PAUSE) return STATUS_SUCCESS;
  if (context->RecordedState != KSSTATE_STOP) {
    StopPinStream(context->pDeviceContext, context->pPin);
    context->RecordedState = KSSTATE_STOP;
  }
  return DeleteStillCloneStreamPointers(context);
}

NTSTATUS EnterPause(PSTILL_PIN_CONTEXT context, KSSTATE from) {
  if (from != KSSTATE_RUN) return STATUS_SUCCESS;
  NTSTATUS status = ChangePinStreamState(context->pDeviceContext, context->pPin, TRUE);
  if (NT_SUCCESS(status)) context->RecordedState = KSSTATE_PAUSE;
  return status;
}

// Running does not start processing: the gate closes until the first trigger.
NTSTATUS EnterRun(PSTILL_PIN_CONTEXT context, PKSGATE gate) {
  NTSTATUS status = context->RecordedState == KSSTATE_PAUSE
                        ? ChangePinStreamState(context->pDeviceContext, context->pPin, FALSE)
                        : StartPinStream(context->pDeviceContext, context->pPin);
  TurnGateOff(gate);
  if (NT_SUCCESS(status)) context->RecordedState = KSSTATE_RUN;
  return status;
}

// Fills the buffer with the still image and hands it back, whatever the read gave; the pass
// closes the gate on the way (one trigger, one pass). The gate closes before the buffer goes
// back: a trigger that follows the delivered still, as the next still's does, opens it for the
// next pass and is not undone by this one.
NTSTATUS FillStillBuffer(PSTILL_PIN_CONTEXT context, PKSSTREAM_POINTER pointer) {
  PKSGATE gate = KsPinGetAndGate(context->pPin);
  NTSTATUS status = BeginFrameBuffer(pointer, context->pVideoInfo, STATUS_BUFFER_OVERFLOW);
  if (!NT_SUCCESS(status)) {
    TurnGateOff(gate);
    return status;
  }
  status = CCaptureDevice::FrameReadingProcess(context->pDeviceContext, context->pPin, pointer->StreamHeader);
  TurnGateOff(gate);
  EndUntimedBuffer(pointer);
  return status;
}

}  // namespace

const KSPIN_DISPATCH* g_pStillPinDispatch = &kStillPinDispatch;

void InitializeStillPinContext(PSTILL_PIN_CONTEXT context, PKSPIN pin) {
  context->pPin = pin;
  context->pDeviceContext = DeviceContextOfPin(pin);
}

PKS_VIDEOINFOHEADER CopyStillPinVideoInfoHeader(PSTILL_PIN_CONTEXT context) {
  return CopyPinVideoInfoHeader(context->pPin);
}

NTSTATUS DeleteStillCloneStreamPointers(PSTILL_PIN_CONTEXT context) { return DeleteCloneStreamPointers(context->pPin); }

NTSTATUS StillPinCreate(PKSPIN pin, PIRP) {
  PSTILL_PIN_CONTEXT context = NULL;
  NTSTATUS status = CreateContext(pin, &context);
  if (!NT_SUCCESS(status)) return status;
  context->pVideoInfo = CopyStillPinVideoInfoHeader(context);
  if (!context->pVideoInfo) return STATUS_INSUFFICIENT_RESOURCES;
  status = EditPinFraming(pin, context->pVideoInfo->bmiHeader.biSizeImage);
  if (!NT_SUCCESS(status)) return status;
  if (!context->pDeviceContext) return STATUS_UNSUCCESSFUL;
  return UpdatePinInstanceCount(context->pDeviceContext, TRUE, pin);
}

NTSTATUS StillPinClose(PKSPIN pin, PIRP) {
  PDEVICE_CONTEXT deviceContext = DeviceContextOfPin(pin);
  if (!deviceContext) return STATUS_UNSUCCESSFUL;
  return UpdatePinInstanceCount(deviceContext, FALSE, pin);
}

NTSTATUS StillPinSetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM, const KSDATARANGE* dataRange,
                               const KSATTRIBUTE_LIST*) {
  return CheckPinDataFormat(pin, oldFormat, dataRange);
}

NTSTATUS StillPinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  return SetStillPinState(ContextOf(pin), to, from);
}

NTSTATUS StillPinProcess(PKSPIN pin) { return ProcessStillPin(ContextOf(pin)); }

NTSTATUS SetStillPinState(PSTILL_PIN_CONTEXT context, KSSTATE to, KSSTATE from) {
  if (!context) return STATUS_UNSUCCESSFUL;
  PKSGATE gate = KsPinGetAndGate(context->pPin);
  if (!context->pDeviceContext) return STATUS_UNSUCCESSFUL;
  switch (to) {
    case KSSTATE_RUN:
      return EnterRun(context, gate);
    case KSSTATE_PAUSE:
      return EnterPause(context, from);
    case KSSTATE_ACQUIRE:
      return EnterAcquire(context, from);
    case KSSTATE_STOP:
      return EnterStop(context);
    default:
      return STATUS_SUCCESS;
  }
}

void TriggerStillPin(PSTILL_PIN_CONTEXT context) {
  if (!context || !context->pPin) return;
  PKSGATE gate = KsPinGetAndGate(context->pPin);
  if (gate) {
    InterlockedExchange(&gate->Count, 1);
    gate->NextTarget = NULL;
  }
  KsPinAttemptProcessing(context->pPin, TRUE);
}

NTSTATUS ProcessStillPin(PSTILL_PIN_CONTEXT context) {
  if (!context || !context->pDeviceContext || context->pPin->DeviceState != KSSTATE_RUN) return STATUS_UNSUCCESSFUL;
  PKSPIN pin = context->pPin;
  KsPinAcquireProcessingMutex(pin);
  NTSTATUS status = STATUS_SUCCESS;
  PKSSTREAM_POINTER pointer = LeadingBuffer(pin, &status);
  if (pointer) status = FillStillBuffer(context, pointer);
  KsPinReleaseProcessingMutex(pin);
  return status;
}
