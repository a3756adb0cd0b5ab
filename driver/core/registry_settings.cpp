// CUsbCamera: the registry paths of a camera, its per-model option, its instance entries
// under the private key and the snapshot handshake value.
#include "capture_device.h"
#include "registry_lookup.h"

namespace {

constexpr ULONG kDriverKeyNameBytes = 512;
constexpr WCHAR kPrivateKeyPath[] = LUMACAP_PRIVATE_KEY_PATH;
constexpr WCHAR kSettingsFormat[] = u"\\Registry\\MACHINE\\System\\CurrentControlSet\\Control\\Class\\%ws\\Settings";
constexpr WCHAR kDefaultSettingsFormat[] =
    u"\\Registry\\MACHINE\\System\\CurrentControlSet\\Control\\Class\\%ws\\DefaultSettings";
constexpr WCHAR kCustomDefaultSettingsFormat[] =
    u"\\Registry\\MACHINE\\System\\CurrentControlSet\\Control\\Class\\%ws\\CustomDefaultSettings";

// Value names formatted here are short: "VID%X_PID%X" and "ii%04d" of 32-bit numbers.
constexpr size_t kValueNameChars = 32;

// One path per buffer; a path that does not fit fails instead of being cut short.
struct PATH_FORMAT {
  PCWSTR Format;
  PWSTR Buffer;
  size_t Bytes;
};

NTSTATUS FormatPaths(const PATH_FORMAT* paths, size_t count, PCWSTR driverKeyName) {
  for (size_t i = 0; i < count; ++i) {
    NTSTATUS status = RtlStringCbPrintfW(paths[i].Buffer, paths[i].Bytes, paths[i].Format, driverKeyName);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

void ClearPaths(const PATH_FORMAT* paths, size_t count) {
  for (size_t i = 0; i < count; ++i) RtlZeroMemory(paths[i].Buffer, paths[i].Bytes);
}

}  // namespace

NTSTATUS CUsbCamera::BuildRegistryPaths(PDEVICE_OBJECT physicalDeviceObject) {
  CCaptureDevice* captureDevice = m_pDevExt ? m_pDevExt->m_pCaptureDevice : NULL;
  const PATH_FORMAT paths[] = {
      {kSettingsFormat, m_SettingsPath, sizeof(m_SettingsPath)},
      {kCustomDefaultSettingsFormat, m_CustomDefaultSettingsPath, sizeof(m_CustomDefaultSettingsPath)},
      {kDefaultSettingsFormat, m_DefaultSettingsPath, sizeof(m_DefaultSettingsPath)},
      {kSettingsFormat, captureDevice ? captureDevice->m_SettingsPath : NULL,
       captureDevice ? sizeof(captureDevice->m_SettingsPath) : 0},
  };
  const size_t pathCount = captureDevice ? ARRAYSIZE(paths) : ARRAYSIZE(paths) - 1;
  ClearPaths(paths, pathCount);
  RtlZeroMemory(&m_SettingsKey, sizeof(m_SettingsKey));
  if (!physicalDeviceObject) return STATUS_INSUFFICIENT_RESOURCES;

  // One character more than the property may fill keeps the name terminated.
  WCHAR driverKeyName[kDriverKeyNameBytes / sizeof(WCHAR) + 1] = {};
  ULONG resultLength = 0;
  NTSTATUS status = IoGetDeviceProperty(physicalDeviceObject, DevicePropertyDriverKeyName, kDriverKeyNameBytes,
                                        driverKeyName, &resultLength);
  if (!NT_SUCCESS(status)) return STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(FormatPaths(paths, pathCount, driverKeyName))) {
    ClearPaths(paths, pathCount);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlInitUnicodeString(&m_SettingsKey, m_SettingsPath);
  return status;
}

void CUsbCamera::ReadModelOption() {
  m_ModelOption = 0;
  USB_DEVICE_DESCRIPTOR descriptor = {};
  if (!NT_SUCCESS(CopyDeviceDescriptor(&descriptor))) return;
  WCHAR name[kValueNameChars];
  if (!NT_SUCCESS(RtlStringCbPrintfW(name, sizeof(name), u"VID%X_PID%X", descriptor.idVendor, descriptor.idProduct))) {
    return;
  }
  // A missing or unreadable value leaves the option 0.
  QueryRegistryDword(m_DefaultSettingsPath, name, REGISTRY_LOOKUP_REQUIRED, &m_ModelOption);
}

void CUsbCamera::WriteInstanceIndex(ULONG index) {
  m_InstanceIndex = index;
  m_bInstanceIndexWritten = FALSE;
  WCHAR name[kValueNameChars];
  size_t pathBytes = 0;
  if (!NT_SUCCESS(RtlStringCbPrintfW(name, sizeof(name), u"ii%04d", static_cast<int>(index))) ||
      !NT_SUCCESS(RtlStringCbLengthW(m_SettingsPath, sizeof(m_SettingsPath), &pathBytes))) {
    return;
  }
  // The path is stored without its terminating zero.
  NTSTATUS status = RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kPrivateKeyPath, name, REG_SZ, m_SettingsPath,
                                         static_cast<ULONG>(pathBytes));
  if (!NT_SUCCESS(status)) return;
  status = RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kPrivateKeyPath, u"InstanceIndex", REG_DWORD, &index,
                                 sizeof(index));
  m_bInstanceIndexWritten = NT_SUCCESS(status) ? TRUE : FALSE;
}

void CUsbCamera::WriteSnapShotState() {
  // The companion application reads the value; a failed write changes nothing here.
  ULONG state = ReadULongAcquire(&m_SnapShotState);
  RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, m_SettingsPath, u"SnapShotState", REG_DWORD, &state, sizeof(state));
}

void CUsbCamera::SetSnapShotState(ULONG state) {
  WriteULongRelease(&m_SnapShotState, state);
  WriteSnapShotState();
}
