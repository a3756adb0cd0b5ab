// The class driver's filter item KSPROPSETID_Pin DATAINTERSECTION: the caller's data ranges
// offered to the pin's intersect handler, as ks.h describes beside KSPROPSETID_Pin.
#include "ks_internal.h"

namespace ksk {
namespace {

constexpr ULONG kRangeAlignment = 8;

struct Query {
  PKSFILTER filter;
  PIRP irp;
  PKSP_PIN pin;
  const KSPIN_DESCRIPTOR_EX* descriptor;
  ULONG data_size;
  PVOID data;
};

// Each of the pin's own ranges of the caller's type is handed to the intersect handler, and the
// first answer other than STATUS_NO_MATCH ends the search. On success or STATUS_BUFFER_OVERFLOW,
// the handler's size is reported as Information. A pin with no handler yields STATUS_NO_MATCH.
NTSTATUS OfferRange(const Query& q, PKSDATARANGE range) {
  PFNKSINTERSECTHANDLEREX handler = q.descriptor->IntersectHandler;
  for (ULONG i = 0; handler && i < q.descriptor->PinDescriptor.DataRangesCount; ++i) {
    PKSDATARANGE own = q.descriptor->PinDescriptor.DataRanges[i];
    if (!SameType(*range, *own)) continue;
    ULONG size = 0;
    NTSTATUS status = handler(q.filter, q.irp, q.pin, range, own, q.data_size, q.data, &size);
    if (status == STATUS_NO_MATCH) continue;
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) q.irp->IoStatus.Information = size;
    return status;
  }
  return STATUS_NO_MATCH;
}

// The caller's ranges follow the KSP_PIN: a KSMULTIPLE_ITEM, then Count ranges.
NTSTATUS OfferRanges(const Query& q, ULONG property_size) {
  auto* list = reinterpret_cast<PKSMULTIPLE_ITEM>(q.pin + 1);
  // Size counts the list header plus all its ranges, and it must fit in the input that follows the
  // KSP_PIN.
  if (list->Size < sizeof(KSMULTIPLE_ITEM) || list->Size > property_size - sizeof(KSP_PIN)) {
    return STATUS_INVALID_PARAMETER;
  }
  char* next = reinterpret_cast<char*>(list + 1);
  char* end = reinterpret_cast<char*>(list) + list->Size;
  for (ULONG i = 0; i < list->Count; ++i) {
    auto* range = reinterpret_cast<PKSDATARANGE>(next);
    // Each range needs a whole KSDATARANGE, and its FormatSize must fit inside what is left of the
    // list.
    if (end - next < static_cast<ptrdiff_t>(sizeof(KSDATARANGE)) || range->FormatSize < sizeof(KSDATARANGE) ||
        range->FormatSize > static_cast<size_t>(end - next)) {
      return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = OfferRange(q, range);
    // The first of the caller's ranges that any handler accepts or rejects decides the result; the
    // later ranges are not offered.
    if (status != STATUS_NO_MATCH) return status;
    // Ranges start on 8-byte boundaries: a FormatSize of 68 advances by 72.
    next += (range->FormatSize + kRangeAlignment - 1) & ~(kRangeAlignment - 1);
  }
  return STATUS_NO_MATCH;
}

NTSTATUS GetIntersection(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const auto& io = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  auto* pin = reinterpret_cast<PKSP_PIN>(request);
  const KSPIN_DESCRIPTOR_EX* descriptor = PinDescriptorOf(filter->Descriptor, pin->PinId);
  if (!descriptor) return STATUS_INVALID_PARAMETER;
  // Cleared first, so a no-match or a failure reports no bytes written.
  irp->IoStatus.Information = 0;
  return OfferRanges({filter, irp, pin, descriptor, io.OutputBufferLength, data}, io.InputBufferLength);
}

// MinProperty makes the dispatcher require the KSP_PIN and the list header, and MinData 0 lets a
// caller ask for the size with no output buffer.
const KSPROPERTY_ITEM kPinItems[] = {
    {KSPROPERTY_PIN_DATAINTERSECTION, {GetIntersection}, sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM), 0, {nullptr},
     nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_SET kFilterSets[] = {{&KSPROPSETID_Pin, 1, kPinItems, 0, nullptr}};
const KSAUTOMATION_TABLE kFilterTable = {1, sizeof(KSPROPERTY_ITEM), kFilterSets, 0, 0, nullptr, 0, 0, nullptr};

}  // namespace

const KSAUTOMATION_TABLE* ClassFilterTable() { return &kFilterTable; }

}  // namespace ksk
