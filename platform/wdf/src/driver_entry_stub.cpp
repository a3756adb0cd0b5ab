// The Windows 10 build's image entry: binds the framework, runs DriverEntry, and chains the
// framework's unbind behind the unload routine the driver installed.
#include <wdfldr.h>

// This is the driver's own entry, called only after the framework bind has succeeded.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

constexpr ULONG kFrameworkMinor = 15;
WCHAR g_component[] = u"KmdfLibrary";
WDF_BIND_INFO g_bind_info = {sizeof(WDF_BIND_INFO), g_component, {1, kFrameworkMinor, 0}, 0, nullptr, nullptr};
WDF_COMPONENT_GLOBALS g_globals = nullptr;
WDF_CLASS_BIND_INFO g_class_bind_info = {sizeof(WDF_CLASS_BIND_INFO)};
PDRIVER_UNLOAD g_driver_unload = nullptr;
WCHAR g_registry_path_buffer[260];
// MaximumLength is in bytes, 520 for the 260-character buffer.
UNICODE_STRING g_registry_path = {0, sizeof(g_registry_path_buffer), g_registry_path_buffer};

void CopyRegistryPath(PUNICODE_STRING path) {
  USHORT length = path ? path->Length : 0;
  // Room is kept for a terminating NUL, so at most 518 bytes (259 characters) are copied. A
  // 600-byte path keeps 518 bytes, and the NUL goes at index 259.
  if (length > g_registry_path.MaximumLength - sizeof(WCHAR)) length = g_registry_path.MaximumLength - sizeof(WCHAR);
  if (length) RtlCopyMemory(g_registry_path_buffer, path->Buffer, length);
  g_registry_path_buffer[length / sizeof(WCHAR)] = 0;
  g_registry_path.Length = length;
}

// Class unbind runs before the framework unbind, the reverse of the bind order in FxDriverEntry.
void Unbind() {
  WdfVersionUnbindClass(&g_bind_info, g_globals, &g_class_bind_info);
  WdfVersionUnbind(&g_registry_path, &g_bind_info, g_globals);
}

void FxStubUnload(PDRIVER_OBJECT DriverObject) {
  // The driver's own unload runs first, while the framework is still bound. With no driver unload,
  // only the unbind runs.
  if (g_driver_unload) g_driver_unload(DriverObject);
  Unbind();
}

}  // namespace

extern "C" NTSTATUS FxDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  CopyRegistryPath(RegistryPath);
  NTSTATUS status = WdfVersionBind(DriverObject, &g_registry_path, &g_bind_info, &g_globals);
  // A failed bind returns before DriverEntry runs, leaving nothing to undo.
  if (!NT_SUCCESS(status)) return status;
  WdfVersionBindClass(&g_bind_info, g_globals, &g_class_bind_info);
  status = DriverEntry(DriverObject, RegistryPath);
  if (!NT_SUCCESS(status)) {
    // No unload routine will run after a failed DriverEntry, so the unbind has to happen here.
    Unbind();
    return status;
  }
  // The unload the driver installed is saved, then replaced by FxStubUnload, so the unbind always
  // follows it.
  g_driver_unload = DriverObject->DriverUnload;
  DriverObject->DriverUnload = FxStubUnload;
  return status;
}
