// Formats of the pins: the frame-interval snap to the format table, the checks of a pin's
// connection format (SetDataFormat) and the data intersection of a caller's range with one
// of the pin's ranges. Each reaches the format table through the device of its own pin or
// filter.
#include "capture_pin.h"

namespace {

constexpr ULONG kRangeHeaderBytes = offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) + VIDEOINFO_FIXED_BYTES;  // 256
constexpr ULONG kFormatHeaderBytes = sizeof(KSDATAFORMAT) + VIDEOINFO_FIXED_BYTES;                         // 112

// The header must also hold a whole bitmap header: every reader takes its fields.
bool SizeFits(ULONG biSize, ULONG fixedBytes, ULONG formatSize) {
  // For example, biSize 40 with the format's 112 fixed bytes needs a FormatSize of at least 152.
  // The second sum is the byte count that readers copy, so it must also fit in 32 bits.
  if (biSize < sizeof(KS_BITMAPINFOHEADER)) return false;
  ULONGLONG whole = static_cast<ULONGLONG>(biSize) + fixedBytes;
  ULONGLONG header = static_cast<ULONGLONG>(biSize) + VIDEOINFO_FIXED_BYTES;
  return whole <= 0xFFFFFFFFULL && header <= 0xFFFFFFFFULL && formatSize >= whole;
}

// w x |h| x (bits / 8) in 32-bit arithmetic; FALSE when it overflows.
BOOLEAN ImageBytes(const KS_BITMAPINFOHEADER& bitmap, ULONG* bytes) {
  // A negative (top-down) height counts by its magnitude. Bytes per pixel come from integer
  // division, so 12-bit I420 counts 1 byte per pixel and 640 x 480 needs at least 307,200 bytes.
  ULONGLONG height = bitmap.biHeight < 0 ? -static_cast<LONGLONG>(bitmap.biHeight) : bitmap.biHeight;
  ULONGLONG pixels = static_cast<ULONGLONG>(static_cast<ULONG>(bitmap.biWidth)) * height;
  if (pixels > 0xFFFFFFFFULL) return FALSE;
  ULONGLONG product = pixels * (bitmap.biBitCount / 8);
  if (product > 0xFFFFFFFFULL) return FALSE;
  *bytes = static_cast<ULONG>(product);
  return TRUE;
}

// A NULL object gives NULL, and callers then skip the interval snap.
PDEVICE_EXTENSION DeviceExtensionOfObject(PVOID object) { return object ? DeviceExtensionOf(KsGetDevice(object)) : NULL; }

// ConfigCaps is compared byte for byte, so any differing byte fails the match.
bool SameCaps(const KS_DATARANGE_VIDEO& a, const KS_DATARANGE_VIDEO& b) {
  return a.bFixedSizeSamples == b.bFixedSizeSamples && a.bTemporalCompression == b.bTemporalCompression &&
         a.StreamDescriptionFlags == b.StreamDescriptionFlags && a.MemoryAllocationFlags == b.MemoryAllocationFlags &&
         RtlCompareMemory(&a.ConfigCaps, &b.ConfigCaps, sizeof(a.ConfigCaps)) == sizeof(a.ConfigCaps);
}

// Computes a DWORD-aligned row size times the height's magnitude: (bits x width + 31) / 8 with the
// low two bits cleared. At 640 x 480 and 16 bits, (10240 + 31) / 8 = 1283, which clears to 1280,
// and times 480 gives 614,400.
ULONG StrideBytes(const KS_BITMAPINFOHEADER& bitmap) {
  ULONGLONG row = (static_cast<ULONGLONG>(bitmap.biBitCount) * static_cast<ULONG>(bitmap.biWidth) + 31) / 8;
  ULONGLONG height = bitmap.biHeight < 0 ? -static_cast<LONGLONG>(bitmap.biHeight) : bitmap.biHeight;
  return static_cast<ULONG>((row & ~3ULL) * height);
}

}  // namespace

// Rows match on width, height and FourCC. The loop does not stop at a match, so the last matching
// row sets the interval. With ascending intervals 333333, 666666 and 1000000, a request of 500000
// snaps to 333333, 100000 snaps to 333333 and 2000000 snaps to 1000000. An exact value stays as it
// is.
void SnapFrameInterval(PDEVICE_EXTENSION pDevExt, const KS_VIDEOINFOHEADER* header, LONGLONG* interval) {
  const KS_BITMAPINFOHEADER& bitmap = header->bmiHeader;
  for (const FORMAT_TABLE_ENTRY& row : pDevExt->m_VideoFormats) {
    if (row.Width != bitmap.biWidth || row.Height != bitmap.biHeight || row.FourCC != bitmap.biCompression) continue;
    // At most MAX_FRAME_INTERVALS entries are read, and rows with none are skipped.
    ULONG count = row.IntervalCount < MAX_FRAME_INTERVALS ? row.IntervalCount : MAX_FRAME_INTERVALS;
    if (count == 0) continue;
    LONGLONG snapped = row.Intervals[count - 1];
    for (ULONG k = 0; k < count; ++k) {
      if (row.Intervals[k] == *interval) {
        snapped = *interval;
        break;
      }
      if (row.Intervals[k] > *interval) {
        snapped = row.Intervals[k == 0 ? 0 : k - 1];
        break;
      }
    }
    *interval = snapped;
  }
}

NTSTATUS CheckPinDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, const KSDATARANGE* dataRange) {
  PKSDATAFORMAT format = pin->ConnectionFormat;
  if (!format || !IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO) ||
      format->FormatSize < VIDEOINFO_FORMAT_MIN_SIZE) {
    return STATUS_NO_MATCH;
  }
  KS_VIDEOINFOHEADER& header = reinterpret_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(format)->VideoInfoHeader;
  PDEVICE_EXTENSION pDevExt = DeviceExtensionOfObject(pin);
  // The still pin keeps the interval it asked for. Other pins have their interval snapped in the
  // connection format itself, before any other check.
  if (pDevExt && pin->Id != static_cast<ULONG>(pDevExt->m_StillPinIndex)) {
    SnapFrameInterval(pDevExt, &header, &header.AvgTimePerFrame);
  }
  // The connection format must hold the fixed header bytes plus its bitmap header.
  if (!SizeFits(header.bmiHeader.biSize, kFormatHeaderBytes, format->FormatSize)) return STATUS_INVALID_PARAMETER;
  if (!dataRange || dataRange->FormatSize < VIDEOINFO_RANGE_MIN_SIZE) return STATUS_NO_MATCH;
  const KS_BITMAPINFOHEADER& own = reinterpret_cast<const KS_DATARANGE_VIDEO*>(dataRange)->VideoInfoHeader.bmiHeader;
  if (header.bmiHeader.biWidth != own.biWidth || header.bmiHeader.biHeight != own.biHeight ||
      header.bmiHeader.biCompression != own.biCompression) {
    return STATUS_NO_MATCH;
  }
  ULONG bytes = 0;
  // The image size must be at least width x height magnitude x whole bytes per pixel.
  if (!ImageBytes(header.bmiHeader, &bytes) || header.bmiHeader.biSizeImage < bytes) return STATUS_INVALID_PARAMETER;
  // With no old format, the format is accepted without the state check and without a new copy.
  if (!oldFormat) return STATUS_SUCCESS;
  // A format change is allowed only while the pin is stopped. The new header copy is then stored
  // in the pin context.
  if (pin->DeviceState != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  PKS_VIDEOINFOHEADER copy = CopyPinVideoInfoHeader(pin);
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  // Both pin contexts start with the pin, the device context, the state and the clock.
  if (pin->Context) static_cast<PCAPTURE_PIN_CONTEXT>(pin->Context)->pVideoInfo = copy;
  return STATUS_SUCCESS;
}

NTSTATUS CapturePinSetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM, const KSDATARANGE* dataRange,
                                 const KSATTRIBUTE_LIST*) {
  NTSTATUS status = CheckPinDataFormat(pin, oldFormat, dataRange);
  PDEVICE_CONTEXT deviceContext = DeviceContextOfPin(pin);
  if (!deviceContext) return STATUS_UNSUCCESSFUL;
  // The transport-stream pin is accepted whatever the checks found. The checks still run and may
  // already have snapped its interval.
  if (static_cast<LONG>(pin->Id) == deviceContext->DevExt.m_TsPinIndex) return STATUS_SUCCESS;
  return status;
}

NTSTATUS CapturePinIntersectHandler(PVOID context, PIRP, PKSP_PIN, PKSDATARANGE callerRange,
                                    PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize) {
  // Only VIDEOINFO caller ranges long enough to hold a video header take part.
  if (!IsEqualGUID(callerRange->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO) ||
      callerRange->FormatSize < VIDEOINFO_RANGE_MIN_SIZE || descriptorRange->FormatSize < VIDEOINFO_RANGE_MIN_SIZE) {
    return STATUS_NO_MATCH;
  }
  auto* caller = reinterpret_cast<PKS_DATARANGE_VIDEO>(callerRange);
  auto* own = reinterpret_cast<PKS_DATARANGE_VIDEO>(descriptorRange);
  PDEVICE_EXTENSION pDevExt = DeviceExtensionOfObject(context);
  // The caller's own range has its interval snapped in place before the capabilities are compared.
  if (pDevExt) SnapFrameInterval(pDevExt, &caller->VideoInfoHeader, &caller->VideoInfoHeader.AvgTimePerFrame);
  if (!SameCaps(*caller, *own)) return STATUS_NO_MATCH;
  ULONG biSize = caller->VideoInfoHeader.bmiHeader.biSize;
  if (!SizeFits(biSize, kRangeHeaderBytes, callerRange->FormatSize)) return STATUS_INVALID_PARAMETER;
  ULONG size = biSize + kFormatHeaderBytes;
  // A zero-length buffer is a size query. The needed size, biSize plus 112 header bytes (152 for a
  // 40-byte bitmap header), is returned with STATUS_BUFFER_OVERFLOW.
  if (bufferSize == 0) {
    *dataSize = size;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (bufferSize < size) return STATUS_BUFFER_TOO_SMALL;
  auto* result = static_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(data);
  // The format's GUIDs come from the pin's own range. The video header, bitmap header included,
  // comes from the caller.
  RtlCopyMemory(&result->DataFormat, descriptorRange, sizeof(KSDATAFORMAT));
  result->DataFormat.FormatSize = size;
  RtlCopyMemory(&result->VideoInfoHeader, &caller->VideoInfoHeader, VIDEOINFO_FIXED_BYTES + biSize);
  // The image size is recomputed from the DWORD-aligned stride, replacing whatever the caller
  // gave. The same value becomes the sample size.
  ULONG image = StrideBytes(result->VideoInfoHeader.bmiHeader);
  result->DataFormat.SampleSize = image;
  result->VideoInfoHeader.bmiHeader.biSizeImage = image;
  *dataSize = size;
  return STATUS_SUCCESS;
}
