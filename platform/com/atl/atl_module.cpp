// The module object, its object map and the registration helpers.
#include <string>
#include <vector>

#include "atlcom.h"
#include "registrar.h"

namespace ATL {

GUID CAtlModule::m_libid = GUID_NULL;
bool CAtlModule::m_bInitFailed = false;
CAtlModule* _pAtlModule = nullptr;

namespace {

// The object map lives in constant-initialised storage: it is filled during static
// initialisation and read until the module object's destruction, whatever the order
// of the module's static objects.
constexpr size_t kMaxObjects = 16;
// The object map has 16 slots; AtlAddObjectMapEntry returns false once all are taken.
_ATL_OBJMAP_ENTRY* g_objectMap[kMaxObjects];
size_t g_objectCount = 0;

std::u16string ModulePath() {
  WCHAR path[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(AtlThisModule(), path, MAX_PATH * 4);
  // A length equal to the buffer size means the path was cut off, so that case gives an empty
  // string, the same as a failure.
  if (length == 0 || length >= MAX_PATH * 4) return {};
  return std::u16string(path, length);
}

// Each ' is doubled so the path can sit inside a quoted value of a registry script, whose parser
// turns '' back into '. For example, a'b becomes a''b.
std::u16string DoubleQuotes(const std::u16string& text) {
  std::u16string out;
  for (char16_t c : text) {
    out.push_back(c);
    if (c == u'\'') out.push_back(c);
  }
  return out;
}

}  // namespace

bool AtlAddObjectMapEntry(_ATL_OBJMAP_ENTRY* entry) {
  if (g_objectCount == kMaxObjects) return false;
  g_objectMap[g_objectCount++] = entry;
  return true;
}
_ATL_OBJMAP_ENTRY* const* AtlObjectMapBegin() { return g_objectMap; }
_ATL_OBJMAP_ENTRY* const* AtlObjectMapEnd() { return g_objectMap + g_objectCount; }

CAtlModule::CAtlModule() {
  _pAtlModule = this;
  // A failed Init is recorded so that the destructor skips Term.
  if (FAILED(m_csStaticDataInitAndTypeInfo.Init())) m_bInitFailed = true;
}

CAtlModule::~CAtlModule() {
  if (!m_bInitFailed) m_csStaticDataInitAndTypeInfo.Term();
  if (_pAtlModule == this) _pAtlModule = nullptr;
}

HRESULT CAtlModule::UpdateRegistryFromResource(UINT nResID, BOOL bRegister, _ATL_REGMAP_ENTRY* pMapEntries) {
  CRegObject ro;
  HRESULT hr = AddCommonRGSReplacements(&ro);
  if (FAILED(hr)) return hr;
  // Caller entries are added before Module. Since the first entry of a given name stays, a
  // caller's Module entry would win.
  for (; pMapEntries && pMapEntries->szKey; ++pMapEntries) ro.AddReplacement(pMapEntries->szKey, pMapEntries->szData);
  std::u16string path = ModulePath();
  if (path.empty()) return AtlHresultFromLastError();
  ro.AddReplacement(u"Module", DoubleQuotes(path).c_str());
  ro.AddReplacement(u"Module_Raw", path.c_str());
  return bRegister ? ro.ResourceRegister(AtlThisModule(), nResID, u"REGISTRY")
                   : ro.ResourceUnregister(AtlThisModule(), nResID, u"REGISTRY");
}

HRESULT AtlRegisterTypeLib(HINSTANCE, LPCOLESTR) {
  std::u16string path = ModulePath();
  if (path.empty()) return AtlHresultFromLastError();
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib);
  if (FAILED(hr)) return hr;
  // The help directory is the path up to and including the last '/'. With no '/', npos + 1 is 0,
  // and the directory is empty.
  std::u16string helpDir = path.substr(0, path.find_last_of(u'/') + 1);
  hr = RegisterTypeLib(lib, path.c_str(), helpDir.c_str());
  lib->Release();
  return hr;
}

HRESULT AtlUnRegisterTypeLib(HINSTANCE, LPCOLESTR) {
  std::u16string path = ModulePath();
  if (path.empty()) return AtlHresultFromLastError();
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib);
  if (FAILED(hr)) return hr;
  TLIBATTR* attr = nullptr;
  hr = lib->GetLibAttr(&attr);
  if (SUCCEEDED(hr)) {
    // The type library is unregistered by the identity read from the module's own copy: its GUID,
    // version, locale and system kind.
    hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
    lib->ReleaseTLibAttr(attr);
  }
  lib->Release();
  return hr;
}

HRESULT AtlComModuleGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  for (auto* const* it = AtlObjectMapBegin(); it != AtlObjectMapEnd(); ++it) {
    _ATL_OBJMAP_ENTRY* entry = *it;
    if (*entry->pclsid != rclsid) continue;
    // The class object is created once, under the module's lock, and kept for the
    // module's life.
    CComCriticalSection& lock = _pAtlModule->m_csStaticDataInitAndTypeInfo;
    lock.Lock();
    HRESULT hr = S_OK;
    if (!entry->pCF) {
      // The class object is created lazily on first request and cached in pCF. pfnCreateInstance
      // is handed to it as the creator of instances.
      hr = entry->pfnGetClassObject(reinterpret_cast<void*>(entry->pfnCreateInstance), IID_IUnknown,
                                    reinterpret_cast<void**>(&entry->pCF));
    }
    // Every request queries the cached class object for riid, so the caller gets its own
    // reference.
    if (SUCCEEDED(hr)) hr = entry->pCF->QueryInterface(riid, ppv);
    lock.Unlock();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT AtlComModuleRegisterServer(BOOL bRegTypeLib) {
  for (auto* const* it = AtlObjectMapBegin(); it != AtlObjectMapEnd(); ++it) {
    // Registration stops at the first failing entry. The type library is registered only after
    // every entry succeeded.
    HRESULT hr = (*it)->pfnUpdateRegistry(TRUE);
    if (FAILED(hr)) return hr;
  }
  return bRegTypeLib ? AtlRegisterTypeLib(AtlThisModule(), nullptr) : S_OK;
}

HRESULT AtlComModuleUnregisterServer(BOOL bUnRegTypeLib) {
  for (auto* const* it = AtlObjectMapBegin(); it != AtlObjectMapEnd(); ++it) {
    HRESULT hr = (*it)->pfnUpdateRegistry(FALSE);
    if (FAILED(hr)) return hr;
  }
  return bUnRegTypeLib ? AtlUnRegisterTypeLib(AtlThisModule(), nullptr) : S_OK;
}

void AtlComModuleTerm() {
  // The cached class objects are released so the module can unload.
  for (auto* const* it = AtlObjectMapBegin(); it != AtlObjectMapEnd(); ++it) SafeRelease((*it)->pCF);
}

}  // namespace ATL
