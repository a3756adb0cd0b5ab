// The pass-through of every extension unit: the set is the unit's GUID, the property id its
// control selector, and the data buffer carries the control's bytes (its GET_LEN length, no
// header) to or from a GET_CUR or SET_CUR.
#include "property_handlers.h"

namespace {

struct UnitControl {
  UCHAR unitId;
  ULONG length;  // the selector's GET_LEN answer
};

// The unit whose GUID is the request's set and the selector's length; FALSE when no unit
// has that GUID or the selector is not one of the unit's items.
BOOLEAN FindUnitControl(const PROPERTY_REQUEST& request, UnitControl* control) {
  const EXTENSION_UNIT_TABLE& table = request.DevExt->m_ExtensionUnits;
  ULONG selector = request.Property->Id;
  ULONG count = table.Count < MAX_EXTENSION_UNITS ? table.Count : MAX_EXTENSION_UNITS;
  for (ULONG k = 0; k < count; ++k) {
    if (!IsEqualGUID(request.Property->Set, table.Guid[k])) continue;
    if (selector < 1 || selector > XU_SELECTORS || !(table.Controls[k] & (1UL << (selector - 1)))) return FALSE;
    control->unitId = static_cast<UCHAR>(table.UnitId[k]);
    control->length = table.ControlLength[k][selector - 1];
    return TRUE;
  }
  return FALSE;
}

NTSTATUS Transfer(const PROPERTY_REQUEST& request, const UnitControl& control, PUCHAR buffer, UCHAR bRequest,
                  BOOLEAN deviceToHost) {
  return request.Camera->UvcControlRequest(bRequest, static_cast<USHORT>(request.Property->Id << 8),
                                           static_cast<USHORT>(control.unitId << 8), buffer, control.length,
                                           deviceToHost);
}

PUCHAR AllocateTransfer(ULONG length) {
  PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, length, LUMACAP_TAG_USB));
  if (buffer) RtlZeroMemory(buffer, length);
  return buffer;
}

}  // namespace

NTSTATUS GetExtensionUnitControl(const PROPERTY_REQUEST& request) {
  UnitControl control;
  if (!FindUnitControl(request, &control)) return STATUS_NOT_IMPLEMENTED;
  if (control.length == 0) return STATUS_NOT_SUPPORTED;
  NTSTATUS status = SizeAnswer(request, control.length);
  if (!NT_SUCCESS(status)) return status;
  PUCHAR buffer = AllocateTransfer(control.length);
  if (!buffer) return STATUS_BUFFER_OVERFLOW;
  status = Transfer(request, control, buffer, UVC_GET_CUR, TRUE);
  if (NT_SUCCESS(status)) RtlCopyMemory(request.Data, buffer, control.length);
  ExFreePoolWithTag(buffer, LUMACAP_TAG_USB);
  return status;
}

NTSTATUS SetExtensionUnitControl(const PROPERTY_REQUEST& request) {
  UnitControl control;
  if (!FindUnitControl(request, &control)) return STATUS_NOT_IMPLEMENTED;
  if (control.length == 0) return STATUS_NOT_SUPPORTED;
  if (request.OutputLength < control.length) {
    request.Irp->IoStatus.Information = control.length;
    return STATUS_BUFFER_TOO_SMALL;
  }
  PUCHAR buffer = AllocateTransfer(control.length);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(buffer, request.Data, control.length);
  NTSTATUS status = Transfer(request, control, buffer, UVC_SET_CUR, FALSE);
  ExFreePoolWithTag(buffer, LUMACAP_TAG_USB);
  return status;
}
