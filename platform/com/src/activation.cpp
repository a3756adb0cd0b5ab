// Activation of in-process servers: the class's InprocServer32 path is read from the
// registry, the module is loaded and held, and its DllGetClassObject answers.
#include <map>
#include <mutex>
#include <vector>

#include "com_harness.h"
#include "module_table.h"
#include "objbase.h"

namespace {

typedef HRESULT(STDAPICALLTYPE* GetClassObjectProc)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* CanUnloadNowProc)();

std::mutex& ActivationLock() {
  static std::mutex lock;
  return lock;
}

// Modules held by activation, by path.
std::map<std::string, HMODULE>& Activated() {
  static std::map<std::string, HMODULE> modules;
  return modules;
}

// Builds CLSID\{clsid}\InprocServer32 under HKEY_CLASSES_ROOT and reads that key's default
// (unnamed) value. The value must be a non-empty REG_SZ; any other outcome reports the class as
// not registered.
HRESULT ServerPath(REFCLSID clsid, std::u16string* path) {
  WCHAR guid[40];
  StringFromGUID2(clsid, guid, 40);
  std::u16string key = u"CLSID\\" + std::u16string(guid) + u"\\InprocServer32";
  HKEY server = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &server) != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
  // The first query passes no buffer and only learns the type and the byte size. The buffer then
  // gets two extra zero bytes so the text ends in a terminator even when the stored value has
  // none.
  DWORD type = 0, size = 0;
  LONG error = RegQueryValueExW(server, nullptr, nullptr, &type, nullptr, &size);
  std::vector<BYTE> data(size + 2, 0);
  if (error == ERROR_SUCCESS && type == REG_SZ) {
    error = RegQueryValueExW(server, nullptr, nullptr, &type, data.data(), &size);
  }
  RegCloseKey(server);
  if (error != ERROR_SUCCESS || type != REG_SZ) return REGDB_E_CLASSNOTREG;
  path->assign(reinterpret_cast<const char16_t*>(data.data()));
  return path->empty() ? REGDB_E_CLASSNOTREG : S_OK;
}

// Activation keeps its own table keyed by canonical path and holds at most one LoadLibraryW
// reference per module, so repeated activations do not raise the loader's count. The activation
// lock is held across LoadLibraryW, which then takes the loader lock.
HRESULT HeldModule(const std::u16string& path, HMODULE* module) {
  std::string file = loader::CanonicalPath(comharness::Utf8(path));
  std::lock_guard<std::mutex> guard(ActivationLock());
  auto it = Activated().find(file);
  if (it != Activated().end()) {
    *module = it->second;
    return S_OK;
  }
  HMODULE loaded = LoadLibraryW(path.c_str());
  if (!loaded) return GetLastError() == ERROR_MOD_NOT_FOUND ? CO_E_DLLNOTFOUND : HRESULT_FROM_WIN32(GetLastError());
  Activated()[file] = loaded;
  *module = loaded;
  return S_OK;
}

}  // namespace

extern "C" {

HRESULT CoGetClassObject(REFCLSID clsid, CLSCTX context, void*, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Only in-process servers are served. A context without CLSCTX_INPROC_SERVER fails as
  // unregistered; CLSCTX_ALL includes that bit.
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::u16string path;
  HRESULT hr = ServerPath(clsid, &path);
  HMODULE module = nullptr;
  if (SUCCEEDED(hr)) hr = HeldModule(path, &module);
  if (FAILED(hr)) return hr;
  auto getClassObject = reinterpret_cast<GetClassObjectProc>(GetProcAddress(module, "DllGetClassObject"));
  if (!getClassObject) return CO_E_ERRORINDLL;
  return getClassObject(clsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, CLSCTX context, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  // The factory reference is dropped whether or not CreateInstance succeeded; the module itself
  // stays held by activation.
  hr = factory->CreateInstance(outer, riid, ppv);
  factory->Release();
  return hr;
}

// FreeLibrary here drops only activation's reference, so a module also loaded elsewhere stays in
// memory. A module that exports no DllCanUnloadNow is never released here.
void CoFreeUnusedLibraries() {
  std::lock_guard<std::mutex> guard(ActivationLock());
  for (auto it = Activated().begin(); it != Activated().end();) {
    auto canUnload = reinterpret_cast<CanUnloadNowProc>(GetProcAddress(it->second, "DllCanUnloadNow"));
    if (canUnload && canUnload() == S_OK) {
      FreeLibrary(it->second);
      it = Activated().erase(it);
    } else {
      ++it;
    }
  }
}

}  // extern "C"

namespace comharness {

std::vector<std::string> ActivatedModules() {
  std::lock_guard<std::mutex> guard(ActivationLock());
  std::vector<std::string> paths;
  for (const auto& [path, module] : Activated()) paths.push_back(path);
  return paths;
}

}  // namespace comharness
