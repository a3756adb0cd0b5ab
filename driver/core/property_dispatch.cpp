// CCaptureDevice::GetDeviceProperty and SetDeviceProperty: the common opening, then the set
// chosen by its identifier. The handlers keep no state; they take no lock (the class driver
// serialises the requests of one filter, not those of several).
#include "property_handlers.h"

#include "property_sets.h"

namespace {

typedef NTSTATUS (*SET_HANDLER)(const PROPERTY_REQUEST& request);

// One row per property set, holding the handler pair that receives the filled request.
struct SetRoute {
  const GUID* set;
  SET_HANDLER get;
  SET_HANDLER set_;
};

// RouteOf searches these rows in order; any set not listed goes to the extension-unit
// pass-through. Both standard-control sets share one pair.
const SetRoute kRoutes[] = {
    {&PROPSETID_VIDCAP_CAMERACONTROL, GetStandardControl, SetStandardControl},
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, GetStandardControl, SetStandardControl},
    {&PROPSETID_VIDCAP_VIDEOCONTROL, GetVideoControl, SetVideoControl},
    {&PROPSETID_CUSTOM_ASICREGISTER, GetAsicRegister, SetAsicRegister},
    {&PROPSETID_CUSTOM_PROP, GetCustomProperty, SetCustomProperty},
    {&PROPSETID_CUSTOM_DIGITALZOOM, GetDigitalZoom, SetDigitalZoom},
};

// A linear search where the first match wins; it returns NULL when the set is absent.
const SetRoute* RouteOf(const GUID& set) {
  for (const SetRoute& route : kRoutes) {
    if (IsEqualGUID(set, *route.set)) return &route;
  }
  return NULL;
}

// The opening both handlers share; STATUS_UNSUCCESSFUL when a record is missing.
NTSTATUS OpenRequest(CCaptureDevice* device, PIRP irp, PKSPROPERTY property, PVOID data, PROPERTY_REQUEST* request) {
  PDEVICE_EXTENSION pDevExt = device->DeviceExtension();
  PIO_STACK_LOCATION stack = irp ? IoGetCurrentIrpStackLocation(irp) : NULL;
  if (!pDevExt || !stack || !property) return STATUS_UNSUCCESSFUL;
  // Installs the default header when pin 0 has none, so handlers that read m_pVideoInfoHeader[0]
  // always find a header.
  if (!device->m_pVideoInfoHeader[0]) device->m_pVideoInfoHeader[0] = &device->m_DefaultVideoInfoHeader;
  request->Irp = irp;
  request->Property = property;
  request->Data = data;
  // A NULL data buffer gives length 0, which SizeAnswer treats as a size query.
  request->OutputLength = data ? stack->Parameters.DeviceIoControl.OutputBufferLength : 0;
  request->Device = device;
  request->DevExt = pDevExt;
  request->Camera = pDevExt->m_pUsbCamera;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SizeAnswer(const PROPERTY_REQUEST& request, ULONG size) {
  request.Irp->IoStatus.Information = size;
  // Information is set before either answer, so both the size query and the too-small reply tell
  // the caller how many bytes are needed.
  if (request.OutputLength == 0) return STATUS_BUFFER_OVERFLOW;
  return request.OutputLength < size ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

NTSTATUS RecordFits(const PROPERTY_REQUEST& request, ULONG size) {
  return request.Data && request.OutputLength >= size ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS CCaptureDevice::GetDeviceProperty(PIRP irp, PKSPROPERTY property, PVOID data) {
  PROPERTY_REQUEST request;
  NTSTATUS status = OpenRequest(this, irp, property, data, &request);
  if (!NT_SUCCESS(status)) return status;
  if (!request.Camera) return STATUS_UNSUCCESSFUL;
  // The pins' connection and dropped-frames sets.
  if (IsEqualGUID(property->Set, KSPROPSETID_Connection) || IsEqualGUID(property->Set, PROPSETID_VIDCAP_DROPPEDFRAMES)) {
    return GetPinProperty(irp, property, data);
  }
  const SetRoute* route = RouteOf(property->Set);
  // Unlisted sets, including the maker's extension unit, go to the pass-through, which answers
  // STATUS_NOT_IMPLEMENTED for a set that belongs to no unit.
  return route ? route->get(request) : GetExtensionUnitControl(request);
}

NTSTATUS CCaptureDevice::SetDeviceProperty(PIRP irp, PKSPROPERTY property, PVOID data) {
  PROPERTY_REQUEST request;
  NTSTATUS status = OpenRequest(this, irp, property, data, &request);
  if (!NT_SUCCESS(status)) return status;
  // A set always needs a data buffer, while a get may arrive without one as a size query.
  if (!data || !request.Camera) return STATUS_UNSUCCESSFUL;
  const SetRoute* route = RouteOf(property->Set);
  return route ? route->set_(request) : SetExtensionUnitControl(request);
}
