// Type libraries. A module's TYPELIB resource 1 is a text description, one item a line:
//   library NAME {LIBID} MAJOR.MINOR win64 LCID
//   interface NAME {IID} BASE [flags...]     (flags: oleautomation, nonextensible, dual)
//   coclass NAME {CLSID} [flags...] : IFACE [IFACE...]
// Registration writes what the system's registration writes for such a library:
// HKCR\TypeLib\{LIBID}\M.m (name, LCID\win64 path, FLAGS, HELPDIR) and, for each
// oleautomation interface, HKCR\Interface\{IID} with its proxy class and library.
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "com_harness.h"
#include "oleauto.h"

namespace {

// Only interfaces with oleAutomation set get an Interface\{IID} key.
struct InterfaceInfo {
  std::string name;
  GUID iid;
  bool oleAutomation;
};

struct TypeLibInfo {
  std::string name;
  TLIBATTR attr{};
  std::vector<InterfaceInfo> interfaces;
};

// The universal marshaler's class: the proxy of every oleautomation interface.
constexpr const char* kUniversalProxy = "{00020424-0000-0000-C000-000000000046}";

bool ParseGuid(const std::string& text, GUID* guid) {
  return SUCCEEDED(CLSIDFromString(comharness::Utf16(text).c_str(), guid));
}

// Reads NAME {LIBID} MAJOR.MINOR KIND LCID, with LCID in hex: "409" gives 0x409. "2.1" gives major
// 2 and minor 1, and any KIND other than win64 counts as win32.
bool ParseLibrary(std::istringstream& line, TypeLibInfo* info) {
  std::string guid, version, kind;
  unsigned lcid = 0;
  if (!(line >> info->name >> guid >> version >> kind >> std::hex >> lcid)) return false;
  size_t dot = version.find('.');
  if (dot == std::string::npos || !ParseGuid(guid, &info->attr.guid)) return false;
  info->attr.wMajorVerNum = static_cast<WORD>(std::stoi(version.substr(0, dot)));
  info->attr.wMinorVerNum = static_cast<WORD>(std::stoi(version.substr(dot + 1)));
  info->attr.syskind = kind == "win64" ? SYS_WIN64 : SYS_WIN32;
  info->attr.lcid = lcid;
  return true;
}

bool ParseInterface(std::istringstream& line, TypeLibInfo* info) {
  InterfaceInfo item{};
  std::string guid, base, flag;
  if (!(line >> item.name >> guid >> base) || !ParseGuid(guid, &item.iid)) return false;
  while (line >> flag) item.oleAutomation |= flag == "oleautomation";
  info->interfaces.push_back(item);
  return true;
}

// Skips blank lines and lines whose first word starts with #. Coclass lines are accepted but not
// read, and any other first word fails the whole text. A later library line overwrites the earlier
// one's fields, and text with no library line fails.
bool ParseTypeLib(const std::string& text, TypeLibInfo* info) {
  std::istringstream lines(text);
  std::string raw;
  bool haveLibrary = false;
  while (std::getline(lines, raw)) {
    std::istringstream line(raw);
    std::string kind;
    if (!(line >> kind) || kind[0] == '#') continue;
    if (kind == "library") {
      if (!ParseLibrary(line, info)) return false;
      haveLibrary = true;
    } else if (kind == "interface") {
      if (!ParseInterface(line, info)) return false;
    } else if (kind != "coclass") {
      return false;
    }
  }
  return haveLibrary;
}

// The creator holds the first reference. Release deletes the object at zero, and the private
// destructor leaves Release as the only way to delete it.
class TypeLib final : public ITypeLib {
 public:
  explicit TypeLib(TypeLibInfo info) : info_(std::move(info)) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ITypeLib) return E_NOINTERFACE;
    *ppv = static_cast<ITypeLib*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  STDMETHODIMP GetLibAttr(TLIBATTR** attr) override {
    if (!attr) return E_INVALIDARG;
    *attr = new TLIBATTR(info_.attr);
    return S_OK;
  }
  STDMETHODIMP_(void) ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }
  const TypeLibInfo& Info() const { return info_; }

 private:
  virtual ~TypeLib() = default;
  std::atomic<ULONG> refs_{1};
  TypeLibInfo info_;
};

// Loads the module only to read TYPELIB resource 1 as text, which is copied before FreeLibrary
// runs. A missing resource gives TYPE_E_CANTLOADLIBRARY, and text that does not parse gives
// TYPE_E_INVDATAREAD.
HRESULT LoadInfo(LPCOLESTR path, TypeLibInfo* info) {
  HMODULE module = LoadLibraryW(path);
  if (!module) return TYPE_E_CANTLOADLIBRARY;
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), u"TYPELIB");
  HRESULT hr = TYPE_E_CANTLOADLIBRARY;
  if (resource) {
    const char* data = static_cast<const char*>(LockResource(LoadResource(module, resource)));
    std::string text(data, SizeofResource(module, resource));
    hr = ParseTypeLib(text, info) ? S_OK : TYPE_E_INVDATAREAD;
  }
  FreeLibrary(module);
  return hr;
}

std::u16string Text(const std::string& s) { return comharness::Utf16(s); }

std::u16string GuidString(REFGUID guid) { return Text(comharness::GuidText(guid)); }

// Creates the key along with any missing parents, then sets one REG_SZ value. The byte size counts
// the terminator, so "ab" is 6 bytes. Returns a Win32 error code.
LONG SetString(HKEY root, const std::u16string& path, const char16_t* name, const std::u16string& value) {
  HKEY key = nullptr;
  LONG error = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (error != ERROR_SUCCESS) return error;
  error = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  return error;
}

// The version is written in decimal, e.g. major 1 and minor 0 give TypeLib\{LIBID}\1.0.
std::u16string VersionKey(REFGUID libid, WORD major, WORD minor) {
  return u"TypeLib\\" + GuidString(libid) + u"\\" + Text(std::to_string(major) + "." + std::to_string(minor));
}

std::u16string PlatformName(SYSKIND kind) { return kind == SYS_WIN64 ? u"win64" : u"win32"; }

// Lower-case hex without leading zeros, e.g. 0x409 gives "409", the form ParseLibrary reads back.
std::u16string LcidText(LCID lcid) {
  std::ostringstream s;
  s << std::hex << lcid;
  return Text(s.str());
}

// The writes run in order and stop at the first failure, keeping its error. Keys already written
// stay, and the interface loop skips every item once an error is set.
HRESULT WriteLibrary(const TypeLibInfo& info, const std::u16string& path, const std::u16string& helpDir) {
  const TLIBATTR& a = info.attr;
  std::u16string version = VersionKey(a.guid, a.wMajorVerNum, a.wMinorVerNum);
  std::u16string libid = GuidString(a.guid);
  std::u16string versionText = Text(std::to_string(a.wMajorVerNum) + "." + std::to_string(a.wMinorVerNum));
  LONG error = SetString(HKEY_CLASSES_ROOT, version, nullptr, Text(info.name));
  if (!error) error = SetString(HKEY_CLASSES_ROOT, version + u"\\" + LcidText(a.lcid) + u"\\" + PlatformName(a.syskind), nullptr, path);
  if (!error) error = SetString(HKEY_CLASSES_ROOT, version + u"\\FLAGS", nullptr, u"0");
  if (!error) error = SetString(HKEY_CLASSES_ROOT, version + u"\\HELPDIR", nullptr, helpDir);
  for (const auto& item : info.interfaces) {
    if (error || !item.oleAutomation) continue;
    std::u16string key = u"Interface\\" + GuidString(item.iid);
    error = SetString(HKEY_CLASSES_ROOT, key, nullptr, Text(item.name));
    if (!error) error = SetString(HKEY_CLASSES_ROOT, key + u"\\ProxyStubClsid32", nullptr, Text(kUniversalProxy));
    if (!error) error = SetString(HKEY_CLASSES_ROOT, key + u"\\TypeLib", nullptr, libid);
    if (!error) error = SetString(HKEY_CLASSES_ROOT, key + u"\\TypeLib", u"Version", versionText);
  }
  return error ? HRESULT_FROM_WIN32(error) : S_OK;
}

std::u16string ReadDefault(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  // One WCHAR of the buffer is kept out of size, so the text stays terminated even when the data
  // fills the space offered.
  WCHAR text[MAX_PATH * 2] = {};
  DWORD size = sizeof text - sizeof(WCHAR), type = 0;
  LONG error = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  return error == ERROR_SUCCESS && type == REG_SZ ? std::u16string(text) : std::u16string();
}

// A key counts as in use when it has either subkeys or values. A key that cannot be opened counts
// as empty.
bool HasSubKeys(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD subKeys = 0, values = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  RegCloseKey(key);
  return subKeys + values > 0;
}

}  // namespace

extern "C" {

// On a failed registration the new library is released and *lib stays null.
HRESULT LoadTypeLibEx(LPCOLESTR path, REGKIND kind, ITypeLib** lib) {
  if (!path || !lib) return E_INVALIDARG;
  *lib = nullptr;
  TypeLibInfo info;
  HRESULT hr = LoadInfo(path, &info);
  if (FAILED(hr)) return hr;
  auto* loaded = new TypeLib(std::move(info));
  if (kind == REGKIND_REGISTER) {
    std::u16string file(path);
    // The help folder is the path up to and including its last '/'. With no slash, find_last_of
    // gives npos, npos + 1 is 0, and the folder is empty.
    hr = RegisterTypeLib(loaded, path, file.substr(0, file.find_last_of(u'/') + 1).c_str());
    if (FAILED(hr)) {
      loaded->Release();
      return hr;
    }
  }
  *lib = loaded;
  return S_OK;
}

HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir) {
  // Only libraries built here by LoadTypeLibEx can be registered; any other ITypeLib gives
  // E_INVALIDARG.
  auto* typeLib = dynamic_cast<TypeLib*>(lib);
  if (!typeLib || !fullPath) return E_INVALIDARG;
  return WriteLibrary(typeLib->Info(), fullPath, helpDir ? helpDir : u"");
}

// A library that is not registered is already unregistered: S_OK.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
  // Finds the registered file through the version key and reloads it to learn its interfaces. Only
  // Interface keys whose TypeLib default still names this libid are removed, so one now owned by
  // another library stays. If the file cannot be found or loaded, only the version tree goes.
  std::u16string version = VersionKey(libid, major, minor);
  std::u16string path = ReadDefault(version + u"\\" + LcidText(lcid) + u"\\" + PlatformName(syskind));
  TypeLibInfo info;
  if (!path.empty() && SUCCEEDED(LoadInfo(path.c_str(), &info))) {
    for (const auto& item : info.interfaces) {
      std::u16string key = u"Interface\\" + GuidString(item.iid);
      if (item.oleAutomation && ReadDefault(key + u"\\TypeLib") == GuidString(libid)) {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
      }
    }
  }
  LONG error = RegDeleteTreeW(HKEY_CLASSES_ROOT, version.c_str());
  // A version key that is already gone still counts as success.
  if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(error);
  std::u16string library = u"TypeLib\\" + GuidString(libid);
  // TypeLib\{LIBID} is removed only once no other version or value is left under it.
  if (!HasSubKeys(library)) RegDeleteKeyW(HKEY_CLASSES_ROOT, library.c_str());
  return S_OK;
}

}  // extern "C"
