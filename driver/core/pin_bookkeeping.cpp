// Per-pin bookkeeping shared by the capture and still pins: format copies and instance
// counts (CCaptureDevice::PinCreate and PinClose), open counts, and the pin-index claim that
// a pin holds from ACQUIRE to STOP.
#include "capture_pin.h"

namespace {

// Still heights and the size code each selects; width 0 matches any width.
struct StillSizeRow {
  LONG height;
  LONG width;
  ULONG code;
};
// The first match wins. Height 720 appears twice, each time with a width: 960 x 720 gives 14 and
// 1280 x 720 gives 19. Any other width at height 720 gets no code.
const StillSizeRow kStillSizeCodes[] = {
    {120, 0, 1},     {144, 0, 2},    {240, 0, 3},    {288, 0, 4},     {480, 0, 5},     {600, 0, 6},
    {768, 0, 7},     {960, 0, 8},    {1024, 0, 9},   {1200, 0, 10},   {1728, 0, 11},   {2048, 0, 12},
    {2400, 0, 13},   {720, 960, 14}, {800, 0, 15},   {2253, 0, 16},   {2640, 0, 17},   {900, 0, 18},
    {720, 1280, 19}, {400, 0, 20},   {1080, 0, 21},  {1536, 0, 22},
};

// A size with no matching row leaves m_StillSizeCode as it was.
void UpdateStillSizeCode(CUsbCamera* camera, LONG width, LONG height) {
  for (const StillSizeRow& row : kStillSizeCodes) {
    if (row.height == height && (row.width == 0 || row.width == width)) {
      camera->m_StillSizeCode = row.code;
      return;
    }
  }
}

// The device's default header is not pool memory. It never counts as a pin's own copy and is never
// freed.
bool IsOwnCopy(CCaptureDevice* device, PKS_VIDEOINFOHEADER header) {
  return header != NULL && header != &device->m_DefaultVideoInfoHeader;
}

bool SameSubtype(const KSDATAFORMAT& format, const KSDATARANGE& range) {
  return IsEqualGUID(format.MajorFormat, range.MajorFormat) && IsEqualGUID(format.SubFormat, range.SubFormat) &&
         IsEqualGUID(format.Specifier, range.Specifier);
}

// A still format must have the video pin's size and compression unless the camera sends
// dedicated still frames.
NTSTATUS TakeStillFormat(PDEVICE_EXTENSION pDevExt, CCaptureDevice* device, const KS_BITMAPINFOHEADER& bitmap) {
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  // Only capture method 2 lets the still pin differ from the video pin. Every other method needs
  // pin 0 to hold a format already, with the same width, height and compression.
  if (pDevExt->m_StillCaptureMethod != 2) {
    PKS_VIDEOINFOHEADER video = device->m_pVideoInfoHeader[0];
    if (!video || video->bmiHeader.biWidth != bitmap.biWidth || video->bmiHeader.biHeight != bitmap.biHeight ||
        video->bmiHeader.biCompression != bitmap.biCompression) {
      return STATUS_INVALID_PARAMETER;
    }
  }
  // Width and height are kept as USHORT values.
  camera->m_StillWidth = static_cast<USHORT>(bitmap.biWidth);
  camera->m_StillHeight = static_cast<USHORT>(bitmap.biHeight);
  camera->m_StillImageSize = bitmap.biSizeImage;
  camera->m_StillFourCC = bitmap.biCompression;
  UpdateStillSizeCode(camera, bitmap.biWidth, bitmap.biHeight);
  return STATUS_SUCCESS;
}

// Keeps a copy of the connection format's video-info header for pin i.
NTSTATUS TakeVideoFormat(PDEVICE_EXTENSION pDevExt, CCaptureDevice* device, ULONG i, const KS_VIDEOINFOHEADER& header) {
  // A pin that already holds its own copy is refused, so a second instance cannot replace the
  // first instance's header.
  if (IsOwnCopy(device, device->m_pVideoInfoHeader[i])) return STATUS_INVALID_PARAMETER;
  // The pointer is cleared before the still check. A refused still format therefore leaves the pin
  // with no header rather than the default one.
  device->m_pVideoInfoHeader[i] = NULL;
  if (static_cast<LONG>(i) == pDevExt->m_StillPinIndex) {
    NTSTATUS status = TakeStillFormat(pDevExt, device, header.bmiHeader);
    if (!NT_SUCCESS(status)) return status;
  }
  // The copy holds the fixed part plus the bitmap header, at the size biSize states.
  ULONG size = VIDEOINFO_FIXED_BYTES + header.bmiHeader.biSize;
  auto* copy = static_cast<PKS_VIDEOINFOHEADER>(ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, size, LUMACAP_TAG_PIN));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(copy, &header, size);
  device->m_pVideoInfoHeader[i] = copy;
  return STATUS_SUCCESS;
}

// Walks pin i's data ranges for the one its connection format was made from.
NTSTATUS MatchConnectionFormat(PDEVICE_EXTENSION pDevExt, CCaptureDevice* device, PKSPIN pin, ULONG i) {
  const KSPIN_DESCRIPTOR& descriptor = pDevExt->m_Pins[i].PinDescriptor;
  const PKSDATAFORMAT format = pin->ConnectionFormat;
  const bool tsPin = static_cast<LONG>(i) == pDevExt->m_TsPinIndex;
  // A NULL connection format skips the loop and falls through to the final result.
  for (ULONG k = 0; format && k < descriptor.DataRangesCount; ++k) {
    const KSDATARANGE* range = descriptor.DataRanges[k];
    if (!range || !SameSubtype(*format, *range)) continue;
    // A range that matches by GUID but is not VIDEOINFO refuses the format at once. The exception
    // is the transport-stream pin, which keeps looking.
    if (!IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
      if (tsPin) continue;
      return STATUS_INVALID_PARAMETER;
    }
    // Formats or ranges too short to hold a video header are passed over.
    if (format->FormatSize < VIDEOINFO_FORMAT_MIN_SIZE || range->FormatSize < VIDEOINFO_RANGE_MIN_SIZE) continue;
    const KS_VIDEOINFOHEADER& header = reinterpret_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(format)->VideoInfoHeader;
    const KS_BITMAPINFOHEADER& own = reinterpret_cast<const KS_DATARANGE_VIDEO*>(range)->VideoInfoHeader.bmiHeader;
    if (header.bmiHeader.biWidth != own.biWidth || header.bmiHeader.biHeight != own.biHeight ||
        header.bmiHeader.biCompression != own.biCompression) {
      continue;
    }
    return TakeVideoFormat(pDevExt, device, i, header);
  }
  // When no range matches, the transport-stream pin is still accepted and any other pin is
  // refused.
  return tsPin ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// These delivered sizes are what the dropped-frames property reports as average frame sizes. They
// restart at zero on every create attempt.
void ClearDeliveredLengths(PDEVICE_EXTENSION pDevExt) {
  if (!pDevExt->m_pUsbCamera) return;
  pDevExt->m_pUsbCamera->m_DeliveredFrameSize = 0;
  pDevExt->m_pUsbCamera->m_StillDeliveredSize = 0;
  pDevExt->m_pUsbCamera->m_TsBytesDelivered = 0;
}

// A pin may be claimed with MJPEG at any bit depth, 24-bit RGB, 12-bit I420 or 16-bit YUY2;
// anything else is refused.
NTSTATUS CheckFormatForClaim(const KS_VIDEOINFOHEADER* header) {
  if (!header) return STATUS_INVALID_PARAMETER;
  const KS_BITMAPINFOHEADER& bitmap = header->bmiHeader;
  if (bitmap.biCompression == FOURCC_MJPG) return STATUS_SUCCESS;
  if (bitmap.biBitCount == 24 && bitmap.biCompression == KS_BI_RGB) return STATUS_SUCCESS;
  if (bitmap.biBitCount == 12 && bitmap.biCompression == FOURCC_I420) return STATUS_SUCCESS;
  if (bitmap.biBitCount == 16 && bitmap.biCompression == FOURCC_YUY2) return STATUS_SUCCESS;
  return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS CCaptureDevice::PinCreate(PKSPIN pin) {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  ULONG i = pin->Id;
  NTSTATUS status = STATUS_SUCCESS;
  // The instance limit comes from the live pin array, so a pin already at its InstancesPossible is
  // refused before any format work.
  if (i >= PIN_COUNT || m_PinInstanceCount[i] >= pDevExt->m_Pins[i].InstancesPossible) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    status = MatchConnectionFormat(pDevExt, this, pin, i);
  }
  if (NT_SUCCESS(status)) {
    // Every successful create rewrites the flag: TRUE for the still pin and FALSE for any other
    // pin.
    pDevExt->m_bStillPinOpen = static_cast<LONG>(i) == pDevExt->m_StillPinIndex;
    ++m_PinInstanceCount[i];
  }
  // This runs whether or not the create succeeded.
  ClearDeliveredLengths(pDevExt);
  return status;
}

NTSTATUS CCaptureDevice::PinClose(PKSPIN pin) {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  ULONG i = pin->Id;
  // The flag drops before the checks below, so it is cleared even when the close is refused.
  if (static_cast<LONG>(i) == pDevExt->m_StillPinIndex) pDevExt->m_bStillPinOpen = FALSE;
  if (i >= PIN_COUNT || m_PinInstanceCount[i] < pDevExt->m_Pins[i].InstancesPossible) return STATUS_INVALID_PARAMETER;
  // Only a pool copy is freed. The pointer is cleared so the next create can take a new copy.
  if (IsOwnCopy(this, m_pVideoInfoHeader[i])) {
    ExFreePoolWithTag(m_pVideoInfoHeader[i], LUMACAP_TAG_PIN);
    m_pVideoInfoHeader[i] = NULL;
  }
  --m_PinInstanceCount[i];
  // The interval in use goes back to the last interval the descriptors listed.
  ULONG length = pDevExt->m_FrameIntervalListLength;
  if (length > 0 && length <= FRAME_INTERVAL_LIST_SIZE) {
    pDevExt->m_CurrentFrameInterval = pDevExt->m_FrameIntervalList[length - 1];
  }
  return STATUS_SUCCESS;
}

NTSTATUS UpdatePinInstanceCount(PDEVICE_CONTEXT deviceContext, BOOLEAN open, PKSPIN pin) {
  PDEVICE_EXTENSION pDevExt = &deviceContext->DevExt;
  CCaptureDevice* device = pDevExt->m_pCaptureDevice;
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG i = pin->Id;
  // Open count 0 belongs to the video pin, so a still pin opened before the video pin is refused.
  if (open && static_cast<LONG>(i) == pDevExt->m_StillPinIndex && ReadAcquire(&deviceContext->m_PinOpenCount[0]) == 0) {
    return STATUS_UNSUCCESSFUL;  // the still pin opens only beside an open video pin
  }
  // Pins on different filters open and close at once; their bookkeeping is the device's.
  KsAcquireDevice(device->m_pKsDevice);
  // PinCreate and PinClose run under the device's mutex. The open count changes only when they
  // succeed.
  NTSTATUS status = open ? device->PinCreate(pin) : device->PinClose(pin);
  if (NT_SUCCESS(status)) {
    if (open) {
      InterlockedIncrement(&deviceContext->m_PinOpenCount[i]);
    } else {
      InterlockedDecrement(&deviceContext->m_PinOpenCount[i]);
    }
  }
  KsReleaseDevice(device->m_pKsDevice);
  return status;
}

NTSTATUS AcquirePinResources(PDEVICE_CONTEXT deviceContext, PKS_VIDEOINFOHEADER header, ULONG pinIndex) {
  if (pinIndex >= PIN_COUNT) return STATUS_INVALID_PARAMETER;
  // The claim moves from 0 to 1 atomically. A second claim on the same pin gets
  // STATUS_SHARING_VIOLATION until ReleasePinResources runs.
  if (InterlockedCompareExchange(&deviceContext->m_PinInUse[pinIndex], 1, 0) != 0) return STATUS_SHARING_VIOLATION;
  PDEVICE_EXTENSION pDevExt = &deviceContext->DevExt;
  // The transport-stream pin keeps its claim with no format check and no buffer.
  if (static_cast<LONG>(pinIndex) == pDevExt->m_TsPinIndex) return STATUS_SUCCESS;
  NTSTATUS status = CheckFormatForClaim(header);
  // Pin 0's first claim allocates the zeroed still-image buffer. A buffer that is already present
  // is kept.
  if (NT_SUCCESS(status) && pinIndex == 0 && !pDevExt->m_pStillImageBuffer) {
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, STILL_IMAGE_BUFFER_SIZE, LUMACAP_TAG_STILL));
    if (buffer) {
      RtlZeroMemory(buffer, STILL_IMAGE_BUFFER_SIZE);
      pDevExt->m_pStillImageBuffer = buffer;
    } else {
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // A failed claim is undone so the pin can be claimed again.
  if (!NT_SUCCESS(status)) InterlockedExchange(&deviceContext->m_PinInUse[pinIndex], 0);
  return status;
}

void ReleasePinResources(PDEVICE_CONTEXT deviceContext, ULONG pinIndex) {
  if (pinIndex >= PIN_COUNT) return;
  PDEVICE_EXTENSION pDevExt = &deviceContext->DevExt;
  // Releasing pin 0 frees the still-image buffer, and the next claim of pin 0 allocates a new one.
  if (pinIndex == 0 && pDevExt->m_pStillImageBuffer) {
    ExFreePoolWithTag(pDevExt->m_pStillImageBuffer, LUMACAP_TAG_STILL);
    pDevExt->m_pStillImageBuffer = NULL;
  }
  // The claim is cleared last, after the buffer is gone.
  InterlockedExchange(&deviceContext->m_PinInUse[pinIndex], 0);
}
