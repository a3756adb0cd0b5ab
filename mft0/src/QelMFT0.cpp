// The module's exports.
#include "QELThumb.h"
#include "dllmain.h"
#include "trace.h"

// Registers CQELThumb with the ATL module under CLSID_QELMFT0, so the class-object and
// registration calls below can find it.
OBJECT_ENTRY_AUTO(CLSID_QELMFT0, CQELThumb);

namespace {

// Registration and unregistration run under the system default locale.
class SystemLocaleScope {
 public:
  // Saves the thread's current locale before switching to the system default. The destructor puts
  // it back when the scope ends.
  SystemLocaleScope() : m_previous(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
  ~SystemLocaleScope() { SetThreadLocale(m_previous); }
  // Copying is deleted so the saved locale is restored exactly once.
  SystemLocaleScope(const SystemLocaleScope&) = delete;
  SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

 private:
  LCID m_previous;
};

}  // namespace

STDAPI DllCanUnloadNow() {
  QEL_TRACE_ENTRY("DllCanUnloadNow");
  return _AtlModule.DllCanUnloadNow();
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  QEL_TRACE_ENTRY("DllGetClassObject");
  // Traces the build date and time each time a class object is requested.
  qel::TraceInfo(0, "Dll Date %s, time %s.\n", __DATE__, __TIME__);
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer() {
  QEL_TRACE_ENTRY("DllRegisterServer");
  SystemLocaleScope locale;
  HRESULT hr = _AtlModule.DllRegisterServer();
  QEL_TRACE_EXIT("DllRegisterServer", hr);
  return hr;
}

STDAPI DllUnregisterServer() {
  QEL_TRACE_ENTRY("DllUnregisterServer");
  // The trace hook is unregistered before the locale switch.
  qel::TraceUnregisterHook();
  SystemLocaleScope locale;
  return _AtlModule.DllUnregisterServer();
}

STDAPI DllInstall(BOOL bInstall, LPCWSTR) {
  QEL_TRACE_ENTRY("DllInstall");
  if (!bInstall) return DllUnregisterServer();
  HRESULT hr = DllRegisterServer();
  // A failed registration is followed by unregistration to remove partial entries. The caller
  // still gets the registration's HRESULT.
  if (FAILED(hr)) DllUnregisterServer();
  return hr;
}
