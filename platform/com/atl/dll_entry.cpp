// The module's entry point, as the loader calls it: it records the module's handle
// for ATL and hands the call to the module's DllMain.
#include "atlbase.h"
#include "image_resources.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);

namespace {
HINSTANCE g_thisModule = nullptr;
}

namespace ATL {
HINSTANCE AtlThisModule() { return g_thisModule; }
}  // namespace ATL

extern "C" DECLSPEC_EXPORT BOOL WINAPI _DllMainCRTStartup(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved) {
  if (dwReason == DLL_PROCESS_ATTACH) g_thisModule = hInstance;
  return DllMain(hInstance, dwReason, lpReserved);
}
