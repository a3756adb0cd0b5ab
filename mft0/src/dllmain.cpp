// The module object and the module's entry point.
#include "dllmain.h"

#include "image_convert.h"
#include "trace.h"

CQelMFT0Module _AtlModule;

HRESULT CQelMFT0Module::AddCommonRGSReplacements(ATL::IRegistrarBase* pRegistrar) {
  return pRegistrar->AddReplacement(u"APPID", GetAppId());
}

// Process attach fills the converter table, then reports whether the module's static
// initialisation succeeded.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID) {
  qel::TraceAttachHook();
  if (dwReason != DLL_PROCESS_ATTACH) return TRUE;
  qel::InitConvertTable();
  return ATL::CAtlModule::m_bInitFailed ? FALSE : TRUE;
}
