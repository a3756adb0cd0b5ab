// The module object of the plug-in.
#pragma once

#include "QelMFT0_i.h"
#include "atlbase.h"
#include "resource.h"

// The ATL DLL module behind the exports in QelMFT0.cpp.
class CQelMFT0Module : public ATL::CAtlDllModuleT<CQelMFT0Module> {
 public:
  // Sets the type library id when the module object is constructed.
  CQelMFT0Module() { InitLibId(); }
  DECLARE_LIBID(LIBID_QELMFT0Lib)
  DECLARE_REGISTRY_APPID_RESOURCEID(IDR_QELMFT0MODULE, "{C7DBADE6-F011-40C3-A969-9FBE8F446FFE}")
  HRESULT AddCommonRGSReplacements(ATL::IRegistrarBase* pRegistrar) override;
};

// The single instance, defined in dllmain.cpp.
extern CQelMFT0Module _AtlModule;
