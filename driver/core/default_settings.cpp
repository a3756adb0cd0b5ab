// The defaults reported for every camera control and the device switches, from the
// DefaultSettings key; and their restore to the camera's own defaults.
#include <cstddef>

#include "capture_device.h"
#include "registry_lookup.h"

namespace {

// Marks a row with no fallback; no member offset in the extension can equal the largest size_t.
constexpr size_t kNone = static_cast<size_t>(-1);
constexpr ULONG kPropertyPageBits = 0x2F;

// EXT is a member's byte offset in DEVICE_EXTENSION; CONTROL_DEFAULT(3) is the offset of
// m_ControlDefaults plus 3 * 4 bytes, that of m_ControlDefaults[3], and CAMERA_DEFAULT works the
// same over m_CameraDefault.
#define EXT(member) offsetof(DEVICE_EXTENSION, member)
#define CONTROL_DEFAULT(i) (EXT(m_ControlDefaults) + (i) * sizeof(LONG))
#define CAMERA_DEFAULT(i) (EXT(m_CameraDefault) + (i) * sizeof(LONG))

// One value of the DefaultSettings key: where it lands, and what the destination holds first.
struct DefaultRow {
  PCWSTR name;
  size_t destination;  // offset in the DEVICE_EXTENSION
  size_t fallback;     // offset of the fallback value, or kNone
};

// Rows enter the query table in this order; a row with a fallback has the camera default copied
// into its destination first, so a name missing from the key leaves that value in place.
const DefaultRow kDefaultRows[] = {
    {u"Brightness", CONTROL_DEFAULT(0), CAMERA_DEFAULT(0)},
    {u"Contrast", CONTROL_DEFAULT(1), CAMERA_DEFAULT(1)},
    {u"Hue", CONTROL_DEFAULT(2), CAMERA_DEFAULT(2)},
    {u"Saturation", CONTROL_DEFAULT(3), CAMERA_DEFAULT(3)},
    {u"Sharpness", CONTROL_DEFAULT(4), CAMERA_DEFAULT(4)},
    {u"Gamma", CONTROL_DEFAULT(5), CAMERA_DEFAULT(5)},
    {u"WhiteBalance", CONTROL_DEFAULT(6), CAMERA_DEFAULT(6)},
    {u"WBComponent", EXT(m_WBC.DefaultValue), EXT(m_WBC.DeviceDefault)},
    {u"WBComponentAuto", EXT(WBComponentAuto.DefaultValue), EXT(WBComponentAuto.DeviceDefault)},
    {u"BackLight", CONTROL_DEFAULT(7), CAMERA_DEFAULT(7)},
    {u"PowerLineFrequency", CONTROL_DEFAULT(8), CAMERA_DEFAULT(8)},
    {u"Gain", CONTROL_DEFAULT(9), CAMERA_DEFAULT(9)},
    {u"Exposure", CONTROL_DEFAULT(10), CAMERA_DEFAULT(10)},
    {u"Focus", CONTROL_DEFAULT(11), CAMERA_DEFAULT(11)},
    {u"FocusAuto", CONTROL_DEFAULT(12), CAMERA_DEFAULT(12)},
    {u"Iris", CONTROL_DEFAULT(13), CAMERA_DEFAULT(13)},
    {u"Zoom", CONTROL_DEFAULT(14), CAMERA_DEFAULT(14)},
    {u"Pan", CONTROL_DEFAULT(15), CAMERA_DEFAULT(15)},
    {u"Tilt", CONTROL_DEFAULT(18), CAMERA_DEFAULT(18)},
    {u"Roll", CONTROL_DEFAULT(16), CAMERA_DEFAULT(16)},
    {u"AEModeControl", EXT(AEModeControl.DefaultValue), EXT(AEModeControl.DeviceDefault)},
    {u"Privacy", CONTROL_DEFAULT(17), CAMERA_DEFAULT(17)},
    {u"AEPriorityControl", CAMERA_DEFAULT(20), kNone},
    {u"Mirror", EXT(Mirror.DefaultValue), kNone},
    {u"Flip", EXT(Flip.DefaultValue), kNone},
    {u"BWMode", EXT(BWMode.DefaultValue), kNone},
    {u"Rotation", EXT(Rotation.DefaultValue), kNone},
    {u"AuxLedMode", EXT(m_AuxLedMode.DefaultValue), kNone},  // only without the LED feature flag
    {u"SnapshotControl", EXT(SnapshotControl.DefaultValue), kNone},
    {u"DeNoiseMode", EXT(DeNoiseMode.DefaultValue), kNone},
    {u"WBComponentGreen", EXT(m_WBC_Green.DefaultValue), kNone},
    {u"SuspendEnable", EXT(SuspendEnable), kNone},
    {u"AutoStartEnable", EXT(AutoStartEnable), kNone},
    {u"PropertyPageControl", EXT(PropertyPageControl), kNone},  // its fallback adds bits
    {u"DeNoiseMode_UIEnable", EXT(DeNoiseMode_UIEnable), kNone},
    {u"TSMuxEnable", EXT(TSMuxEnable), kNone},
};
constexpr ULONG kCameraRows = 2;  // CIFViewAngle and HSclOffset land in the camera object

#undef CAMERA_DEFAULT
#undef CONTROL_DEFAULT
#undef EXT

// Turns a row's offset back into a pointer into this extension; the ULONG switches are written
// through the same 32-bit pointer.
LONG* At(PDEVICE_EXTENSION pDevExt, size_t offset) {
  return reinterpret_cast<LONG*>(reinterpret_cast<PUCHAR>(pDevExt) + offset);
}

void AddEntry(PRTL_QUERY_REGISTRY_TABLE& entry, PCWSTR name, PVOID destination) {
  AddQueryEntry(entry, REGISTRY_LOOKUP_OPTIONAL, name, destination);
}

// Resets in memory only: reported defaults go back to the camera's own, and the current values of
// the driver-side records go back to their defaults.
void RestoreDefaults(PDEVICE_EXTENSION pDevExt) {
  // Index 12, the FocusAuto slot, keeps the default it holds.
  for (ULONG i = 0; i <= 18; ++i) {
    if (i != 12) pDevExt->m_ControlDefaults[i] = pDevExt->m_CameraDefault[i];
  }
  pDevExt->m_WBC.DefaultValue = pDevExt->m_WBC.DeviceDefault;
  pDevExt->WBComponentAuto.DefaultValue = pDevExt->WBComponentAuto.DeviceDefault;
  CONTROL_VALUE* records[] = {&pDevExt->AEModeControl, &pDevExt->AEPriorityControl, &pDevExt->Mirror,
                              &pDevExt->Flip, &pDevExt->BWMode, &pDevExt->Rotation};
  for (CONTROL_VALUE* record : records) record->CurrentValue = record->DefaultValue;
  // Skipped under m_NoXuAuxLed, as the load skips this row.
  if (!pDevExt->m_NoXuAuxLed) pDevExt->m_AuxLedMode.CurrentValue = pDevExt->m_AuxLedMode.DefaultValue;
  pDevExt->DeNoiseMode.CurrentValue = pDevExt->DeNoiseMode.DefaultValue;
  pDevExt->m_WBC_Green.CurrentValue = pDevExt->m_WBC_Green.DefaultValue;
}

}  // namespace

// A nonzero restore does only the in-memory reset and needs no camera object; otherwise the
// DefaultSettings values are queried and the query's status is returned. The first argument is
// unused.
NTSTATUS CCaptureDevice::LoadDefaultSettings(ULONG, ULONG restore) {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  if (restore) {
    RestoreDefaults(pDevExt);
    return STATUS_SUCCESS;
  }
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  if (!camera) return STATUS_UNSUCCESSFUL;
  // Counts every row, the two camera entries and one more for the table's end; skipping the aux
  // LED row leaves a further entry unused.
  const ULONG entries = ARRAYSIZE(kDefaultRows) + kCameraRows + 1;
  PRTL_QUERY_REGISTRY_TABLE table = AllocateQueryTable(entries);
  if (!table) return STATUS_INSUFFICIENT_RESOURCES;

  // Set before the query as the starting values of these two rows, which have no fallback offset.
  pDevExt->PropertyPageControl |= kPropertyPageBits;
  pDevExt->DeNoiseMode_UIEnable = 0;
  ULONG cifViewAngle = camera->m_bCifViewAngle;  // read through a 32-bit value, the flag keeps its low byte
  PRTL_QUERY_REGISTRY_TABLE entry = table;
  for (const DefaultRow& row : kDefaultRows) {
    // The aux LED row is found by its destination offset.
    if (row.destination == offsetof(DEVICE_EXTENSION, m_AuxLedMode.DefaultValue) && pDevExt->m_NoXuAuxLed) continue;
    if (row.fallback != kNone) *At(pDevExt, row.destination) = *At(pDevExt, row.fallback);
    AddEntry(entry, row.name, At(pDevExt, row.destination));
  }
  AddEntry(entry, u"CIFViewAngle", &cifViewAngle);
  AddEntry(entry, u"HSclOffset", &camera->m_HSclOffset);

  NTSTATUS status = QueryRegistryTable(camera->m_DefaultSettingsPath, table);
  // Only the low byte returns to the flag: a stored 0x101 comes back as 1.
  camera->m_bCifViewAngle = static_cast<UCHAR>(cifViewAngle & 0xFF);
  // The AEPriorityControl row had no fallback and wrote into m_CameraDefault[20] directly, so this
  // holds the key's value or the earlier one; it seeds all three copies even when the query
  // failed.
  LONG aePriority = pDevExt->m_CameraDefault[CONTROL_INDEX_AE_PRIORITY];
  pDevExt->AEPriorityControl.DefaultValue = aePriority;
  pDevExt->AEPriorityControl.DeviceDefault = aePriority;
  pDevExt->m_ControlDefaults[CONTROL_INDEX_AE_PRIORITY] = aePriority;
  ExFreePoolWithTag(table, LUMACAP_TAG_DEVICE);
  return status;
}
