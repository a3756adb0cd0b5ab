// What the pins offer: the camera's formats with the default frame first, the RGB24 and I420
// formats the driver makes by conversion, the still and transport-stream formats, and the live
// pin array in run-time order.
#include "capture_device.h"
#include "registry_lookup.h"

namespace {

// Builds the capture pin's range-pointer array with the default frame first. m_DefaultFrameIndex
// is 1-based: with three rows and index 2 the order is row 2, row 1, row 3. An index of 0 or above
// the row count puts nothing first, and every row then goes in descriptor order. The default row
// also sets m_MinFrameInterval.
void OrderVideoRanges(PDEVICE_EXTENSION pDevExt) {
  ULONG rows = pDevExt->m_VideoRowCount;
  ULONG first = pDevExt->m_DefaultFrameIndex;
  ULONG slot = 0;
  if (first >= 1 && first <= rows) {
    pDevExt->m_MinFrameInterval = pDevExt->m_FrameIntervalList[first - 1];
    pDevExt->m_VideoRangeArray[slot++] = &pDevExt->m_VideoDataRanges[first - 1].DataRange;
  }
  for (ULONG k = 0; k < rows; ++k) {
    if (k + 1 != first || first > rows) pDevExt->m_VideoRangeArray[slot++] = &pDevExt->m_VideoDataRanges[k].DataRange;
  }
}

// w x h x 3 in 64-bit arithmetic: the camera's sizes are its own (up to 65535 x 65535).
ULONGLONG Rgb24Bytes(const KS_BITMAPINFOHEADER& bitmap) {
  return static_cast<ULONGLONG>(static_cast<ULONG>(bitmap.biWidth)) * static_cast<ULONG>(bitmap.biHeight) * 3;
}

// A frame whose RGB24 image would not fit the 32-bit image size is not offered as RGB24.
bool QualifiesForRgb24(const KS_DATARANGE_VIDEO& range) {
  const KS_BITMAPINFOHEADER& bitmap = range.VideoInfoHeader.bmiHeader;
  // Only 16-bit rows qualify. For example, 1920 x 1080 needs 6,220,800 bytes and is offered, while
  // 65535 x 65535 needs about 12.9 billion bytes and is refused.
  return bitmap.biBitCount == 16 && Rgb24Bytes(bitmap) <= 0xFFFFFFFFULL;
}

bool QualifiesForI420(const KS_DATARANGE_VIDEO& range) {
  const KS_BITMAPINFOHEADER& bitmap = range.VideoInfoHeader.bmiHeader;
  // Size is the only test, so a camera row of any compression, MJPEG included, qualifies when it
  // is within the I420 limits.
  return bitmap.biWidth <= I420_MAX_WIDTH && bitmap.biHeight <= I420_MAX_HEIGHT;
}

// Turns a copied camera row into its RGB24 twin in place. Both the data range and its format-table
// row change, and the table row no longer carries a FourCC.
void MakeRgb24(KS_DATARANGE_VIDEO& range, FORMAT_TABLE_ENTRY& row) {
  KS_BITMAPINFOHEADER& bitmap = range.VideoInfoHeader.bmiHeader;
  range.DataRange.SubFormat = MEDIASUBTYPE_RGB24;
  range.bTemporalCompression = 0;
  bitmap.biBitCount = 24;
  bitmap.biCompression = 0;  // BI_RGB
  bitmap.biSizeImage = static_cast<DWORD>(Rgb24Bytes(bitmap));
  row.FourCC = 0;
  row.FormatCode = STREAM_FORMAT_RGB24;
}

void MakeI420(KS_DATARANGE_VIDEO& range, FORMAT_TABLE_ENTRY& row) {
  KS_BITMAPINFOHEADER& bitmap = range.VideoInfoHeader.bmiHeader;
  range.DataRange.SubFormat = MEDIASUBTYPE_I420;
  range.bTemporalCompression = 0;
  bitmap.biBitCount = 12;
  bitmap.biCompression = FOURCC_I420;
  // At 12 bits per pixel, 640 x 480 gives 460,800 bytes.
  bitmap.biSizeImage = static_cast<DWORD>(bitmap.biWidth * bitmap.biHeight * 3 / 2);
  row.FourCC = FOURCC_I420;
  row.FormatCode = STREAM_FORMAT_I420;
}

// Appends a converted copy of every qualifying camera row; rows beyond the table are dropped.
ULONG AppendConvertedRows(PDEVICE_EXTENSION pDevExt, ULONG cameraRows, ULONG rows,
                          bool (*qualifies)(const KS_DATARANGE_VIDEO&),
                          void (*convert)(KS_DATARANGE_VIDEO&, FORMAT_TABLE_ENTRY&)) {
  // Only the first cameraRows entries are read, so the I420 pass converts camera rows and never
  // the RGB24 copies the first pass appended. Each copy's pointer goes at its own index, after the
  // camera rows that OrderVideoRanges placed.
  for (ULONG k = 0; k < cameraRows && rows < FORMAT_TABLE_ROWS; ++k) {
    if (!qualifies(pDevExt->m_VideoDataRanges[k])) continue;
    pDevExt->m_VideoDataRanges[rows] = pDevExt->m_VideoDataRanges[k];
    pDevExt->m_VideoFormats[rows] = pDevExt->m_VideoFormats[k];
    convert(pDevExt->m_VideoDataRanges[rows], pDevExt->m_VideoFormats[rows]);
    pDevExt->m_VideoRangeArray[rows] = &pDevExt->m_VideoDataRanges[rows].DataRange;
    ++rows;
  }
  return rows;
}

ULONG LookupSwitch(PCWSTR path, PCWSTR name, NTSTATUS* status) {
  ULONG value = 0;
  *status = QueryRegistryDword(path, name, REGISTRY_LOOKUP_REQUIRED, &value);
  // A failed lookup reads as 0, which leaves the conversion on.
  return NT_SUCCESS(*status) ? value : 0;
}

NTSTATUS AddConvertedFormats(PDEVICE_EXTENSION pDevExt, CUsbCamera* camera) {
  NTSTATUS status;
  ULONG noRgb24 = LookupSwitch(camera->m_DefaultSettingsPath, u"Disable_RGB24", &status);
  ULONG noI420 = LookupSwitch(camera->m_DefaultSettingsPath, u"Disable_I420", &status);
  LookupSwitch(camera->m_DefaultSettingsPath, u"Disable_MJPEG", &status);
  ULONG cameraRows = pDevExt->m_VideoRowCount;
  ULONG rows = cameraRows;
  // RGB24 copies come before I420 copies. Both passes share the table space, so once the RGB24
  // pass fills the table the I420 pass adds nothing.
  if (!noRgb24) rows = AppendConvertedRows(pDevExt, cameraRows, rows, QualifiesForRgb24, MakeRgb24);
  if (!noI420) rows = AppendConvertedRows(pDevExt, cameraRows, rows, QualifiesForI420, MakeI420);
  // The row count now covers the converted rows. The capture pin's descriptor counts them, and the
  // still pin mirrors them.
  pDevExt->m_VideoRowCount = rows;
  pDevExt->m_VideoRows = static_cast<UCHAR>(rows);
  return status;
}

void OfferStillFormats(PDEVICE_EXTENSION pDevExt) {
  if (!pDevExt->StillPin_Enable || pDevExt->m_StillPinIndex < 0) return;
  // Capture methods 2 and up give the still pin its own ranges. Lower methods offer exactly the
  // capture pin's ranges, converted ones included, and take its row count.
  if (pDevExt->m_StillCaptureMethod >= 2) {
    for (ULONG k = 0; k < pDevExt->m_StillRowCount && k < FORMAT_TABLE_ROWS; ++k) {
      pDevExt->m_StillRangeArray[k] = &pDevExt->m_StillDataRanges[k].DataRange;
    }
  } else {
    for (ULONG k = 0; k < pDevExt->m_VideoRowCount; ++k) {
      pDevExt->m_StillRangeArray[k] = &pDevExt->m_VideoDataRanges[k].DataRange;
    }
    pDevExt->m_StillRowCount = pDevExt->m_VideoRowCount;
    pDevExt->m_StillRows = static_cast<UCHAR>(pDevExt->m_VideoRowCount);
  }
  // Template 2 belongs to the still pin. Its range count is set before the template is copied into
  // the live pin array at the still pin's run-time index.
  pDevExt->m_PinTemplates[2].PinDescriptor.DataRangesCount = pDevExt->m_StillRowCount;
  pDevExt->m_Pins[pDevExt->m_StillPinIndex] = pDevExt->m_PinTemplates[2];
}

void OfferTransportStream(PDEVICE_EXTENSION pDevExt) {
  // A transport-stream pin needs the format flag and an index inside the pin array.
  if (!pDevExt->m_bTsFormatPresent || pDevExt->m_TsPinIndex < 0 || pDevExt->m_TsPinIndex >= PIN_COUNT) return;
  pDevExt->m_TsRangeArray[0] = &pDevExt->m_TsDataRange.DataRange;
  pDevExt->m_PinTemplates[1].PinDescriptor.DataRangesCount = 1;
  pDevExt->m_Pins[pDevExt->m_TsPinIndex] = pDevExt->m_PinTemplates[1];
  // When there is also a still pin, the filter lists three pins.
  if (pDevExt->StillPin_Enable) pDevExt->m_FilterDescriptor.PinDescriptorsCount = 3;
}

}  // namespace

NTSTATUS CCaptureDevice::LoadFormatSwitches() {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt || !pDevExt->m_pUsbCamera) return STATUS_UNSUCCESSFUL;
  // The arrays are zeroed first so that no pointer from an earlier call outlives the new counts.
  RtlZeroMemory(pDevExt->m_VideoRangeArray, sizeof(pDevExt->m_VideoRangeArray));
  RtlZeroMemory(pDevExt->m_TsRangeArray, sizeof(pDevExt->m_TsRangeArray));
  RtlZeroMemory(pDevExt->m_StillRangeArray, sizeof(pDevExt->m_StillRangeArray));
  // Ordering runs before conversion because converted rows are appended after the camera rows and
  // keep their own places.
  OrderVideoRanges(pDevExt);
  NTSTATUS status = STATUS_SUCCESS;
  // Converted formats are offered only when the camera has m_bLargeTransfer set. Their status is
  // what this method returns.
  if (pDevExt->m_pUsbCamera->m_bLargeTransfer) status = AddConvertedFormats(pDevExt, pDevExt->m_pUsbCamera);
  pDevExt->m_PinTemplates[0].PinDescriptor.DataRangesCount = pDevExt->m_VideoRowCount;
  pDevExt->m_Pins[0] = pDevExt->m_PinTemplates[0];
  // The still and transport-stream pins are filled only after the capture pin's row count is
  // final, because a mirroring still pin copies that count.
  OfferStillFormats(pDevExt);
  OfferTransportStream(pDevExt);
  return status;
}
