// The still-image format and trigger: the still-frame row for the still pin's format,
// agreed with the camera through the still probe and commit controls, and the still-image
// trigger that asks the camera for a still.
#include "capture_device.h"

namespace {

constexpr ULONG kStillProbeLength = 11;
constexpr ULONG kStillProbeFormatIndex = 0;
constexpr ULONG kStillProbeFrameIndex = 1;
constexpr ULONG kStillProbeMaxFrameSize = 3;
constexpr ULONG kStillProbeMaxPayload = 7;
constexpr UCHAR kTransmitStillImage = 1;
constexpr ULONG kScaleWidth = 640;
constexpr ULONG kScaleHeight = 480;
constexpr ULONG kLargestSmallStillCode = 5;  // codes up to this one take the still from a video frame

ULONG Get32(const UCHAR* at) {
  return static_cast<ULONG>(at[0]) | static_cast<ULONG>(at[1]) << 8 | static_cast<ULONG>(at[2]) << 16 |
         static_cast<ULONG>(at[3]) << 24;
}

// The size the trigger asks for by still size code (640 x 480 for any other code).
struct TriggerSize {
  ULONG code;
  USHORT width;
  USHORT height;
};
const TriggerSize kTriggerSizes[] = {
    {6, 800, 600},    {7, 1024, 768},   {8, 1280, 960},   {9, 1280, 1024},  {10, 1600, 1200}, {11, 2048, 1536},
    {12, 2048, 1536}, {13, 2048, 1536}, {14, 960, 720},   {15, 1280, 800},  {16, 2048, 1536}, {17, 2048, 1536},
    {18, 1600, 900},  {19, 1280, 720},  {20, 640, 400},   {21, 1920, 1080}, {22, 2048, 1536},
};

void TriggerSizeOf(ULONG code, USHORT* width, USHORT* height) {
  *width = 640;
  *height = 480;
  for (const TriggerSize& size : kTriggerSizes) {
    if (size.code == code) {
      *width = size.width;
      *height = size.height;
      return;
    }
  }
}

// The widest still row of that FourCC (the first of equal widths); the first row when the
// camera has none of that FourCC.
const FORMAT_TABLE_ENTRY& WidestStillRow(PDEVICE_EXTENSION pDevExt, ULONG fourCC) {
  const FORMAT_TABLE_ENTRY* widest = NULL;
  for (const FORMAT_TABLE_ENTRY& row : pDevExt->m_StillFormats) {
    if (row.FourCC == fourCC && (!widest || row.Width > widest->Width)) widest = &row;
  }
  return widest ? *widest : pDevExt->m_StillFormats[0];
}

// The still pin's index, or -1 when the filter has no still pin.
LONG StillPinIndexOf(PDEVICE_EXTENSION pDevExt) {
  LONG index = pDevExt->m_StillPinIndex;
  return index >= 0 && index < PIN_COUNT ? index : -1;
}

}  // namespace

NTSTATUS CUsbCamera::StillProbeAndCommit(BYTE bFormatIndex, BYTE bFrameIndex) {
  UCHAR record[kStillProbeLength] = {};
  record[kStillProbeFormatIndex] = bFormatIndex;
  record[kStillProbeFrameIndex] = bFrameIndex;
  ULONG frameSize = 0;
  ULONG payloadSize = 0;
  NTSTATUS status = UvcControlRequest(UVC_SET_CUR, VS_STILL_PROBE_CONTROL << 8, VIDEO_STREAMING_INTERFACE, record,
                                      kStillProbeLength, FALSE);
  if (NT_SUCCESS(status)) {
    status = UvcControlRequest(UVC_GET_CUR, VS_STILL_PROBE_CONTROL << 8, VIDEO_STREAMING_INTERFACE, record,
                               kStillProbeLength, TRUE);
    if (NT_SUCCESS(status)) {
      frameSize = Get32(&record[kStillProbeMaxFrameSize]);
      payloadSize = Get32(&record[kStillProbeMaxPayload]);
      status = UvcControlRequest(UVC_SET_CUR, VS_STILL_COMMIT_CONTROL << 8, VIDEO_STREAMING_INTERFACE, record,
                                 kStillProbeLength, FALSE);
    }
  }
  m_ProbedFrameSize = frameSize;
  if (payloadSize > m_PayloadSize) m_PayloadSize = payloadSize;
  return status;
}

NTSTATUS CUsbCamera::SelectStillFormat(PKS_VIDEOINFOHEADER header) {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  if (!pDevExt || !header) return STATUS_UNSUCCESSFUL;
  const KS_BITMAPINFOHEADER& bitmap = header->bmiHeader;
  // A size the driver cannot deliver is refused before anything is negotiated or stored.
  LONG resolution = ResolutionIndex(bitmap.biWidth, bitmap.biHeight);
  if (resolution < 0) return STATUS_UNSUCCESSFUL;

  ULONG width = static_cast<ULONG>(bitmap.biWidth);
  ULONG height = static_cast<ULONG>(bitmap.biHeight);
  m_bScaleFrom640x480 = width < kScaleWidth && height < kScaleHeight;
  if (m_bScaleFrom640x480) {
    width = kScaleWidth;
    height = kScaleHeight;
  }
  const LONG pin = StillPinIndexOf(pDevExt);
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  bool taken = false;
  for (ULONG i = 0; i < FORMAT_TABLE_ROWS && !taken; ++i) {
    const FORMAT_TABLE_ENTRY& row = pDevExt->m_StillFormats[i];
    if (row.Width != width || row.Height != height || row.FourCC != bitmap.biCompression) continue;
    if (pin >= 0) pDevExt->m_SelectedFormatRow[pin] = i;
    status = StillProbeAndCommit(row.FormatIndex, row.FrameIndex);
    if (!NT_SUCCESS(status)) continue;
    // A compressed still may be larger than the camera's estimate of its size.
    taken = m_ProbedFrameSize >= bitmap.biSizeImage || row.FormatCode == STREAM_FORMAT_MJPEG;
    if (taken && pin >= 0) m_StreamFormatCode[pin] = row.FormatCode;
  }
  if (!taken) {
    if (pin >= 0) pDevExt->m_SelectedFormatRow[pin] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  m_StillResolutionIndex = resolution;
  return status;
}

NTSTATUS CUsbCamera::TriggerStill() {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  if (!pDevExt->m_pStillPinContext) {
    if (m_StillSizeCode <= kLargestSmallStillCode || pDevExt->m_StillCaptureMethod < 2) {
      WriteUCharRelease(&m_bStillRequested, TRUE);  // the next video frame is the still; the camera is not asked
      return STATUS_SUCCESS;
    }
    // Without a still pin a large still is taken at the size its code names, in the stream's
    // compression, and no larger than the camera's widest still.
    const USHORT oldWidth = m_StillWidth;
    const USHORT oldHeight = m_StillHeight;
    const ULONG oldFourCC = m_StillFourCC;
    m_StillFourCC = m_StreamFourCC == FOURCC_MJPG ? FOURCC_MJPG : FOURCC_YUY2;
    TriggerSizeOf(m_StillSizeCode, &m_StillWidth, &m_StillHeight);
    m_StillImageSize = static_cast<ULONG>(m_StillWidth) * m_StillHeight * 2;
    const FORMAT_TABLE_ENTRY& widest = WidestStillRow(pDevExt, m_StillFourCC);
    if (widest.Width < m_StillWidth) {
      m_StillWidth = widest.Width;
      m_StillHeight = widest.Height;
      m_StillImageSize = static_cast<ULONG>(m_StillWidth) * m_StillHeight * 2;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (m_StillWidth != oldWidth || m_StillHeight != oldHeight || m_StillFourCC != oldFourCC) {
      KS_VIDEOINFOHEADER still = {};
      still.bmiHeader.biWidth = m_StillWidth;
      still.bmiHeader.biHeight = m_StillHeight;
      still.bmiHeader.biCompression = m_StillFourCC;
      still.bmiHeader.biSizeImage = m_StillImageSize;
      status = SelectStillFormat(&still);
      if (!NT_SUCCESS(status)) return status;
    }
    // The video already runs at the still's size: its next frame serves.
    if (m_ResolutionIndex == m_StillResolutionIndex) return status;
  }
  // A still caught for an earlier request that no still buffer took is stale: this request
  // asks for a new one. Left waiting, it would keep the snapshot copy from taking the next
  // frame, and with no copy the worker never triggers the still pin again.
  if (pDevExt->m_pStillPinContext) WriteUCharRelease(&m_bStillReady, FALSE);
  if (pDevExt->m_pStillImageBuffer) RtlZeroMemory(pDevExt->m_pStillImageBuffer, 4);
  UCHAR trigger = kTransmitStillImage;
  NTSTATUS status = UvcControlRequest(UVC_SET_CUR, VS_STILL_IMAGE_TRIGGER_CONTROL << 8, VIDEO_STREAMING_INTERFACE,
                                      &trigger, sizeof(trigger), FALSE);
  WriteUCharRelease(&m_bStillRequested, TRUE);
  return status;
}
