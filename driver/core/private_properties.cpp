// The driver's private sets: one byte of a chip register, and the private controls (mirror,
// flip, black-and-white, rotation, the white-balance components and automatic modes, the
// auto-exposure mode and priority, the auxiliary LED, the denoise mode, the still-size code,
// the defaults save and restore requests, and read-only facts).
#include "property_handlers.h"

#include "extension_unit.h"
#include "property_sets.h"

namespace {

// Control indexes of CUsbCamera::AccessControl.
constexpr ULONG kIndexMirror = 21;
constexpr ULONG kIndexFlip = 22;
constexpr ULONG kIndexBwMode = 23;
constexpr ULONG kIndexAeMode = 24;
constexpr ULONG kIndexAePriority = 25;
constexpr ULONG kIndexWbComponent = 26;
constexpr ULONG kIndexWbTemperatureAuto = 27;
constexpr ULONG kIndexWbComponentAuto = 28;
constexpr ULONG kIndexRotation = 29;
constexpr ULONG kIndexSnapshot = 30;
constexpr ULONG kIndexDenoise = 31;
// Processing-unit bits of the white-balance components and their automatic mode.
constexpr ULONG kUnitWbComponentBit = 1UL << 7;
constexpr ULONG kUnitWbComponentAutoBit = 1UL << 13;
// Reported as the denoise maximum with minimum 0 and step 1, so the control offers the four modes
// 0 to 3.
constexpr LONG kDenoiseModes = 3;

// Casts without a size check; every caller is reached only after GetCustomProperty or
// SetCustomProperty has confirmed with RecordFits that the buffer holds a whole
// KSPROPERTY_CUSTOM_PROP_S.
PKSPROPERTY_CUSTOM_PROP_S CustomRecord(const PROPERTY_REQUEST& request) {
  return static_cast<PKSPROPERTY_CUSTOM_PROP_S>(request.Data);
}

// Writes only Value; the minimum, maximum, default and step fields keep whatever the caller left
// in the buffer.
NTSTATUS ReportValue(const PROPERTY_REQUEST& request, LONG value) {
  CustomRecord(request)->Value = value;
  return STATUS_SUCCESS;
}

// Copies the current and default values and always succeeds, so GetCustomValue can return its
// result directly.
NTSTATUS ReportControl(const PROPERTY_REQUEST& request, const CONTROL_VALUE& control) {
  CustomRecord(request)->Value = control.CurrentValue;
  CustomRecord(request)->DefaultValue = control.DefaultValue;
  return STATUS_SUCCESS;
}

// Reads the control from the camera first; the answer carries the read's status.
NTSTATUS ReadAndReport(const PROPERTY_REQUEST& request, ULONG index, const CONTROL_VALUE& control) {
  // The record is filled even when the read fails, so the caller gets the stored values together
  // with the failing status.
  NTSTATUS status = request.Camera->AccessControl(index, 0, 0);
  ReportControl(request, control);
  return status;
}

// Fills all five value fields. It is used for the white-balance components, whose limits come from
// the device's own control record.
void ReportBounded(const PROPERTY_REQUEST& request, const CONTROL_VALUE6& control) {
  PKSPROPERTY_CUSTOM_PROP_S record = CustomRecord(request);
  record->Value = control.CurrentValue;
  record->MinValue = control.MinValue;
  record->MaxValue = control.MaxValue;
  record->DefaultValue = control.DefaultValue;
  record->StepValue = control.StepValue;
}

// The components go through the processing unit (not the extension unit) and it lacks them.
BOOLEAN ComponentsMissing(PDEVICE_EXTENSION pDevExt) {
  // Unsupported only when both paths are absent. For example, with m_NoXuWbComponent set and
  // m_ProcessingUnitControls 0x80, bit 7 is present, the result is FALSE and the get goes ahead.
  return pDevExt->m_NoXuWbComponent && !(pDevExt->m_ProcessingUnitControls & kUnitWbComponentBit);
}

BOOLEAN ComponentAutoMissing(PDEVICE_EXTENSION pDevExt) {
  // Follows the same rule with bit 13 (0x2000) for the automatic mode.
  return pDevExt->m_NoXuWbComponentAuto && !(pDevExt->m_ProcessingUnitControls & kUnitWbComponentAutoBit);
}

// Serves both the component and the green component, and both are gated by the same
// ComponentsMissing test.
NTSTATUS GetWbComponent(const PROPERTY_REQUEST& request, const CONTROL_VALUE6& control) {
  if (ComponentsMissing(request.DevExt)) {
    DbgPrint("KSPROPERTY_CUSTOM_PROP_WBComponentControl NOT support\n");
    return STATUS_NOT_SUPPORTED;
  }
  ReportBounded(request, control);
  return STATUS_SUCCESS;
}

NTSTATUS GetAuxLed(const PROPERTY_REQUEST& request) {
  PDEVICE_EXTENSION pDevExt = request.DevExt;
  // Without the extension unit's LED control the get fails, while SetAuxLed answers success and
  // changes nothing.
  if (pDevExt->m_NoXuAuxLed) return STATUS_NOT_SUPPORTED;
  PKSPROPERTY_CUSTOM_PROP_S record = CustomRecord(request);
  ReportControl(request, pDevExt->m_AuxLedMode);
  // The limits come from the capability bytes in descending positions: byte 5 is the minimum, byte
  // 4 the maximum and byte 3 the step.
  record->MinValue = pDevExt->m_CapabilityBytes[5];
  record->MaxValue = pDevExt->m_CapabilityBytes[4];
  record->StepValue = pDevExt->m_CapabilityBytes[3];
  DbgPrint("Get KSPROPERTY_CUSTOM_PROP_AUXLED_MODE(%d)\n", record->Value);
  return STATUS_SUCCESS;
}

NTSTATUS GetDenoise(const PROPERTY_REQUEST& request) {
  // A zero DeNoiseMode_UIEnable hides the control from reads.
  if (request.DevExt->DeNoiseMode_UIEnable == 0) return STATUS_NOT_SUPPORTED;
  PKSPROPERTY_CUSTOM_PROP_S record = CustomRecord(request);
  ReportControl(request, request.DevExt->DeNoiseMode);
  record->MinValue = 0;
  record->MaxValue = kDenoiseModes;
  record->StepValue = 1;
  return STATUS_SUCCESS;
}

// Pin 0's format, or the transport-stream pin's while only that one runs.
LONG StreamFormatCode(const PROPERTY_REQUEST& request) {
  PDEVICE_EXTENSION pDevExt = request.DevExt;
  CUsbCamera* camera = request.Camera;
  // A transport-stream index of 0 or at least PIN_COUNT falls back to pin 0, so m_StreamFormatCode
  // is only indexed inside its bounds.
  LONG ts = pDevExt->m_TsPinIndex;
  // For example, with the transport stream in run and video in pause, the code of
  // m_StreamFormatCode[ts] is returned. With both running, pin 0's code is returned.
  if (ReadAcquire(&pDevExt->m_TsStreamState) == KSSTATE_RUN && ReadAcquire(&pDevExt->m_VideoStreamState) != KSSTATE_RUN &&
      ts > 0 && ts < PIN_COUNT) {
    return static_cast<LONG>(camera->m_StreamFormatCode[ts]);
  }
  return static_cast<LONG>(camera->m_StreamFormatCode[0]);
}

LONG ResolutionSide(CUsbCamera* camera, const ULONG* sides) {
  LONG index = camera->m_ResolutionIndex;
  // An index outside 0 to RESOLUTION_COUNT-1, such as -1, reports 0 for both the width and the
  // height.
  return index >= 0 && index < RESOLUTION_COUNT ? static_cast<LONG>(sides[index]) : 0;
}

NTSTATUS GetNrPresets(const PROPERTY_REQUEST& request) {
  // Id 30 has its own 48-byte record, so this check replaces the 304-byte check in
  // GetCustomProperty.
  NTSTATUS status = RecordFits(request, sizeof(KSPROPERTY_CUSTOM_PROP30_S));
  if (!NT_SUCCESS(status)) return status;
  auto* record = static_cast<PKSPROPERTY_CUSTOM_PROP30_S>(request.Data);
  const CUSTOM_PROPERTY_30& presets = request.Device->m_CustomProperty30;
  record->Values[0] = presets.Flag;
  // Values[0] carries the flag and Values[1..4] carry the four presets, each converted to LONG.
  for (ULONG i = 0; i < 4; ++i) record->Values[i + 1] = static_cast<LONG>(presets.Values[i]);
  return STATUS_SUCCESS;
}

NTSTATUS SetNrPresets(const PROPERTY_REQUEST& request) {
  NTSTATUS status = RecordFits(request, sizeof(KSPROPERTY_CUSTOM_PROP30_S));
  if (!NT_SUCCESS(status)) return status;
  auto* record = static_cast<PKSPROPERTY_CUSTOM_PROP30_S>(request.Data);
  CUSTOM_PROPERTY_30& presets = request.Device->m_CustomProperty30;
  // The flag is truncated to a byte, so 0x101 stores 1. The values are stored in the device object
  // without range checks.
  presets.Flag = static_cast<UCHAR>(record->Values[0]);
  for (ULONG i = 0; i < 4; ++i) presets.Values[i] = static_cast<ULONG>(record->Values[i + 1]);
  return STATUS_SUCCESS;
}

NTSTATUS GetCustomValue(const PROPERTY_REQUEST& request) {
  PDEVICE_EXTENSION pDevExt = request.DevExt;
  CUsbCamera* camera = request.Camera;
  // Ids in the item table that have no case here, such as 8 and 9, end in STATUS_NOT_IMPLEMENTED.
  // The set-only ids 3, 4 and 5 end there too.
  switch (request.Property->Id) {
    case CUSTOM_PROP_MIRROR: return ReportValue(request, pDevExt->Mirror.CurrentValue);
    case CUSTOM_PROP_FLIP: return ReportValue(request, pDevExt->Flip.CurrentValue);
    case CUSTOM_PROP_STILL_SIZE: return ReportValue(request, static_cast<LONG>(camera->m_StillSizeCode));
    case CUSTOM_PROP_BW_MODE: return ReportValue(request, pDevExt->BWMode.CurrentValue);
    case CUSTOM_PROP_STREAM_FORMAT: return ReportValue(request, StreamFormatCode(request));
    case CUSTOM_PROP_FRAME_WIDTH: return ReportValue(request, ResolutionSide(camera, g_ResolutionWidth));
    case CUSTOM_PROP_FRAME_HEIGHT: return ReportValue(request, ResolutionSide(camera, g_ResolutionHeight));
    case CUSTOM_PROP_PROPERTY_PAGE: return ReportValue(request, static_cast<LONG>(pDevExt->PropertyPageControl));
    case CUSTOM_PROP_WB_TEMPERATURE_AUTO: return ReadAndReport(request, kIndexWbTemperatureAuto, pDevExt->WBTemperatureAuto);
    case CUSTOM_PROP_WB_COMPONENT: return GetWbComponent(request, pDevExt->m_WBC);
    case CUSTOM_PROP_WB_COMPONENT_AUTO:
      // Fails only when neither path exists; otherwise it reports the stored state without reading
      // the camera.
      return ComponentAutoMissing(pDevExt) ? STATUS_NOT_SUPPORTED : ReportControl(request, pDevExt->WBComponentAuto);
    case CUSTOM_PROP_AE_MODE: return ReadAndReport(request, kIndexAeMode, pDevExt->AEModeControl);
    case CUSTOM_PROP_STILL_METHOD: return ReportValue(request, pDevExt->m_StillCaptureMethod);
    case CUSTOM_PROP_AE_PRIORITY: return ReadAndReport(request, kIndexAePriority, pDevExt->AEPriorityControl);
    case CUSTOM_PROP_ROTATION: return ReportControl(request, pDevExt->Rotation);
    case CUSTOM_PROP_AUXLED_MODE: return GetAuxLed(request);
    case CUSTOM_PROP_SNAPSHOT: return ReportControl(request, pDevExt->SnapshotControl);
    // Reports the inverse of capability bit 2: a set bit gives 0 and a clear bit gives 1.
    case CUSTOM_PROP_CAPABILITY: return ReportValue(request, pDevExt->m_CapabilityBit2 ? 0 : 1);
    case CUSTOM_PROP_DENOISE_MODE: return GetDenoise(request);
    case CUSTOM_PROP_WB_COMPONENT_GREEN: return GetWbComponent(request, pDevExt->m_WBC_Green);
    default: return STATUS_NOT_IMPLEMENTED;
  }
}

// Restores the defaults; the next write of each automatic mode sends its default.
NTSTATUS RestoreDefaults(const PROPERTY_REQUEST& request, ULONG customKey) {
  // SetCustomValue passes 0 for the restore id and 1 for the custom restore id.
  NTSTATUS status = request.Device->LoadDefaultSettings(customKey, 1);
  // Every pending flag is set even when the load fails; the caller sees only the load's status.
  for (ULONG& pending : request.DevExt->m_RestorePending) pending = 1;
  return status;
}

// Both halves of the value inside both bounds: bits 8 and up, and the low byte.
BOOLEAN ComponentInRange(ULONG value, const CONTROL_VALUE6& control) {
  // Compares each part separately, not whole numbers. With min 0x0102 and max 0x0305, 0x0204
  // passes, but 0x0206 is rejected because its low byte 0x06 exceeds 0x05, even though 0x0206 is
  // below 0x0305.
  ULONG min = static_cast<ULONG>(control.MinValue);
  ULONG max = static_cast<ULONG>(control.MaxValue);
  return (value >> 8) >= (min >> 8) && (value >> 8) <= (max >> 8) && (value & 0xFF) >= (min & 0xFF) &&
         (value & 0xFF) <= (max & 0xFF);
}

NTSTATUS SetWbComponent(const PROPERTY_REQUEST& request, LONG value) {
  PDEVICE_EXTENSION pDevExt = request.DevExt;
  // Without the extension unit, the value goes unchecked to camera control 26 and m_WBC is left
  // unchanged.
  if (pDevExt->m_NoXuWbComponent) return request.Camera->AccessControl(kIndexWbComponent, 1, value);
  if (!ComponentInRange(static_cast<ULONG>(value), pDevExt->m_WBC)) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = Set_Cur_WBC_Value(request.Device, value);
  DbgPrint("Set WBComponentControl Current =0x%x\n", value);
  // The stored current value is updated whatever Set_Cur_WBC_Value returned, so a later get
  // reports it even after a failed write.
  pDevExt->m_WBC.CurrentValue = value;
  return status;
}

NTSTATUS SetWbComponentGreen(const PROPERTY_REQUEST& request, LONG value) {
  CONTROL_VALUE6& green = request.DevExt->m_WBC_Green;
  // Without the extension unit, the green set is accepted and ignored.
  if (request.DevExt->m_NoXuWbComponent) return STATUS_SUCCESS;
  ULONG low = static_cast<ULONG>(value) & 0xFF;
  // Only the low byte is range-checked. An out-of-range value is dropped and the set still returns
  // success.
  if (low >= (static_cast<ULONG>(green.MinValue) & 0xFF) && low <= (static_cast<ULONG>(green.MaxValue) & 0xFF)) {
    Set_Cur_WBC_Green_Value(request.Device, value);
    DbgPrint("Set WBComponentControl_Green Current =0x%x\n", value);
    green.CurrentValue = value;
  }
  return STATUS_SUCCESS;
}

NTSTATUS SetWbComponentAuto(const PROPERTY_REQUEST& request, LONG value) {
  PDEVICE_EXTENSION pDevExt = request.DevExt;
  NTSTATUS status = STATUS_SUCCESS;
  // Only 0 and 1 are accepted, and this check runs before either path is chosen.
  if (value != 0 && value != 1) return STATUS_INVALID_PARAMETER;
  if (!pDevExt->m_NoXuWbComponentAuto) {
    // The extension-unit path takes precedence; its result is not kept, so status stays
    // STATUS_SUCCESS.
    Set_Cur_WBC_Auto_Value(request.Device, value);
  } else if (pDevExt->m_ProcessingUnitControls & kUnitWbComponentAutoBit) {
    status = request.Camera->AccessControl(kIndexWbComponentAuto, 1, value);
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  // Reached only after one of the paths was taken. The stored value changes even if the
  // processing-unit write failed.
  pDevExt->WBComponentAuto.CurrentValue = value;
  return status;
}

NTSTATUS SetAuxLed(const PROPERTY_REQUEST& request, LONG value) {
  if (request.DevExt->m_NoXuAuxLed) return STATUS_SUCCESS;
  Set_Cur_AUXLED_Value(request.Device, value);
  request.DevExt->m_AuxLedMode.CurrentValue = value;
  return STATUS_SUCCESS;
}

// The AccessControl status is discarded, so mirror, flip and black-and-white sets always report
// success.
NTSTATUS StoreAndSucceed(const PROPERTY_REQUEST& request, ULONG index, LONG value) {
  request.Camera->AccessControl(index, 1, value);
  return STATUS_SUCCESS;
}

NTSTATUS SetCustomValue(const PROPERTY_REQUEST& request, LONG value) {
  CUsbCamera* camera = request.Camera;
  switch (request.Property->Id) {
    case CUSTOM_PROP_MIRROR: return StoreAndSucceed(request, kIndexMirror, value);
    case CUSTOM_PROP_FLIP: return StoreAndSucceed(request, kIndexFlip, value);
    case CUSTOM_PROP_BW_MODE: return StoreAndSucceed(request, kIndexBwMode, value);
    case CUSTOM_PROP_STILL_SIZE:
      // Kept only on the camera object, where the still-size get reads it back.
      camera->m_StillSizeCode = static_cast<ULONG>(value);
      return STATUS_SUCCESS;
    case CUSTOM_PROP_RESTORE_DEFAULTS: return RestoreDefaults(request, 0);
    case CUSTOM_PROP_RESTORE_CUSTOM_DEFAULTS: return RestoreDefaults(request, 1);
    case CUSTOM_PROP_SAVE_CUSTOM_DEFAULTS:
      DbgPrint("SetDeviceProperty::CurrentSettings!!\n");
      return request.Device->CurrentSettings(0, 0);
    case CUSTOM_PROP_WB_TEMPERATURE_AUTO: return camera->AccessControl(kIndexWbTemperatureAuto, 1, value);
    case CUSTOM_PROP_WB_COMPONENT: return SetWbComponent(request, value);
    case CUSTOM_PROP_WB_COMPONENT_AUTO: return SetWbComponentAuto(request, value);
    case CUSTOM_PROP_AE_MODE: return camera->AccessControl(kIndexAeMode, 1, value);
    case CUSTOM_PROP_AE_PRIORITY: return camera->AccessControl(kIndexAePriority, 1, value);
    case CUSTOM_PROP_ROTATION: return camera->AccessControl(kIndexRotation, 1, value);
    case CUSTOM_PROP_AUXLED_MODE: return SetAuxLed(request, value);
    case CUSTOM_PROP_SNAPSHOT: return camera->AccessControl(kIndexSnapshot, 1, value);
    case CUSTOM_PROP_DENOISE_MODE: return camera->AccessControl(kIndexDenoise, 1, value);
    case CUSTOM_PROP_WB_COMPONENT_GREEN: return SetWbComponentGreen(request, value);
    default: return STATUS_NOT_IMPLEMENTED;
  }
}

}  // namespace

NTSTATUS GetAsicRegister(const PROPERTY_REQUEST& request) {
  // Id 0 is the only get and id 1 the only set, matching kAsicRegisterItems.
  if (request.Property->Id != 0) return STATUS_NOT_IMPLEMENTED;
  NTSTATUS status = RecordFits(request, sizeof(KSPROPERTY_ASICREGISTER_S));
  if (!NT_SUCCESS(status)) return status;
  auto* record = static_cast<PKSPROPERTY_ASICREGISTER_S>(request.Data);
  UCHAR value = 0;
  // Only the low 16 bits of Address are used, so 0x12345 reaches register 0x2345. The first
  // argument is 0 here and 1 in SetAsicRegister; the length is one byte.
  status = request.Camera->AsicRegisterAccess(0, 1, static_cast<USHORT>(record->Address & 0xFFFF), &value);
  // value starts at 0, and the record is written whatever status the access returned.
  record->Value = value;
  // Information is set to the 40-byte record size regardless of status.
  request.Irp->IoStatus.Information = sizeof(*record);
  return status;
}

NTSTATUS SetAsicRegister(const PROPERTY_REQUEST& request) {
  if (request.Property->Id != 1) return STATUS_NOT_IMPLEMENTED;
  NTSTATUS status = RecordFits(request, sizeof(KSPROPERTY_ASICREGISTER_S));
  if (!NT_SUCCESS(status)) return status;
  auto* record = static_cast<PKSPROPERTY_ASICREGISTER_S>(request.Data);
  UCHAR value = record->Value;
  return request.Camera->AsicRegisterAccess(1, 1, static_cast<USHORT>(record->Address & 0xFFFF), &value);
}

NTSTATUS GetCustomProperty(const PROPERTY_REQUEST& request) {
  // Checked before the generic size test, because id 30's record is only 48 bytes, not 304.
  if (request.Property->Id == CUSTOM_PROP_NR_PRESETS) return GetNrPresets(request);
  NTSTATUS status = RecordFits(request, sizeof(KSPROPERTY_CUSTOM_PROP_S));
  return NT_SUCCESS(status) ? GetCustomValue(request) : status;
}

NTSTATUS SetCustomProperty(const PROPERTY_REQUEST& request) {
  if (request.Property->Id == CUSTOM_PROP_NR_PRESETS) return SetNrPresets(request);
  NTSTATUS status = RecordFits(request, sizeof(KSPROPERTY_CUSTOM_PROP_S));
  // The value to set is read from the caller's record only after the size check has passed.
  return NT_SUCCESS(status) ? SetCustomValue(request, CustomRecord(request)->Value) : status;
}
