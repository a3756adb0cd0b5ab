// The plain WDM image entry: seeds the stack-protection cookie, then runs DriverEntry.
#include <wdm.h>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {
ULONG_PTR g_SecurityCookie = 0;  // the value the stack checks compare with
}  // namespace

extern "C" NTSTATUS GsDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  if (g_SecurityCookie == 0) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    g_SecurityCookie = static_cast<ULONG_PTR>(now.QuadPart) ^ reinterpret_cast<ULONG_PTR>(DriverObject);
    if (g_SecurityCookie == 0) g_SecurityCookie = 0x2B992DDFA232ULL;
  }
  return DriverEntry(DriverObject, RegistryPath);
}
