// The digital zoom and pan set: steps, level, switch and absolute pan go to the zoom
// geometry (applied at the next frame); the gets read the geometry's state back.
#include "property_handlers.h"

namespace {

constexpr int kPanStep = 2;

enum ZoomId : ULONG {
  kPanLeft = 1,
  kPanUp = 3,
  kPanRight = 5,
  kPanDown = 7,
  kLevel = 8,
  kMaxLevel = 9,
  kLimitFlags = 10,
  kEnable = 11,
  kWidth = 12,
  kReserved = 13,
  kPanLimitX = 14,
  kPanX = 15,
  kPanLimitY = 16,
  kPanY = 17,
  kFlipMirror = 18,
};

struct GeometryChange {
  int zoom;
  int dx;
  int dy;
  int absolute;
};

// What a set of `id` asks of the geometry; FALSE for the ids that change nothing.
BOOLEAN ChangeOf(CUsbCamera* camera, ULONG id, LONG value, GeometryChange* change) {
  switch (id) {
    case kPanLeft: *change = {camera->m_ZoomLevel, -kPanStep, 0, 0}; return TRUE;
    case kPanUp: *change = {camera->m_ZoomLevel, 0, -kPanStep, 0}; return TRUE;
    case kPanRight: *change = {camera->m_ZoomLevel, kPanStep, 0, 0}; return TRUE;
    case kPanDown: *change = {camera->m_ZoomLevel, 0, kPanStep, 0}; return TRUE;
    case kLevel:
      camera->m_ZoomLevel = value;
      *change = {value, 0, 0, 0};
      return TRUE;
    case kEnable:
      camera->m_bZoomEnabled = value;
      camera->m_ZoomLevel = 0;
      *change = {0, 0, 0, 1};
      return TRUE;
    case kPanX: *change = {camera->m_ZoomLevel, value, camera->m_PanY, 1}; return TRUE;
    case kPanY: *change = {camera->m_ZoomLevel, camera->m_PanX, value, 1}; return TRUE;
    default: return FALSE;
  }
}

BOOLEAN ZoomReadable(const PROPERTY_REQUEST& request, LONG* value) {
  CUsbCamera* camera = request.Camera;
  PDEVICE_EXTENSION pDevExt = request.DevExt;
  switch (request.Property->Id) {
    case kLevel: *value = camera->m_ZoomLevel; return TRUE;
    case kMaxLevel: *value = camera->m_MaxZoomLevel; return TRUE;
    case kLimitFlags: *value = camera->m_ZoomLimitFlags; return TRUE;
    case kEnable: *value = camera->m_bZoomEnabled; return TRUE;
    case kWidth: *value = request.Device->m_pVideoInfoHeader[0]->bmiHeader.biWidth; return TRUE;
    case kReserved: *value = 0; return TRUE;
    case kPanLimitX: *value = camera->m_PanLimitX; return TRUE;
    case kPanX: *value = camera->m_PanX; return TRUE;
    case kPanLimitY: *value = camera->m_PanLimitY; return TRUE;
    case kPanY: *value = camera->m_PanY; return TRUE;
    case kFlipMirror:
      // Flip and mirror come from applications unchecked: the sum wraps as 32-bit arithmetic does.
      *value = static_cast<LONG>(static_cast<ULONG>(pDevExt->Flip.CurrentValue) * 2u +
                                 static_cast<ULONG>(pDevExt->Mirror.CurrentValue));
      return TRUE;
    default: *value = 0; return FALSE;
  }
}

}  // namespace

NTSTATUS GetDigitalZoom(const PROPERTY_REQUEST& request) {
  NTSTATUS status = RecordFits(request, sizeof(KSPROPERTY_VIDEOPROCAMP_S));
  if (!NT_SUCCESS(status)) return status;
  auto* record = static_cast<PKSPROPERTY_VIDEOPROCAMP_S>(request.Data);
  LONG value = 0;
  BOOLEAN known = ZoomReadable(request, &value);
  record->Value = value;
  record->Flags = 0;
  record->Capabilities = 0;
  request.Irp->IoStatus.Information = sizeof(*record);
  return known ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS SetDigitalZoom(const PROPERTY_REQUEST& request) {
  NTSTATUS status = RecordFits(request, sizeof(KSPROPERTY_VIDEOPROCAMP_S));
  if (!NT_SUCCESS(status)) return status;
  CUsbCamera* camera = request.Camera;
  LONG value = static_cast<PKSPROPERTY_VIDEOPROCAMP_S>(request.Data)->Value;
  camera->m_bZoomEnabled = 1;
  camera->m_bZoomBusy = 1;
  GeometryChange change;
  if (!ChangeOf(camera, request.Property->Id, value, &change)) {
    camera->m_bZoomBusy = 0;
    return STATUS_UNSUCCESSFUL;
  }
  LONG index = camera->m_ResolutionIndex;
  bool sized = index >= 0 && index < RESOLUTION_COUNT;
  int width = sized ? static_cast<int>(g_ResolutionWidth[index]) : 0;
  int height = sized ? static_cast<int>(g_ResolutionHeight[index]) : 0;
  // The frame and still reads hold the shell lock while they convert: the new geometry is
  // stored whole between two frames, never while one of them reads it.
  camera->m_ShellLock.Acquire();
  camera->m_ZoomLimitFlags = camera->UpdateZoomGeometry(width, height, change.zoom, change.dx, change.dy, 1, change.absolute);
  camera->m_ShellLock.Release();
  camera->m_bZoomBusy = 0;
  return STATUS_SUCCESS;
}
