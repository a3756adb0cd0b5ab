// The capture pins' dispatch table, create and close (with the take-over of the capture pin
// created before), and the state walk from STOP through ACQUIRE and PAUSE to RUN.
#include "capture_pin.h"

PKSPIN g_pCurrentCapturePin = NULL;
UCHAR g_bCapturePinClosed = 1;

// Pins on different filters are created and closed on different threads at once. A create
// takes over the pin created before it, reaching into that pin while its own application may
// be closing it: creates and closes of capture pins hold this mutex, so a take-over finds only
// a pin whose close has not run, and that close waits until the take-over is done with it.
KMUTEX g_CapturePinMutex;

namespace {

const KSPIN_DISPATCH kCapturePinDispatch = {
    CapturePinCreate,          // Create
    CapturePinClose,           // Close
    CapturePinProcess,         // Process
    NULL,                      // Reset
    CapturePinSetDataFormat,   // SetDataFormat
    CapturePinSetDeviceState,  // SetDeviceState
    NULL,                      // Connect
    NULL,                      // Disconnect
    NULL,                      // Clock
    NULL,                      // Allocator
};

PCAPTURE_PIN_CONTEXT ContextOf(PKSPIN pin) { return static_cast<PCAPTURE_PIN_CONTEXT>(pin->Context); }

// The current-pin globals are read and written with interlocked operations as well.
PVOID volatile* CurrentPinSlot() { return reinterpret_cast<PVOID volatile*>(&g_pCurrentCapturePin); }

bool IsTsPin(PDEVICE_CONTEXT deviceContext, PKSPIN pin) {
  return static_cast<LONG>(pin->Id) == deviceContext->DevExt.m_TsPinIndex;
}

// The close of a capture pin, by its application or by a take-over; caller holds the mutex.
NTSTATUS ClosePinLocked(PKSPIN pin) {
  PCAPTURE_PIN_CONTEXT context = ContextOf(pin);
  PDEVICE_CONTEXT deviceContext = DeviceContextOfPin(pin);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (context && context->bTakenOver) {
    status = STATUS_SUCCESS;  // its close already ran when it was taken over
  } else if (deviceContext) {
    status = UpdatePinInstanceCount(deviceContext, FALSE, pin);
  }
  WriteUCharRelease(&g_bCapturePinClosed, 1);
  InterlockedCompareExchangePointer(CurrentPinSlot(), NULL, pin);
  return status;
}

// A capture pin created while the last one of the same pin (another application's) is still
// open stops and closes that one first, under its processing mutex so that its process
// routine is not reading meanwhile. The video pin and the transport-stream pin stream side by
// side: neither takes the other over.
void TakeOverCurrentPin(PKSPIN pin) {
  PKSPIN previous = static_cast<PKSPIN>(InterlockedCompareExchangePointer(CurrentPinSlot(), NULL, NULL));
  if (ReadUCharAcquire(&g_bCapturePinClosed) || !previous || !previous->Context || previous->Id != pin->Id) return;
  PCAPTURE_PIN_CONTEXT context = ContextOf(previous);
  KsPinAcquireProcessingMutex(previous);
  SetCapturePinState(context, KSSTATE_PAUSE, KSSTATE_RUN);
  SetCapturePinState(context, KSSTATE_STOP, KSSTATE_PAUSE);
  ClosePinLocked(previous);
  context->bTakenOver = TRUE;
  KsPinReleaseProcessingMutex(previous);
}

NTSTATUS CreateContext(PKSPIN pin, PCAPTURE_PIN_CONTEXT* out) {
  PVOID block = NULL;
  NTSTATUS status = AttachPinContext(pin, sizeof(CAPTURE_PIN_CONTEXT), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* context = static_cast<PCAPTURE_PIN_CONTEXT>(block);
  context->pPin = pin;
  context->pDeviceContext = DeviceContextOfPin(pin);
  *out = context;
  return STATUS_SUCCESS;
}

NTSTATUS SetUpFraming(PCAPTURE_PIN_CONTEXT context) {
  PKSPIN pin = context->pPin;
  if (IsTsPin(context->pDeviceContext, pin)) return EditPinFraming(pin, TS_PIN_FRAME_SIZE);
  context->pVideoInfo = CopyPinVideoInfoHeader(pin);
  if (!context->pVideoInfo) return STATUS_INSUFFICIENT_RESOURCES;
  return EditPinFraming(pin, context->pVideoInfo->bmiHeader.biSizeImage);
}

// The stream operation of a state change. A pin that a newer capture pin took over no longer
// owns the camera's stream: its later state changes leave the device alone.
NTSTATUS StreamStep(PCAPTURE_PIN_CONTEXT context, KSSTATE state) {
  if (context->bTakenOver) return STATUS_SUCCESS;
  PDEVICE_CONTEXT deviceContext = context->pDeviceContext;
  if (state == KSSTATE_STOP) return StopPinStream(deviceContext, context->pPin);
  if (state == KSSTATE_PAUSE) return ChangePinStreamState(deviceContext, context->pPin, TRUE);
  if (context->RecordedState == KSSTATE_PAUSE) return ChangePinStreamState(deviceContext, context->pPin, FALSE);
  return StartPinStream(deviceContext, context->pPin);
}

// Each capture pin sets its own flag from its own state changes, so that the other pin's pause
// or stop leaves it alone; the completion routine and the pin's process routine read it
// meanwhile: an ordered store.
void SetCaptureActive(PCAPTURE_PIN_CONTEXT context, LONG active) {
  CUsbCamera* camera = context->pDeviceContext->DevExt.m_pUsbCamera;
  if (camera && !context->bTakenOver) WriteRelease(camera->CaptureActiveFlag(context->pPin->Id), active);
}

NTSTATUS EnterStop(PCAPTURE_PIN_CONTEXT context) {
  if (context->RecordedState != KSSTATE_RUN) {
    StreamStep(context, KSSTATE_STOP);
    context->RecordedState = KSSTATE_STOP;
  }
  NTSTATUS status = DeleteCloneStreamPointers(context->pPin);
  if (context->bResourcesHeld) {
    if (context->pReferenceClock) context->pReferenceClock->Release();
    context->pReferenceClock = NULL;
    ReleasePinResources(context->pDeviceContext, context->pPin->Id);
    context->bResourcesHeld = FALSE;
  }
  return status;
}

NTSTATUS EnterAcquire(PCAPTURE_PIN_CONTEXT context, KSSTATE from) {
  if (from == KSSTATE_STOP) {
    NTSTATUS status = AcquirePinResources(context->pDeviceContext, context->pVideoInfo, context->pPin->Id);
    context->bResourcesHeld = NT_SUCCESS(status);
    if (!NT_SUCCESS(status)) return status;
    if (!NT_SUCCESS(KsPinGetReferenceClockInterface(context->pPin, &context->pReferenceClock))) {
      context->pReferenceClock = NULL;
    }
    return STATUS_SUCCESS;
  }
  if (from == KSSTATE_PAUSE && context->RecordedState != KSSTATE_STOP) {
    StreamStep(context, KSSTATE_STOP);
    context->RecordedState = KSSTATE_STOP;
  }
  return from == KSSTATE_PAUSE ? DeleteCloneStreamPointers(context->pPin) : STATUS_SUCCESS;
}

NTSTATUS EnterPause(PCAPTURE_PIN_CONTEXT context, KSSTATE from) {
  if (from == KSSTATE_RUN) {
    SetCaptureActive(context, 0);
  } else {
    CCaptureDevice* device = context->pDeviceContext->DevExt.m_pCaptureDevice;
    if (device && !context->bTakenOver) device->m_FirstFrameTime = 0;
    SetCaptureActive(context, 1);
  }
  if (from != KSSTATE_RUN) return STATUS_SUCCESS;
  NTSTATUS status = StreamStep(context, KSSTATE_PAUSE);
  if (NT_SUCCESS(status)) context->RecordedState = KSSTATE_PAUSE;
  return status;
}

NTSTATUS EnterRun(PCAPTURE_PIN_CONTEXT context, KSSTATE from) {
  if (from == KSSTATE_PAUSE) SetCaptureActive(context, 1);
  NTSTATUS status = StreamStep(context, KSSTATE_RUN);
  if (NT_SUCCESS(status)) context->RecordedState = KSSTATE_RUN;
  return status;
}

// The create of a capture pin; caller holds the mutex.
NTSTATUS CreatePinLocked(PKSPIN pin) {
  TakeOverCurrentPin(pin);
  WriteUCharRelease(&g_bCapturePinClosed, 0);
  PCAPTURE_PIN_CONTEXT context = NULL;
  NTSTATUS status = CreateContext(pin, &context);
  if (!NT_SUCCESS(status)) return status;
  if (!context->pDeviceContext) return STATUS_UNSUCCESSFUL;
  status = SetUpFraming(context);
  if (!NT_SUCCESS(status)) return status;
  status = UpdatePinInstanceCount(context->pDeviceContext, TRUE, pin);
  if (NT_SUCCESS(status)) InterlockedExchangePointer(CurrentPinSlot(), pin);
  return status;
}

}  // namespace

const KSPIN_DISPATCH* g_pCapturePinDispatch = &kCapturePinDispatch;

PDEVICE_CONTEXT DeviceContextOfPin(PKSPIN pin) {
  PKSDEVICE device = KsGetDevice(pin);
  return device ? static_cast<PDEVICE_CONTEXT>(device->Context) : NULL;
}

void FreePinPoolItem(PVOID item) {
  if (item) ExFreePool(item);
}

NTSTATUS AttachPinContext(PKSPIN pin, SIZE_T size, PVOID* out) {
  PVOID context = ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, size, LUMACAP_TAG_PIN);
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(context, size);
  NTSTATUS status = KsAddItemToObjectBag(pin->Bag, context, FreePinPoolItem);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(context, LUMACAP_TAG_PIN);
    return status;
  }
  pin->Context = context;
  *out = context;
  return STATUS_SUCCESS;
}

void InitializeCapturePinMutex() { KeInitializeMutex(&g_CapturePinMutex, 0); }

NTSTATUS CapturePinCreate(PKSPIN pin, PIRP) {
  KeWaitForSingleObject(&g_CapturePinMutex, Executive, KernelMode, FALSE, NULL);
  NTSTATUS status = CreatePinLocked(pin);
  KeReleaseMutex(&g_CapturePinMutex, FALSE);
  return status;
}

NTSTATUS CapturePinClose(PKSPIN pin, PIRP) {
  KeWaitForSingleObject(&g_CapturePinMutex, Executive, KernelMode, FALSE, NULL);
  NTSTATUS status = ClosePinLocked(pin);
  KeReleaseMutex(&g_CapturePinMutex, FALSE);
  return status;
}

NTSTATUS CapturePinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  return SetCapturePinState(ContextOf(pin), to, from);
}

NTSTATUS CapturePinProcess(PKSPIN pin) { return ProcessCapturePin(ContextOf(pin)); }

NTSTATUS SetCapturePinState(PCAPTURE_PIN_CONTEXT context, KSSTATE to, KSSTATE from) {
  if (!context || !context->pDeviceContext) return STATUS_UNSUCCESSFUL;
  switch (to) {
    case KSSTATE_STOP:
      return EnterStop(context);
    case KSSTATE_ACQUIRE:
      return EnterAcquire(context, from);
    case KSSTATE_PAUSE:
      return EnterPause(context, from);
    case KSSTATE_RUN:
      return EnterRun(context, from);
    default:
      return STATUS_SUCCESS;
  }
}

PKS_VIDEOINFOHEADER CopyPinVideoInfoHeader(PKSPIN pin) {
  PKSDATAFORMAT format = pin->ConnectionFormat;
  if (!format || format->FormatSize < VIDEOINFO_FORMAT_MIN_SIZE) return NULL;
  const KS_VIDEOINFOHEADER& header = reinterpret_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(format)->VideoInfoHeader;
  ULONG size = VIDEOINFO_FIXED_BYTES + header.bmiHeader.biSize;
  if (size < sizeof(KS_VIDEOINFOHEADER) || size > format->FormatSize - sizeof(KSDATAFORMAT)) return NULL;
  auto* copy = static_cast<PKS_VIDEOINFOHEADER>(ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, size, LUMACAP_TAG_PIN));
  if (!copy) return NULL;
  if (!NT_SUCCESS(KsAddItemToObjectBag(pin->Bag, copy, NULL))) {
    ExFreePoolWithTag(copy, LUMACAP_TAG_PIN);
    return NULL;
  }
  RtlCopyMemory(copy, &header, size);
  return copy;
}

NTSTATUS EditPinFraming(PKSPIN pin, ULONG frameSize) {
  NTSTATUS status = _KsEdit(pin->Bag, (PVOID*)&pin->Descriptor, sizeof(KSPIN_DESCRIPTOR_EX),
                            sizeof(KSPIN_DESCRIPTOR_EX), LUMACAP_TAG_PIN);
  if (!NT_SUCCESS(status)) return status;
  auto* descriptor = const_cast<PKSPIN_DESCRIPTOR_EX>(pin->Descriptor);
  status = _KsEdit(pin->Bag, (PVOID*)&descriptor->AllocatorFraming, sizeof(KSALLOCATOR_FRAMING_EX),
                   sizeof(KSALLOCATOR_FRAMING_EX), LUMACAP_TAG_PIN);
  if (!NT_SUCCESS(status)) return status;
  KS_FRAMING_ITEM& item = const_cast<PKSALLOCATOR_FRAMING_EX>(descriptor->AllocatorFraming)->FramingItem[0];
  item.Frames = PIN_FRAMING_FRAMES;
  item.PhysicalRange = {frameSize, frameSize, 0};
  item.FramingRange.Range = {frameSize, frameSize, 0};
  return STATUS_SUCCESS;
}

NTSTATUS DeleteCloneStreamPointers(PKSPIN pin) {
  PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(pin);
  while (clone) {
    PKSSTREAM_POINTER next = KsStreamPointerGetNextClone(clone);
    clone->StreamHeader->DataUsed = 0;
    KsStreamPointerDelete(clone);
    clone = next;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ChangePinStreamState(PDEVICE_CONTEXT deviceContext, PKSPIN pin, BOOLEAN pause) {
  CCaptureDevice* device = deviceContext->DevExt.m_pCaptureDevice;
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  return device->SetStreamState(pin, pause ? KSSTATE_PAUSE : KSSTATE_RUN);
}

NTSTATUS StartPinStream(PDEVICE_CONTEXT deviceContext, PKSPIN pin) {
  CCaptureDevice* device = deviceContext->DevExt.m_pCaptureDevice;
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  return device->SetStreamState(pin, KSSTATE_RUN);
}

NTSTATUS StopPinStream(PDEVICE_CONTEXT deviceContext, PKSPIN pin) {
  CCaptureDevice* device = deviceContext->DevExt.m_pCaptureDevice;
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  return device->SetStreamState(pin, KSSTATE_STOP);
}
