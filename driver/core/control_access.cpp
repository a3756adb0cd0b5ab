// CUsbCamera::AccessControl: the one way the driver reads or writes a camera control by its
// index. Each index names a UVC unit, selector and length, or a value that lives only in the
// driver; the value crosses in the property's units (exposure as a power of two in seconds,
// pan and tilt in degrees) and is converted here. A successful access leaves the value in the
// caches of the DEVICE_EXTENSION; a failed one leaves them as they were.
#include "anti_flicker.h"
#include "capture_device.h"
#include "control_units.h"
#include "control_wire.h"

namespace {

enum CONTROL_HANDLING : UCHAR {
  HANDLING_PLAIN,
  HANDLING_AUTO_MANAGED,     // a write while the automatic mode is on is only cached
  HANDLING_RESTORE_PENDING,  // after a restore of the defaults the next write sends the default
  HANDLING_POWER_LINE,       // 0 is the driver's automatic anti-flicker
  HANDLING_EXPOSURE,         // logarithmic step
  HANDLING_PAN_TILT,         // one 8-byte record of arc-seconds
  HANDLING_PRIVACY,          // a registry value of the driver
  HANDLING_STORED,           // stored only
  HANDLING_STORED_UNSUPPORTED,
  HANDLING_UNSUPPORTED,
};

// How an access of each index is carried out; the unit, selector and length are its wire facts.
const UCHAR g_ControlHandling[CONTROL_INDEX_COUNT] = {
    HANDLING_PLAIN,               // 0 brightness
    HANDLING_PLAIN,               // 1 contrast
    HANDLING_PLAIN,               // 2 hue
    HANDLING_PLAIN,               // 3 saturation
    HANDLING_PLAIN,               // 4 sharpness
    HANDLING_PLAIN,               // 5 gamma
    HANDLING_AUTO_MANAGED,        // 6 white-balance temperature
    HANDLING_PLAIN,               // 7 backlight compensation
    HANDLING_POWER_LINE,          // 8 power-line frequency
    HANDLING_PLAIN,               // 9 gain
    HANDLING_EXPOSURE,            // 10 exposure time
    HANDLING_AUTO_MANAGED,        // 11 focus
    HANDLING_RESTORE_PENDING,     // 12 focus auto
    HANDLING_PLAIN,               // 13 iris
    HANDLING_PLAIN,               // 14 zoom
    HANDLING_PAN_TILT,            // 15 pan
    HANDLING_PLAIN,               // 16 roll
    HANDLING_PRIVACY,             // 17 privacy
    HANDLING_PAN_TILT,            // 18 tilt
    HANDLING_UNSUPPORTED,         // 19 (the auto-exposure mode's copy)
    HANDLING_PLAIN,               // 20 auto-exposure priority
    HANDLING_STORED,              // 21 Mirror
    HANDLING_STORED,              // 22 Flip
    HANDLING_STORED,              // 23 BWMode
    HANDLING_RESTORE_PENDING,     // 24 auto-exposure mode
    HANDLING_PLAIN,               // 25 auto-exposure priority
    HANDLING_PLAIN,               // 26 white-balance component
    HANDLING_RESTORE_PENDING,     // 27 white-balance temperature auto
    HANDLING_PLAIN,               // 28 white-balance component auto
    HANDLING_STORED_UNSUPPORTED,  // 29 Rotation
    HANDLING_STORED_UNSUPPORTED,  // 30 SnapshotControl
    HANDLING_STORED_UNSUPPORTED,  // 31 DeNoiseMode
};

constexpr LONG kAperturePriority = 8;
constexpr int kAntiFlickerRestartFrame = 30;

LONG Widened(LONG value) { return static_cast<SHORT>(value); }

// Where a successful access of an index leaves its value.
void CacheValue(PDEVICE_EXTENSION pDevExt, ULONG index, LONG value) {
  switch (index) {
    case 20:
    case 25:
      pDevExt->m_CurrentValue[CONTROL_INDEX_AE_PRIORITY] = Widened(value);
      pDevExt->AEPriorityControl.CurrentValue = value;
      return;
    case 21: pDevExt->Mirror.CurrentValue = value; return;
    case 22: pDevExt->Flip.CurrentValue = value; return;
    case 23: pDevExt->BWMode.CurrentValue = value; return;
    case 24:
      pDevExt->AEModeControl.CurrentValue = value;
      pDevExt->m_CurrentValue[CONTROL_INDEX_AE_MODE_COPY] = Widened(value);
      return;
    case 26: pDevExt->m_WBC.CurrentValue = value; return;
    case 27: pDevExt->WBTemperatureAuto.CurrentValue = value; return;
    case 28: pDevExt->WBComponentAuto.CurrentValue = value; return;
    case 29: pDevExt->Rotation.CurrentValue = value; return;
    case 30: pDevExt->SnapshotControl.CurrentValue = value; return;
    case 31: pDevExt->DeNoiseMode.CurrentValue = value; return;
    default: WriteRelease(&pDevExt->m_CurrentValue[index], Widened(value)); return;
  }
}

// A manual value that its automatic mode overrides is only cached while that mode is on.
bool AutoModeOn(PDEVICE_EXTENSION pDevExt, ULONG index) {
  if (index == CONTROL_INDEX_FOCUS) return pDevExt->m_CurrentValue[CONTROL_INDEX_FOCUS_AUTO] == 1;
  return pDevExt->WBTemperatureAuto.CurrentValue == 1;
}

// After a restore of the defaults the next write of an automatic mode sends its default.
LONG RestoredValue(PDEVICE_EXTENSION pDevExt, ULONG index, LONG value) {
  if (index == CONTROL_INDEX_AE_MODE && pDevExt->m_RestorePending[RESTORE_PENDING_AE_MODE]) {
    pDevExt->m_RestorePending[RESTORE_PENDING_AE_MODE] = 0;
    return pDevExt->AEModeControl.DefaultValue;
  }
  if (index == CONTROL_INDEX_FOCUS_AUTO && pDevExt->m_RestorePending[RESTORE_PENDING_FOCUS_AUTO]) {
    pDevExt->m_RestorePending[RESTORE_PENDING_FOCUS_AUTO] = 0;
    return pDevExt->m_ControlDefaults[CONTROL_INDEX_FOCUS_AUTO];
  }
  if (index == CONTROL_INDEX_WB_TEMPERATURE_AUTO && pDevExt->m_RestorePending[RESTORE_PENDING_WB_TEMPERATURE_AUTO]) {
    pDevExt->m_RestorePending[RESTORE_PENDING_WB_TEMPERATURE_AUTO] = 0;
    DbgPrint("****Set WHITEBALANCETEMP AUTO Current =%d\n", pDevExt->WBTemperatureAuto.DefaultValue);
    return pDevExt->WBTemperatureAuto.DefaultValue;
  }
  return value;
}

}  // namespace

LONG CUsbCamera::ExposureTimeToStep(ULONG time) {
  LONG step = 0;
  for (ULONG b = EXPOSURE_ONE_SECOND; time < b && b != 0; b >>= 1) --step;
  return step;
}

namespace {

// One GET_CUR or SET_CUR of an index's camera control.
NTSTATUS ControlRequest(CUsbCamera* camera, PDEVICE_EXTENSION pDevExt, ULONG index, ULONG isSet, PVOID buffer) {
  const CONTROL_WIRE& wire = g_ControlWire[index];
  const UCHAR unitId = wire.Unit == UNIT_PU ? pDevExt->m_ProcessingUnitId : pDevExt->m_CameraTerminalId;
  return camera->UvcControlRequest(isSet ? UVC_SET_CUR : UVC_GET_CUR, ControlValueWord(index), ControlIndexWord(unitId),
                                   buffer, wire.Length, isSet ? FALSE : TRUE);
}

NTSTATUS AccessPlain(CUsbCamera* camera, PDEVICE_EXTENSION pDevExt, ULONG index, ULONG isSet, LONG value) {
  LONG buffer = isSet ? value : 0;
  NTSTATUS status = ControlRequest(camera, pDevExt, index, isSet, &buffer);
  if (NT_SUCCESS(status)) CacheValue(pDevExt, index, buffer);
  return status;
}

NTSTATUS AccessExposure(CUsbCamera* camera, PDEVICE_EXTENSION pDevExt, ULONG isSet, LONG step) {
  if (isSet && pDevExt->m_CurrentValue[CONTROL_INDEX_AE_MODE_COPY] == kAperturePriority) {
    pDevExt->m_CurrentValue[CONTROL_INDEX_EXPOSURE] = step;  // the camera chooses the time itself
    return STATUS_SUCCESS;
  }
  ULONG time = isSet ? ExposureStepToTime(step) : 0;
  NTSTATUS status = ControlRequest(camera, pDevExt, CONTROL_INDEX_EXPOSURE, isSet, &time);
  if (NT_SUCCESS(status)) pDevExt->m_CurrentValue[CONTROL_INDEX_EXPOSURE] = isSet ? step : camera->ExposureTimeToStep(time);
  return status;
}

// Pan and tilt are one camera control: a write of either sends the other's cached value too.
NTSTATUS AccessPanTilt(CUsbCamera* camera, PDEVICE_EXTENSION pDevExt, ULONG index, ULONG isSet, LONG degrees) {
  LONG record[2] = {0, 0};
  if (isSet) {
    LONG pan = index == CONTROL_INDEX_PAN ? degrees : pDevExt->m_CurrentValue[CONTROL_INDEX_PAN];
    LONG tilt = index == CONTROL_INDEX_TILT ? degrees : pDevExt->m_CurrentValue[CONTROL_INDEX_TILT];
    record[0] = DegreesToArcSeconds(pan);
    record[1] = DegreesToArcSeconds(tilt);
  }
  NTSTATUS status = ControlRequest(camera, pDevExt, index, isSet, record);
  if (NT_SUCCESS(status)) {
    pDevExt->m_CurrentValue[CONTROL_INDEX_PAN] = record[0] / ARC_SECONDS_PER_DEGREE;
    pDevExt->m_CurrentValue[CONTROL_INDEX_TILT] = record[1] / ARC_SECONDS_PER_DEGREE;
  }
  return status;
}

// Power-line frequency 0 hands the choice between 50 and 60 Hz to the anti-flicker controller.
NTSTATUS AccessPowerLine(CUsbCamera* camera, PDEVICE_EXTENSION pDevExt, ULONG isSet, LONG value) {
  if (!isSet) {
    if (pDevExt->m_CurrentValue[CONTROL_INDEX_POWER_LINE] == 0) return STATUS_SUCCESS;
    return AccessPlain(camera, pDevExt, CONTROL_INDEX_POWER_LINE, FALSE, 0);
  }
  CCaptureDevice* device = pDevExt->m_pCaptureDevice;
  if (device) device->m_AafParameters.bRunAutoAntiFlicker = 0;
  if (value != 0) return AccessPlain(camera, pDevExt, CONTROL_INDEX_POWER_LINE, TRUE, value);
  AAF_Restart(pDevExt, camera->m_pShell, kAntiFlickerRestartFrame);
  pDevExt->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 0;
  return STATUS_SUCCESS;
}

// The privacy state is the driver's own: kept in the Settings key and shown by the frame path.
NTSTATUS WritePrivacy(PDEVICE_EXTENSION pDevExt, LONG value) {
  CCaptureDevice* device = pDevExt->m_pCaptureDevice;
  if (!device) return STATUS_UNSUCCESSFUL;
  NTSTATUS status =
      RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, device->m_SettingsPath, u"Privacy", REG_DWORD, &value, sizeof(value));
  if (NT_SUCCESS(status)) CacheValue(pDevExt, CONTROL_INDEX_PRIVACY, value);
  return status;
}

}  // namespace

NTSTATUS CUsbCamera::AccessControl(ULONG index, ULONG isSet, LONG value) {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  if (index >= CONTROL_INDEX_COUNT) return STATUS_NOT_SUPPORTED;
  switch (g_ControlHandling[index]) {
    case HANDLING_UNSUPPORTED: return STATUS_NOT_SUPPORTED;
    case HANDLING_STORED:
      if (isSet) CacheValue(pDevExt, index, value);
      return STATUS_SUCCESS;  // readers take these values from the records directly
    case HANDLING_STORED_UNSUPPORTED:
      if (isSet) CacheValue(pDevExt, index, value);
      return STATUS_NOT_SUPPORTED;
    case HANDLING_PRIVACY: return isSet ? WritePrivacy(pDevExt, value) : STATUS_SUCCESS;
    case HANDLING_EXPOSURE: return AccessExposure(this, pDevExt, isSet, value);
    case HANDLING_PAN_TILT: return AccessPanTilt(this, pDevExt, index, isSet, value);
    case HANDLING_POWER_LINE: return AccessPowerLine(this, pDevExt, isSet, value);
    case HANDLING_AUTO_MANAGED:
      if (isSet && AutoModeOn(pDevExt, index)) {
        CacheValue(pDevExt, index, value);
        return STATUS_SUCCESS;
      }
      break;
    case HANDLING_RESTORE_PENDING:
      if (isSet) value = RestoredValue(pDevExt, index, value);
      break;
    default: break;
  }
  return AccessPlain(this, pDevExt, index, isSet, value);
}
