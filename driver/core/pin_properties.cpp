// The pins' automation table (allocator framing and dropped frames) and
// CCaptureDevice::GetPinProperty, which answers it.
#include "capture_pin.h"

namespace {

// This is the frame size reported for every pin other than pin 0.
constexpr ULONG kOtherPinFrameSize = 1880;
constexpr ULONG kFramingRequirements = KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY |
                                       KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER |
                                       KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY;

// KS checks each item's minimum property and data sizes before FilterPropertyGet runs.
const KSPROPERTY_ITEM kConnectionItems[] = {
    {KSPROPERTY_CONNECTION_ALLOCATORFRAMING, {FilterPropertyGet}, sizeof(KSPROPERTY),
     sizeof(KSALLOCATOR_FRAMING), {NULL}, NULL, 0, NULL, NULL, 0},
    // The extended framing asks for a whole framing record as its property, not a bare
    // KSPROPERTY: a client that sends the bare record is refused as too small.
    {KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX, {FilterPropertyGet}, sizeof(KSALLOCATOR_FRAMING_EX),
     sizeof(KSALLOCATOR_FRAMING_EX), {NULL}, NULL, 0, NULL, NULL, 0},
};

const KSPROPERTY_ITEM kDroppedFramesItems[] = {
    {KSPROPERTY_DROPPEDFRAMES_CURRENT, {FilterPropertyGet}, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
     sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S), {NULL}, NULL, 0, NULL, NULL, 0},
};

const KSPROPERTY_SET kPinPropertySets[] = {
    {&KSPROPSETID_Connection, ARRAYSIZE(kConnectionItems), kConnectionItems, 0, NULL},
    {&PROPSETID_VIDCAP_DROPPEDFRAMES, ARRAYSIZE(kDroppedFramesItems), kDroppedFramesItems, 0, NULL},
};

// The table has two property sets and no methods or events.
const KSAUTOMATION_TABLE kCapturePinAutomation = {
    ARRAYSIZE(kPinPropertySets), sizeof(KSPROPERTY_ITEM), kPinPropertySets, 0, 0, NULL, 0, 0, NULL,
};

// Sets the returned size and checks the caller's buffer for it.
NTSTATUS SizeAnswer(PIRP irp, ULONG outputLength, ULONG size) {
  // Information carries the needed size on every path, so a caller told its buffer is too small
  // still learns the size. A zero length is treated as a size query.
  irp->IoStatus.Information = size;
  if (outputLength == 0) return STATUS_BUFFER_OVERFLOW;
  return outputLength < size ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

NTSTATUS AllocatorFraming(CCaptureDevice* device, ULONG pinIndex, PVOID data) {
  auto* framing = static_cast<PKSALLOCATOR_FRAMING>(data);
  RtlZeroMemory(framing, sizeof(*framing));
  framing->RequirementsFlags = kFramingRequirements;
  framing->PoolType = PagedPool;
  framing->Frames = PIN_FRAMING_FRAMES;
  PKS_VIDEOINFOHEADER video = device->m_pVideoInfoHeader[0];
  // Pin 0 reports its current image size, or 0 before it has a format. Every other pin gets the
  // fixed size.
  framing->FrameSize = pinIndex != 0 ? kOtherPinFrameSize : (video ? video->bmiHeader.biSizeImage : 0);
  return STATUS_SUCCESS;
}

// The answer carries no framing items; the pin's own descriptor copy gets the fixed framing.
NTSTATUS AllocatorFramingEx(PKSPIN pin, PVOID data) {
  RtlZeroMemory(data, sizeof(KSALLOCATOR_FRAMING_EX));
  return EditPinFraming(pin, kOtherPinFrameSize);
}

NTSTATUS DroppedFrames(CCaptureDevice* device, CUsbCamera* camera, ULONG pinIndex, PVOID data) {
  auto* record = static_cast<PKSPROPERTY_DROPPEDFRAMES_CURRENT_S>(data);
  // Before the first frame, m_FirstFrameTime is 0 and both counts read 0.
  bool started = device->m_FirstFrameTime != 0;
  record->PictureNumber = started ? device->m_LastPictureNumber : 0;
  record->DropCount = started ? device->m_LastDropCount : 0;
  PKS_VIDEOINFOHEADER video = device->m_pVideoInfoHeader[0];
  // The transport-stream pin reports the bytes it has delivered and any other non-zero pin reports
  // the last still size. For pin 0, MJPEG reports the size of the frame last delivered and other
  // formats report the image size.
  if (pinIndex != 0) {
    record->AverageFrameSize = static_cast<LONG>(pinIndex) == camera->m_pDevExt->m_TsPinIndex
                                   ? camera->m_TsBytesDelivered
                                   : camera->m_StillDeliveredSize;
  } else if (video && video->bmiHeader.biCompression == FOURCC_MJPG) {
    record->AverageFrameSize = camera->m_DeliveredFrameSize;
  } else {
    record->AverageFrameSize = video ? video->bmiHeader.biSizeImage : 0;
  }
  return STATUS_SUCCESS;
}

}  // namespace

const KSAUTOMATION_TABLE* g_pCapturePinAutomation = &kCapturePinAutomation;

NTSTATUS CCaptureDevice::GetPinProperty(PIRP irp, PKSPROPERTY property, PVOID data) {
  PKSPIN pin = KsGetPinFromIrp(irp);
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  PIO_STACK_LOCATION stack = irp ? IoGetCurrentIrpStackLocation(irp) : NULL;
  if (!pin || !pDevExt || !pDevExt->m_pUsbCamera || !stack) return STATUS_UNSUCCESSFUL;
  ULONG i = pin->Id;
  // Answers only for a pin that has a live instance.
  if (i >= PIN_COUNT || m_PinInstanceCount[i] == 0) return STATUS_INVALID_PARAMETER;
  ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  // Any property outside the handled sets and ids keeps STATUS_NOT_IMPLEMENTED.
  NTSTATUS status = STATUS_NOT_IMPLEMENTED;
  if (IsEqualGUID(property->Set, KSPROPSETID_Connection)) {
    if (property->Id == KSPROPERTY_CONNECTION_ALLOCATORFRAMING) {
      // The buffer size is checked before anything is written to data.
      status = SizeAnswer(irp, outputLength, sizeof(KSALLOCATOR_FRAMING));
      if (NT_SUCCESS(status)) status = AllocatorFraming(this, i, data);
    } else if (property->Id == KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX) {
      status = SizeAnswer(irp, outputLength, sizeof(KSALLOCATOR_FRAMING_EX));
      if (NT_SUCCESS(status)) status = AllocatorFramingEx(pin, data);
    }
  } else if (IsEqualGUID(property->Set, PROPSETID_VIDCAP_DROPPEDFRAMES) &&
             property->Id == KSPROPERTY_DROPPEDFRAMES_CURRENT) {
    status = SizeAnswer(irp, outputLength, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S));
    if (NT_SUCCESS(status)) status = DroppedFrames(this, pDevExt->m_pUsbCamera, i, data);
  }
  return status;
}
