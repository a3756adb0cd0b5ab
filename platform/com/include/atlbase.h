// The ATL subset the plug-in is built on: critical sections, thread models, the
// module with its lock count and object map, the registrar interface and the
// registry-script and type-library registration helpers. It is compiled into the
// module that uses it, so each module has its own ATL state.
#pragma once

#include <new>

#include "objbase.h"
#include "oleauto.h"
#include "windows.h"

namespace ATL {

inline HRESULT AtlHresultFromLastError() {
  DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

class CComCriticalSection {
 public:
  CComCriticalSection() { m_sec.LockState = nullptr; }
  HRESULT Lock() {
    EnterCriticalSection(&m_sec);
    return S_OK;
  }
  HRESULT Unlock() {
    LeaveCriticalSection(&m_sec);
    return S_OK;
  }
  HRESULT Init() { return InitializeCriticalSectionEx(&m_sec, 0, 0) ? S_OK : AtlHresultFromLastError(); }
  HRESULT Term() {
    DeleteCriticalSection(&m_sec);
    return S_OK;
  }
  CRITICAL_SECTION m_sec;
};

// Deletes the section at destruction when Init succeeded.
class CComAutoDeleteCriticalSection : public CComCriticalSection {
 public:
  ~CComAutoDeleteCriticalSection() { Term(); }
  HRESULT Init() {
    HRESULT hr = CComCriticalSection::Init();
    m_bInitialized = SUCCEEDED(hr);
    return hr;
  }
  HRESULT Term() {
    if (!m_bInitialized) return S_OK;
    m_bInitialized = false;
    return CComCriticalSection::Term();
  }

 private:
  bool m_bInitialized = false;
};

class CComMultiThreadModel {
 public:
  static ULONG WINAPI Increment(LONG* p) { return static_cast<ULONG>(InterlockedIncrement(p)); }
  static ULONG WINAPI Decrement(LONG* p) { return static_cast<ULONG>(InterlockedDecrement(p)); }
  typedef CComCriticalSection CriticalSection;
  typedef CComAutoDeleteCriticalSection AutoDeleteCriticalSection;
};
typedef CComMultiThreadModel CComGlobalsThreadModel;

// The registrar as a module's AddCommonRGSReplacements sees it.
interface IRegistrarBase : public IUnknown {
  STDMETHOD(AddReplacement)(LPCOLESTR key, LPCOLESTR item) PURE;
  STDMETHOD(ClearReplacements)() PURE;

 protected:
  ~IRegistrarBase() = default;
};

struct _ATL_REGMAP_ENTRY {
  LPCOLESTR szKey;
  LPCOLESTR szData;
};

typedef HRESULT(WINAPI _ATL_CREATORFUNC)(void* pv, REFIID riid, LPVOID* ppv);
typedef LPCWSTR(WINAPI _ATL_DESCRIPTIONFUNC)();
struct _ATL_CATMAP_ENTRY {
  int iType;
  const GUID* pcatid;
};
typedef const _ATL_CATMAP_ENTRY*(_ATL_CATMAPFUNC)();

struct _ATL_OBJMAP_ENTRY {
  const CLSID* pclsid;
  HRESULT(WINAPI* pfnUpdateRegistry)(BOOL bRegister);
  _ATL_CREATORFUNC* pfnGetClassObject;
  _ATL_CREATORFUNC* pfnCreateInstance;
  IUnknown* pCF;
  DWORD dwRegister;
  _ATL_DESCRIPTIONFUNC* pfnGetObjectDescription;
  _ATL_CATMAPFUNC* pfnGetCategoryMap;
  void(WINAPI* pfnObjectMain)(bool bStarting);
};

// The module's object map, in the order the entries were declared.
bool AtlAddObjectMapEntry(_ATL_OBJMAP_ENTRY* entry);
_ATL_OBJMAP_ENTRY* const* AtlObjectMapBegin();
_ATL_OBJMAP_ENTRY* const* AtlObjectMapEnd();

// The module's own handle, as its entry point received it.
HINSTANCE AtlThisModule();

class CAtlModule {
 public:
  static GUID m_libid;
  static bool m_bInitFailed;

  CAtlModule();
  virtual ~CAtlModule();
  virtual LONG Lock() { return static_cast<LONG>(CComGlobalsThreadModel::Increment(&m_nLockCnt)); }
  virtual LONG Unlock() { return static_cast<LONG>(CComGlobalsThreadModel::Decrement(&m_nLockCnt)); }
  virtual LONG GetLockCount() { return InterlockedCompareExchange(&m_nLockCnt, 0, 0); }
  virtual HRESULT GetGITPtr(IUnknown** ppGIT) {
    if (ppGIT) *ppGIT = nullptr;
    return E_NOTIMPL;
  }
  virtual HRESULT AddCommonRGSReplacements(IRegistrarBase* pRegistrar) = 0;

  // Runs the module's REGISTRY resource nResID with the common replacements, "Module"
  // and "Module_Raw", and the given extra entries (ended by a NULL key).
  HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister, _ATL_REGMAP_ENTRY* pMapEntries = nullptr);

  // Guards the creation of class objects.
  CComCriticalSection m_csStaticDataInitAndTypeInfo;

 protected:
  LONG m_nLockCnt = 0;
};

extern CAtlModule* _pAtlModule;

HRESULT AtlRegisterTypeLib(HINSTANCE hInstTypeLib, LPCOLESTR lpszIndex);
HRESULT AtlUnRegisterTypeLib(HINSTANCE hInstTypeLib, LPCOLESTR lpszIndex);
HRESULT AtlComModuleGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
HRESULT AtlComModuleRegisterServer(BOOL bRegTypeLib);
HRESULT AtlComModuleUnregisterServer(BOOL bUnRegTypeLib);
// Releases the cached class objects; run when the module object is destroyed.
void AtlComModuleTerm();

template <class T>
class CAtlModuleT : public CAtlModule {
 public:
  HRESULT AddCommonRGSReplacements(IRegistrarBase*) override { return S_OK; }
  static HRESULT WINAPI UpdateRegistryAppId(BOOL) { return S_OK; }
  HRESULT RegisterAppId() { return T::UpdateRegistryAppId(TRUE); }
  HRESULT UnregisterAppId() { return T::UpdateRegistryAppId(FALSE); }
  HRESULT RegisterServer(BOOL bRegTypeLib = FALSE) { return AtlComModuleRegisterServer(bRegTypeLib); }
  HRESULT UnregisterServer(BOOL bUnRegTypeLib) { return AtlComModuleUnregisterServer(bUnRegTypeLib); }
};

template <class T>
class CAtlDllModuleT : public CAtlModuleT<T> {
 public:
  ~CAtlDllModuleT() override { AtlComModuleTerm(); }
  HRESULT DllCanUnloadNow() { return this->GetLockCount() == 0 ? S_OK : S_FALSE; }
  HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return AtlComModuleGetClassObject(rclsid, riid, ppv);
  }
  HRESULT DllRegisterServer(BOOL bRegTypeLib = TRUE) {
    T* pT = static_cast<T*>(this);
    HRESULT hr = pT->RegisterAppId();
    if (SUCCEEDED(hr)) hr = pT->RegisterServer(bRegTypeLib);
    return hr;
  }
  HRESULT DllUnregisterServer(BOOL bUnRegTypeLib = TRUE) {
    T* pT = static_cast<T*>(this);
    HRESULT hr = pT->UnregisterServer(bUnRegTypeLib);
    if (SUCCEEDED(hr)) hr = pT->UnregisterAppId();
    return hr;
  }
};

}  // namespace ATL

#define DECLARE_LIBID(libid) \
  static void InitLibId() { ATL::CAtlModule::m_libid = libid; }

// The module's application-identifier script, run with the replacement "APPID".
#define DECLARE_REGISTRY_APPID_RESOURCEID(resid, appid)                                     \
  static LPCOLESTR GetAppId() { return u##appid; }                                          \
  static HRESULT WINAPI UpdateRegistryAppId(BOOL bRegister) {                               \
    ATL::_ATL_REGMAP_ENTRY aMapEntries[] = {{u"APPID", GetAppId()}, {nullptr, nullptr}};    \
    return ATL::_pAtlModule->UpdateRegistryFromResource(resid, bRegister, aMapEntries);     \
  }
