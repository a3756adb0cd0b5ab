// A format change on an open pin: KSPROPSETID_Connection DATAFORMAT (set), the class driver's
// own item. The new format must be whole and match a data range of the pin as at create; the
// minidriver's SetDataFormat(Pin, OldFormat, NULL, range, NULL) decides, and on success the
// new format replaces ConnectionFormat (the old one is freed).
#include <cstring>

#include "ks_internal.h"

namespace ksk {
namespace {

// A pool copy of the caller's format in the pin's bag; NULL with *status when refused.
PKSDATAFORMAT BaggedCopy(PKSPIN pin, const KSDATAFORMAT* format, NTSTATUS* status) {
  auto* copy = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPoolNx, format->FormatSize, kFormatTag));
  *status = copy ? KsAddItemToObjectBag(pin->Bag, copy, nullptr) : STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(*status)) {
    if (copy) ExFreePoolWithTag(copy, kFormatTag);
    return nullptr;
  }
  std::memcpy(copy, format, format->FormatSize);
  return copy;
}

}  // namespace

NTSTATUS SetConnectionFormat(PIRP irp, PKSIDENTIFIER, PVOID data) {
  PKSPIN pin = KsGetPinFromIrp(irp);
  auto* format = static_cast<const KSDATAFORMAT*>(data);
  ULONG size = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  if (format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > size) return STATUS_INVALID_PARAMETER;
  PKSDATARANGE range = MatchingRange(pin->Descriptor, *format);
  if (!range) return STATUS_NO_MATCH;
  NTSTATUS status;
  PKSDATAFORMAT copy = BaggedCopy(pin, format, &status);
  if (!copy) return status;
  status = OfferFormat(pin, pin->ConnectionFormat, *copy);
  PKSDATAFORMAT gone = NT_SUCCESS(status) ? pin->ConnectionFormat : copy;
  if (NT_SUCCESS(status)) pin->ConnectionFormat = copy;
  KsRemoveItemFromObjectBag(pin->Bag, gone, TRUE);
  return status;
}

}  // namespace ksk
