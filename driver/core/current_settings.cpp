// CCaptureDevice::CurrentSettings: the camera's control values kept across device starts and
// power cycles. A load reads every value from the Settings key into the caches and sends the
// standard ones to the camera (SET_CUR) and the maker's ones through the extension unit; a
// save writes the cached values to the Settings key or to the CustomDefaultSettings key.
#include <cstddef>

#include "capture_device.h"
#include "control_units.h"
#include "control_wire.h"
#include "extension_unit.h"
#include "property_sets.h"
#include "registry_lookup.h"

namespace {

#define EXT(member) offsetof(DEVICE_EXTENSION, member)
#define CURRENT(i) (EXT(m_CurrentValue) + (i) * sizeof(LONG))

struct SettingRow {
  PCWSTR name;
  size_t value;  // offset of the value in the DEVICE_EXTENSION
};

constexpr size_t kPrivacy = CURRENT(CONTROL_INDEX_PRIVACY);
constexpr size_t kAuxLed = EXT(m_AuxLedMode.CurrentValue);

// Load order.
const SettingRow kLoadRows[] = {
    {u"Brightness", CURRENT(0)},
    {u"Contrast", CURRENT(1)},
    {u"Hue", CURRENT(2)},
    {u"Saturation", CURRENT(3)},
    {u"Sharpness", CURRENT(4)},
    {u"Gamma", CURRENT(5)},
    {u"WhiteBalance", CURRENT(6)},
    {u"WBTemperatureAuto", EXT(WBTemperatureAuto.CurrentValue)},
    {u"WBComponent", EXT(m_WBC.CurrentValue)},
    {u"WBComponentAuto", EXT(WBComponentAuto.CurrentValue)},
    {u"BackLight", CURRENT(7)},
    {u"PowerLineFrequency", CURRENT(8)},
    {u"Gain", CURRENT(9)},
    {u"Exposure", CURRENT(10)},
    {u"FocusAuto", CURRENT(12)},
    {u"Focus", CURRENT(11)},
    {u"Iris", CURRENT(13)},
    {u"Zoom", CURRENT(14)},
    {u"Pan", CURRENT(15)},
    {u"Tilt", CURRENT(18)},
    {u"Roll", CURRENT(16)},
    {u"Privacy", kPrivacy},
    {u"AEModeControl", CURRENT(19)},
    {u"AEPriorityControl", CURRENT(CONTROL_INDEX_AE_PRIORITY)},
    {u"Mirror", EXT(Mirror.CurrentValue)},
    {u"Flip", EXT(Flip.CurrentValue)},
    {u"BWMode", EXT(BWMode.CurrentValue)},
    {u"Rotation", EXT(Rotation.CurrentValue)},
    {u"AuxLedMode", kAuxLed},  // only while the LED is driven through the extension unit
    {u"SnapshotControl", EXT(SnapshotControl.CurrentValue)},
    {u"DeNoiseMode", EXT(DeNoiseMode.CurrentValue)},
    {u"WBComponentGreen", EXT(m_WBC_Green.CurrentValue)},
};

// Save order; a failed write ends the save unless the row says it may fail.
struct SaveRow {
  PCWSTR name;
  size_t value;
  bool mayFail;
};

const SaveRow kSaveRows[] = {
    {u"Brightness", CURRENT(0), false},
    {u"Contrast", CURRENT(1), false},
    {u"Hue", CURRENT(2), false},
    {u"Saturation", CURRENT(3), false},
    {u"Sharpness", CURRENT(4), false},
    {u"Gamma", CURRENT(5), false},
    {u"WhiteBalance", CURRENT(6), false},
    {u"WBComponent", EXT(m_WBC.CurrentValue), false},
    {u"BackLight", CURRENT(7), false},
    {u"PowerLineFrequency", CURRENT(8), false},
    {u"Gain", CURRENT(9), false},
    {u"Exposure", CURRENT(10), false},
    {u"Focus", CURRENT(11), false},
    {u"FocusAuto", CURRENT(12), false},
    {u"Iris", CURRENT(13), false},
    {u"Zoom", CURRENT(14), false},
    {u"Pan", CURRENT(15), false},
    {u"Tilt", CURRENT(18), false},
    {u"Roll", CURRENT(16), false},
    {u"Privacy", kPrivacy, false},
    {u"WBTemperatureAuto", EXT(WBTemperatureAuto.CurrentValue), false},
    {u"WBComponentAuto", EXT(WBComponentAuto.CurrentValue), false},
    {u"Mirror", EXT(Mirror.CurrentValue), false},
    {u"Flip", EXT(Flip.CurrentValue), false},
    {u"BWMode", EXT(BWMode.CurrentValue), false},
    {u"AEModeControl", EXT(AEModeControl.CurrentValue), false},
    {u"AEPriorityControl", EXT(AEPriorityControl.CurrentValue), true},
    {u"Rotation", EXT(Rotation.CurrentValue), false},
    {u"SnapshotControl", EXT(SnapshotControl.CurrentValue), true},
    {u"AuxLedMode", kAuxLed, false},
    {u"DeNoiseMode", EXT(DeNoiseMode.CurrentValue), false},
    {u"WBComponentGreen", EXT(m_WBC_Green.CurrentValue), true},
};

#undef CURRENT
#undef EXT

LONG* At(PDEVICE_EXTENSION pDevExt, size_t offset) {
  return reinterpret_cast<LONG*>(reinterpret_cast<PUCHAR>(pDevExt) + offset);
}

// The processing-unit and camera-terminal values sent at load, by control index, in the order
// they go; each is sent when its unit declares it and the value lies in its range.
const UCHAR g_ProcessingApply[] = {0, 1, 2, 3, 4, 5, 6};
const UCHAR g_ProcessingApplyLast[] = {7, 9, CONTROL_INDEX_POWER_LINE};
const UCHAR g_CameraApplyFocus[] = {12, 11, 13, 14};

constexpr LONG kAeModeLowest = 1;
constexpr LONG kAeModeHighest = 8;

// Everything a load's sends need.
struct Applier {
  CCaptureDevice* device;
  PDEVICE_EXTENSION pDevExt;
  CUsbCamera* camera;
};

bool InRange(PDEVICE_EXTENSION pDevExt, ULONG index, LONG value) {
  const CONTROL_RANGE_RECORD* record = ControlRangeRecord(pDevExt, index);
  if (!record) return false;
  return value >= record->Stepping.Bounds.SignedMinimum && value <= record->Stepping.Bounds.SignedMaximum;
}

bool IsBoolean(LONG value) { return value == 0 || value == 1; }

// SET_CUR of a value's low bytes; the status is dropped (the request path retries by itself).
void Send(const Applier& a, UCHAR unitId, ULONG index, LONG value) {
  ULONG buffer[2] = {static_cast<ULONG>(value), 0};
  a.camera->UvcControlRequest(UVC_SET_CUR, ControlValueWord(index), ControlIndexWord(unitId), buffer,
                              g_ControlWire[index].Length, FALSE);
}

// Focus auto has no range of its own: it is 0 or 1.
bool Passes(const Applier& a, ULONG index, LONG value) {
  return index == CONTROL_INDEX_FOCUS_AUTO ? IsBoolean(value) : InRange(a.pDevExt, index, value);
}

void ApplyIndex(const Applier& a, UCHAR unitId, ULONG controls, ULONG index) {
  LONG value = a.pDevExt->m_CurrentValue[index];
  if (!ControlDeclared(controls, index) || !Passes(a, index, value)) return;
  if (index == CONTROL_INDEX_FOCUS_AUTO) DbgPrint("Set FOCUSAUTO Current =%d\n", value);
  Send(a, unitId, index, value);
}

// Both halves of a white-balance component value lie within those of its bounds.
bool WbComponentInRange(const CONTROL_VALUE6& wbc, LONG value) {
  const ULONG v = static_cast<ULONG>(value);
  const ULONG low = static_cast<ULONG>(wbc.MinValue);
  const ULONG high = static_cast<ULONG>(wbc.MaxValue);
  return (v >> 8) >= (low >> 8) && (v >> 8) <= (high >> 8) && (v & 0xFF) >= (low & 0xFF) && (v & 0xFF) <= (high & 0xFF);
}

// The automatic white-balance component mode, 0 or 1, through the extension unit or the
// processing unit.
void ApplyWbComponentAuto(const Applier& a, ULONG controls, LONG automatic) {
  PDEVICE_EXTENSION pDevExt = a.pDevExt;
  if (!pDevExt->m_NoXuWbComponentAuto) {
    Set_Cur_WBC_Auto_Value(a.device, automatic);
    DbgPrint("Set WHITEBALANCEComponentAuto Current =%d\n", automatic);
  } else if (ControlDeclared(controls, CONTROL_INDEX_WB_COMPONENT_AUTO)) {
    Send(a, pDevExt->m_ProcessingUnitId, CONTROL_INDEX_WB_COMPONENT_AUTO, automatic);
  }
}

// A camera refuses a manual value while the value's automatic mode runs (as it does after
// power-up): an automatic mode saved off goes out before its value, so that the saved manual
// value takes; a mode saved on keeps its place after the value.
void ApplyWbComponents(const Applier& a, ULONG controls) {
  PDEVICE_EXTENSION pDevExt = a.pDevExt;
  const LONG automatic = pDevExt->WBComponentAuto.CurrentValue;
  const BOOLEAN manualFirst = automatic == 0;
  if (manualFirst) ApplyWbComponentAuto(a, controls, automatic);
  const LONG value = pDevExt->m_WBC.CurrentValue;
  if (WbComponentInRange(pDevExt->m_WBC, value)) {
    if (!pDevExt->m_NoXuWbComponent) {
      Set_Cur_WBC_Value(a.device, value);
      DbgPrint("Set WHITEBALANCEComponent Current =%d\n", value);
    } else if (ControlDeclared(controls, CONTROL_INDEX_WB_COMPONENT)) {
      Send(a, pDevExt->m_ProcessingUnitId, CONTROL_INDEX_WB_COMPONENT, value);
    }
  }
  if (!manualFirst && IsBoolean(automatic)) ApplyWbComponentAuto(a, controls, automatic);
}

void ApplyProcessingUnit(const Applier& a) {
  PDEVICE_EXTENSION pDevExt = a.pDevExt;
  const UCHAR unitId = pDevExt->m_ProcessingUnitId;
  const ULONG controls = pDevExt->m_ProcessingUnitControls;
  const LONG wbAuto = pDevExt->WBTemperatureAuto.CurrentValue;
  const BOOLEAN sendWbAuto = ControlDeclared(controls, CONTROL_INDEX_WB_TEMPERATURE_AUTO) && IsBoolean(wbAuto);
  const BOOLEAN manualFirst = sendWbAuto && wbAuto == 0;  // see ApplyWbComponents
  for (UCHAR index : g_ProcessingApply) {
    if (index == CONTROL_INDEX_WB_TEMPERATURE && manualFirst) Send(a, unitId, CONTROL_INDEX_WB_TEMPERATURE_AUTO, wbAuto);
    ApplyIndex(a, unitId, controls, index);
  }
  if (sendWbAuto && !manualFirst) Send(a, unitId, CONTROL_INDEX_WB_TEMPERATURE_AUTO, wbAuto);
  ApplyWbComponents(a, controls);
  for (UCHAR index : g_ProcessingApplyLast) ApplyIndex(a, unitId, controls, index);
}

void ApplyPanTilt(const Applier& a, UCHAR unitId, ULONG controls) {
  PDEVICE_EXTENSION pDevExt = a.pDevExt;
  const LONG pan = pDevExt->m_CurrentValue[CONTROL_INDEX_PAN];
  const LONG tilt = pDevExt->m_CurrentValue[CONTROL_INDEX_TILT];
  if (!ControlDeclared(controls, CONTROL_INDEX_PAN) || !InRange(pDevExt, CONTROL_INDEX_PAN, pan) || !InRange(pDevExt, CONTROL_INDEX_TILT, tilt)) {
    return;
  }
  LONG record[2] = {DegreesToArcSeconds(pan), DegreesToArcSeconds(tilt)};
  a.camera->UvcControlRequest(UVC_SET_CUR, ControlValueWord(CONTROL_INDEX_PAN), ControlIndexWord(unitId), record, sizeof(record),
                              FALSE);
}

void ApplyCameraTerminal(const Applier& a) {
  PDEVICE_EXTENSION pDevExt = a.pDevExt;
  const UCHAR unitId = pDevExt->m_CameraTerminalId;
  const ULONG controls = pDevExt->m_CameraTerminalControls;
  const LONG mode = pDevExt->m_CurrentValue[CONTROL_INDEX_AE_MODE_COPY];
  pDevExt->AEModeControl.CurrentValue = mode;
  if (ControlDeclared(controls, CONTROL_INDEX_AE_MODE) && mode >= kAeModeLowest && mode <= kAeModeHighest) {
    Send(a, unitId, CONTROL_INDEX_AE_MODE, mode);
  }
  const LONG exposure = pDevExt->m_CurrentValue[CONTROL_INDEX_EXPOSURE];
  if (ControlDeclared(controls, CONTROL_INDEX_EXPOSURE) && InRange(pDevExt, CONTROL_INDEX_EXPOSURE, exposure)) {
    Send(a, unitId, CONTROL_INDEX_EXPOSURE, static_cast<LONG>(ExposureStepToTime(exposure)));
  }
  for (UCHAR index : g_CameraApplyFocus) ApplyIndex(a, unitId, controls, index);
  ApplyPanTilt(a, unitId, controls);
  ApplyIndex(a, unitId, controls, CONTROL_INDEX_ROLL);
  // After a return to D0 the camera gets the driver's privacy state back.
  if (a.device->m_bResumed) ApplyIndex(a, unitId, controls, CONTROL_INDEX_PRIVACY);
}

// ReinstallDriver set from outside puts the auto-exposure priority back to its default.
void ApplyReinstall(CCaptureDevice* device, PDEVICE_EXTENSION pDevExt, PCWSTR path) {
  if (!device->m_ReinstallDriver) return;
  LONG priority = pDevExt->m_CameraDefault[CONTROL_INDEX_AE_PRIORITY];
  pDevExt->m_CurrentValue[CONTROL_INDEX_AE_PRIORITY] = priority;
  device->m_ReinstallDriver = 0;
  ULONG zero = 0;
  RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path, u"ReinstallDriver", REG_DWORD, &zero, sizeof(zero));
  RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path, u"AEPriorityControl", REG_DWORD, &priority, sizeof(priority));
}

void ApplyExtensionUnit(const Applier& a) {
  PDEVICE_EXTENSION pDevExt = a.pDevExt;
  const ULONG controls = pDevExt->m_CameraTerminalControls;
  const LONG priority = pDevExt->m_CurrentValue[CONTROL_INDEX_AE_PRIORITY];
  pDevExt->AEPriorityControl.CurrentValue = priority;
  if (ControlDeclared(controls, CONTROL_INDEX_AE_PRIORITY) && IsBoolean(priority)) {
    Send(a, pDevExt->m_CameraTerminalId, CONTROL_INDEX_AE_PRIORITY, priority);
    DbgPrint("Set CT_AE_PRIORITY_CONTROL Current =%d\n", priority);
  }
  if (!pDevExt->m_NoXuAuxLed) Set_Cur_AUXLED_Value(a.device, pDevExt->m_AuxLedMode.CurrentValue);
  const CONTROL_VALUE6& green = pDevExt->m_WBC_Green;
  const ULONG greenLow = static_cast<ULONG>(green.CurrentValue) & 0xFF;
  if (!pDevExt->m_NoXuWbComponent && greenLow >= (static_cast<ULONG>(green.MinValue) & 0xFF) &&
      greenLow <= (static_cast<ULONG>(green.MaxValue) & 0xFF)) {
    Set_Cur_WBC_Green_Value(a.device, green.CurrentValue);
    DbgPrint("Set WHITEBALANCEComponentGreen Current =%d\n", green.CurrentValue);
  }
}

void AddRequired(PRTL_QUERY_REGISTRY_TABLE& entry, PCWSTR name, PVOID destination) {
  AddQueryEntry(entry, REGISTRY_LOOKUP_REQUIRED, name, destination);
}

NTSTATUS Save(PDEVICE_EXTENSION pDevExt, PCWSTR path) {
  for (const SaveRow& row : kSaveRows) {
    NTSTATUS status =
        RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path, row.name, REG_DWORD, At(pDevExt, row.value), sizeof(LONG));
    if (!NT_SUCCESS(status) && !row.mayFail) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CCaptureDevice::CurrentSettings(ULONG settingsKey, ULONG load) {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  if (!settingsKey && !camera) return STATUS_UNSUCCESSFUL;
  PCWSTR path = settingsKey ? m_SettingsPath : camera->m_CustomDefaultSettingsPath;
  if (!load) return Save(pDevExt, path);
  if (!camera) return STATUS_UNSUCCESSFUL;

  PRTL_QUERY_REGISTRY_TABLE table = AllocateQueryTable(ARRAYSIZE(kLoadRows) + 2);
  if (!table) return STATUS_INSUFFICIENT_RESOURCES;
  // A privacy value saved before a power loss does not replace the state the device resumed with.
  LONG privacy = pDevExt->m_CurrentValue[CONTROL_INDEX_PRIVACY];
  PRTL_QUERY_REGISTRY_TABLE entry = table;
  for (const SettingRow& row : kLoadRows) {
    if (row.value == kAuxLed && pDevExt->m_NoXuAuxLed) continue;
    AddRequired(entry, row.name, row.value == kPrivacy ? &privacy : At(pDevExt, row.value));
  }
  AddRequired(entry, u"ReinstallDriver", &m_ReinstallDriver);
  QueryRegistryTable(path, table);
  if (!m_bResumed) WriteRelease(&pDevExt->m_CurrentValue[CONTROL_INDEX_PRIVACY], privacy);

  Applier applier = {this, pDevExt, camera};
  ApplyProcessingUnit(applier);
  ApplyCameraTerminal(applier);
  ApplyReinstall(this, pDevExt, path);
  ApplyExtensionUnit(applier);
  ExFreePoolWithTag(table, LUMACAP_TAG_DEVICE);
  return STATUS_SUCCESS;
}
