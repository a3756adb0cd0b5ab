// The control ranges and defaults prepared at device start. The camera's own ranges are read
// with the control paths; until then every range keeps the span it was built with, the camera
// defaults are 0, and the reported defaults and record defaults are settled from them. The
// anti-flicker controller is initialised last.
#include "capture_device.h"

namespace {

void SettleDefaults(PDEVICE_EXTENSION pDevExt) {
  for (ULONG i = 0; i <= CONTROL_INDEX_AE_PRIORITY; ++i) {
    if (i != 12 && i != 19) pDevExt->m_ControlDefaults[i] = pDevExt->m_CameraDefault[i];
  }
  pDevExt->WBTemperatureAuto.DefaultValue = pDevExt->WBTemperatureAuto.DeviceDefault;
  pDevExt->m_WBC.DefaultValue = pDevExt->m_WBC.DeviceDefault;
  pDevExt->WBComponentAuto.DefaultValue = pDevExt->WBComponentAuto.DeviceDefault;
  pDevExt->AEModeControl.DefaultValue = pDevExt->AEModeControl.DeviceDefault;
  CONTROL_VALUE* stored[] = {&pDevExt->Flip,           &pDevExt->Mirror,          &pDevExt->BWMode,
                             &pDevExt->Rotation,       &pDevExt->m_AuxLedMode,    &pDevExt->SnapshotControl,
                             &pDevExt->DeNoiseMode};
  for (CONTROL_VALUE* record : stored) record->DefaultValue = 0;
  pDevExt->m_WBC_Green.DefaultValue = 0;
}

}  // namespace

NTSTATUS CCaptureDevice::InitializeControlRanges() {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt) return STATUS_SUCCESS;
  for (ULONG i = 0; i <= CONTROL_INDEX_AE_PRIORITY; ++i) pDevExt->m_CameraDefault[i] = 0;
  SettleDefaults(pDevExt);
  if (pDevExt->m_pUsbCamera) AAF_Initialize(pDevExt->m_pUsbCamera->m_pShell, &m_AafParameters);
  return STATUS_SUCCESS;
}
