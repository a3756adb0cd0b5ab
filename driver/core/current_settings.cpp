// The camera's control values kept across starts and power cycles: loaded from and saved to
// the Settings key. Sending the loaded values to the camera comes with the control paths.
#include <cstddef>

#include "capture_device.h"
#include "registry_lookup.h"

namespace {

#define EXT(member) offsetof(DEVICE_EXTENSION, member)
#define CURRENT(i) (EXT(m_CurrentValue) + (i) * sizeof(LONG))

struct SettingRow {
  PCWSTR name;
  size_t value;  // offset of the value in the DEVICE_EXTENSION
};

// Load order; the save writes the same values.
const SettingRow kSettingRows[] = {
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
    {u"Privacy", CURRENT(17)},
    {u"AEModeControl", CURRENT(19)},
    {u"AEPriorityControl", CURRENT(20)},
    {u"Mirror", EXT(Mirror.CurrentValue)},
    {u"Flip", EXT(Flip.CurrentValue)},
    {u"BWMode", EXT(BWMode.CurrentValue)},
    {u"Rotation", EXT(Rotation.CurrentValue)},
    {u"AuxLedMode", EXT(m_AuxLedMode.CurrentValue)},  // only while the LED is driven through the extension unit
    {u"SnapshotControl", EXT(SnapshotControl.CurrentValue)},
    {u"DeNoiseMode", EXT(DeNoiseMode.CurrentValue)},
    {u"WBComponentGreen", EXT(m_WBC_Green.CurrentValue)},
};
constexpr size_t kPrivacy = CURRENT(17);
constexpr size_t kAuxLed = EXT(m_AuxLedMode.CurrentValue);
constexpr size_t kAeMode = CURRENT(19);
constexpr size_t kAePriority = CURRENT(CONTROL_INDEX_AE_PRIORITY);

#undef CURRENT
#undef EXT

LONG* At(PDEVICE_EXTENSION pDevExt, size_t offset) {
  return reinterpret_cast<LONG*>(reinterpret_cast<PUCHAR>(pDevExt) + offset);
}

// The exposure mode and priority are saved from their records, where the control paths keep them.
size_t SavedFrom(const SettingRow& row) {
  if (row.value == kAeMode) return offsetof(DEVICE_EXTENSION, AEModeControl.CurrentValue);
  if (row.value == kAePriority) return offsetof(DEVICE_EXTENSION, AEPriorityControl.CurrentValue);
  return row.value;
}

bool Skipped(PDEVICE_EXTENSION pDevExt, const SettingRow& row) { return row.value == kAuxLed && pDevExt->m_NoXuAuxLed; }

}  // namespace

NTSTATUS CCaptureDevice::CurrentSettings(ULONG, ULONG load) {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  if (!load) {
    for (const SettingRow& row : kSettingRows) {
      if (Skipped(pDevExt, row)) continue;
      RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, m_SettingsPath, row.name, REG_DWORD, At(pDevExt, SavedFrom(row)),
                            sizeof(LONG));
    }
    return STATUS_SUCCESS;
  }
  const ULONG entries = ARRAYSIZE(kSettingRows) + 2;
  auto* table = static_cast<PRTL_QUERY_REGISTRY_TABLE>(
      ExAllocatePoolWithTag(PagedPool, entries * sizeof(RTL_QUERY_REGISTRY_TABLE), LUMACAP_TAG_DEVICE));
  if (!table) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(table, entries * sizeof(RTL_QUERY_REGISTRY_TABLE));
  LONG privacy = pDevExt->m_CurrentValue[CONTROL_INDEX_PRIVACY];
  PRTL_QUERY_REGISTRY_TABLE entry = table;
  for (const SettingRow& row : kSettingRows) {
    if (Skipped(pDevExt, row)) continue;
    entry->Flags = REGISTRY_LOOKUP_REQUIRED;
    entry->Name = const_cast<PWSTR>(row.name);
    entry->EntryContext = row.value == kPrivacy ? &privacy : At(pDevExt, row.value);
    ++entry;
  }
  entry->Flags = REGISTRY_LOOKUP_REQUIRED;
  entry->Name = const_cast<PWSTR>(u"ReinstallDriver");
  entry->EntryContext = &m_ReinstallDriver;
  NTSTATUS status = QueryRegistryTable(m_SettingsPath, table);
  ExFreePoolWithTag(table, LUMACAP_TAG_DEVICE);
  // A privacy value saved before a power loss does not come back on resume.
  if (!m_bResumed) pDevExt->m_CurrentValue[CONTROL_INDEX_PRIVACY] = privacy;
  pDevExt->AEModeControl.CurrentValue = pDevExt->m_CurrentValue[19];
  pDevExt->AEPriorityControl.CurrentValue = pDevExt->m_CurrentValue[CONTROL_INDEX_AE_PRIORITY];
  return status;
}
