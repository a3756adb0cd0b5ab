// The video-control set: capabilities and mode (the still trigger), the frame rate in use,
// and the frame intervals of one format-table row.
#include "property_handlers.h"

namespace {

// Both the caps get and the mode get report these two trigger bits.
constexpr ULONG kVideoControlCaps = KS_VideoControlFlag_ExternalTriggerEnable | KS_VideoControlFlag_Trigger;
constexpr ULONG kModeRecordSize = sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S);
// The answer of stream 0: a counted list with room for every interval of the list.
constexpr ULONG kStreamZeroRatesSize = sizeof(KSMULTIPLE_ITEM) + FRAME_INTERVAL_LIST_SIZE * sizeof(LONGLONG);
constexpr ULONG kOneRateSize = sizeof(KSMULTIPLE_ITEM) + sizeof(LONGLONG);

// Serves both CAPS and MODE. The two records share the layout of property, stream index and one
// 32-bit value, so a MODE get reads the capability bits back as its mode.
NTSTATUS GetCapsOrMode(const PROPERTY_REQUEST& request) {
  NTSTATUS status = RecordFits(request, kModeRecordSize);
  if (!NT_SUCCESS(status)) return status;
  static_cast<PKSPROPERTY_VIDEOCONTROL_CAPS_S>(request.Data)->VideoControlCaps = kVideoControlCaps;
  request.Irp->IoStatus.Information = kModeRecordSize;
  return STATUS_SUCCESS;
}

// The shortest interval on offer, or the one the camera committed when that is shorter: the
// camera may answer the probe with a faster rate than the list's floor.
LONGLONG MaxRateInterval(PDEVICE_EXTENSION pDevExt) {
  const LONGLONG committed = pDevExt->m_CurrentFrameInterval;
  const LONGLONG floor = pDevExt->m_MinFrameInterval;
  // With committed 333333 and floor 666666, the committed value is shorter and wins. With
  // committed 0, the floor is returned. With a floor of 0 or below and committed above 0, the
  // committed value is returned.
  return committed > 0 && (floor <= 0 || committed < floor) ? committed : floor;
}

NTSTATUS GetActualFrameRate(const PROPERTY_REQUEST& request) {
  NTSTATUS status = RecordFits(request, sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S));
  if (!NT_SUCCESS(status)) return status;
  auto* record = static_cast<PKSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S>(request.Data);
  // Carries the interval in 100 ns units, as it is stored, not a count of frames per second.
  record->CurrentActualFrameRate = request.DevExt->m_CurrentFrameInterval;
  record->CurrentMaxAvailableFrameRate = MaxRateInterval(request.DevExt);
  request.Irp->IoStatus.Information = sizeof(*record);
  return STATUS_SUCCESS;
}

// Stream 0 with room for the whole list: the row's intervals, last first.
NTSTATUS ListRowIntervals(const PROPERTY_REQUEST& request, ULONG rangeIndex) {
  PDEVICE_EXTENSION pDevExt = request.DevExt;
  // The whole list size is zeroed first, so unused slots read 0. An out-of-range index also leaves
  // a zeroed answer with Information unset.
  RtlZeroMemory(request.Data, kStreamZeroRatesSize);
  // The row count is clamped to the table's capacity, so a stored count above it cannot index past
  // m_VideoFormats.
  ULONG rows = pDevExt->m_VideoRowCount < FORMAT_TABLE_ROWS ? pDevExt->m_VideoRowCount : FORMAT_TABLE_ROWS;
  if (rangeIndex >= rows) return STATUS_INVALID_PARAMETER;
  const FORMAT_TABLE_ENTRY& row = pDevExt->m_VideoFormats[rangeIndex];
  // The count is clamped to the row's interval array. For example, an IntervalCount of 12 with
  // room for 10 lists 10 intervals.
  ULONG count = row.IntervalCount < MAX_FRAME_INTERVALS ? row.IntervalCount : MAX_FRAME_INTERVALS;
  auto* list = static_cast<PKSMULTIPLE_ITEM>(request.Data);
  list->Size = count * sizeof(LONGLONG);
  list->Count = count;
  auto* intervals = reinterpret_cast<LONGLONG*>(list + 1);
  // Reverses the row. With count 3, the output is Intervals[2], Intervals[1], Intervals[0].
  for (ULONG i = 0; i < count; ++i) intervals[i] = row.Intervals[count - 1 - i];
  // Reports the full list size whatever the count, matching the size given to a zero-length query.
  request.Irp->IoStatus.Information = kStreamZeroRatesSize;
  return STATUS_SUCCESS;
}

NTSTATUS GetFrameRates(const PROPERTY_REQUEST& request) {
  auto* property = reinterpret_cast<PKSPROPERTY_VIDEOCONTROL_FRAME_RATES_S>(request.Property);
  // A zero-length query learns the size it needs through STATUS_BUFFER_OVERFLOW. Stream 0 needs
  // the full list; other streams need a single-item list.
  if (request.OutputLength == 0) {
    request.Irp->IoStatus.Information = property->StreamIndex == 0 ? kStreamZeroRatesSize : kOneRateSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  // Stream 0 with a buffer shorter than the full list falls through to the single-item answer
  // below.
  if (property->StreamIndex == 0 && request.OutputLength >= kStreamZeroRatesSize) {
    return ListRowIntervals(request, property->RangeIndex);
  }
  if (request.OutputLength < kOneRateSize) return STATUS_BUFFER_TOO_SMALL;
  auto* list = static_cast<PKSMULTIPLE_ITEM>(request.Data);
  list->Size = sizeof(LONGLONG);
  // The single-item answer always holds one interval of 0.
  list->Count = 1;
  *reinterpret_cast<LONGLONG*>(list + 1) = 0;
  request.Irp->IoStatus.Information = kOneRateSize;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS GetVideoControl(const PROPERTY_REQUEST& request) {
  switch (request.Property->Id) {
    case KSPROPERTY_VIDEOCONTROL_CAPS:
    case KSPROPERTY_VIDEOCONTROL_MODE: return GetCapsOrMode(request);
    case KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE: return GetActualFrameRate(request);
    case KSPROPERTY_VIDEOCONTROL_FRAME_RATES: return GetFrameRates(request);
    default: return STATUS_NOT_IMPLEMENTED;
  }
}

NTSTATUS SetVideoControl(const PROPERTY_REQUEST& request) {
  // Only MODE can be set; every other id is refused.
  if (request.Property->Id != KSPROPERTY_VIDEOCONTROL_MODE) return STATUS_NOT_IMPLEMENTED;
  NTSTATUS status = RecordFits(request, kModeRecordSize);
  if (!NT_SUCCESS(status)) return status;
  LONG mode = static_cast<PKSPROPERTY_VIDEOCONTROL_MODE_S>(request.Data)->Mode;
  // Either trigger bit fires a still capture. A mode with neither bit is accepted and does
  // nothing.
  if (mode & (KS_VideoControlFlag_ExternalTriggerEnable | KS_VideoControlFlag_Trigger)) request.Camera->TriggerStill();
  return STATUS_SUCCESS;
}
