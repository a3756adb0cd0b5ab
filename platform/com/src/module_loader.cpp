// Module loading: a module file is opened once per process and counted; its entry
// point runs at the first load (process attach) and the last free (process detach),
// under one loader lock. Resources come from the module's resource directory.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <map>
#include <mutex>

#include "com_harness.h"
#include "image_resources.h"
#include "module_table.h"
#include "windows.h"

typedef BOOL(WINAPI* DllEntryProc)(HINSTANCE, DWORD, LPVOID);

// There is one instance per loaded file. references counts LoadLibraryW calls not yet matched by
// FreeLibrary. entry and resources are optional and are found by exported symbol.
struct HINSTANCE__ {
  std::string path;
  void* library;
  int references;
  DllEntryProc entry;
  const IMAGE_RESOURCE_ITEM* resources;
};

namespace loader {

// The lock is recursive because an entry point runs while it is held and may itself load or free
// modules.
std::recursive_mutex& LoaderLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::map<std::string, HMODULE>& Modules() {
  static std::map<std::string, HMODULE> modules;
  return modules;
}

// Falls back to the given path when realpath fails, so a missing file still gets a key and then
// fails in dlopen.
std::string CanonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

}  // namespace loader

using namespace loader;

namespace {

// Runs under the loader lock and starts the count at 1. If the entry point rejects process attach,
// it still gets process detach before the library closes, and the caller sees
// ERROR_DLL_INIT_FAILED.
HMODULE Attach(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto* module = new HINSTANCE__{path, library, 1, nullptr, nullptr};
  module->entry = reinterpret_cast<DllEntryProc>(dlsym(library, LUMACAP_DLL_ENTRY_SYMBOL));
  module->resources = static_cast<const IMAGE_RESOURCE_ITEM*>(dlsym(library, LUMACAP_RESOURCE_DIRECTORY_SYMBOL));
  if (module->entry && !module->entry(module, DLL_PROCESS_ATTACH, nullptr)) {
    module->entry(module, DLL_PROCESS_DETACH, nullptr);
    dlclose(library);
    delete module;
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  return module;
}

// The table ends at an item whose Type is NULL. The id must match exactly; the type matches
// case-insensitively.
const IMAGE_RESOURCE_ITEM* FindItem(HMODULE module, WORD id, const std::string& type) {
  for (auto* item = module ? module->resources : nullptr; item && item->Type; ++item) {
    if (item->Id == id && strcasecmp(item->Type, type.c_str()) == 0) return item;
  }
  return nullptr;
}

}  // namespace

extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR path) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Keying by canonical path makes two spellings of one file, such as one through a symlink, share
  // a single module and count.
  std::string file = CanonicalPath(comharness::Utf8(path));
  std::lock_guard<std::recursive_mutex> guard(LoaderLock());
  auto it = Modules().find(file);
  if (it != Modules().end()) {
    ++it->second->references;
    return it->second;
  }
  HMODULE module = Attach(file);
  if (module) Modules()[file] = module;
  return module;
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  std::lock_guard<std::recursive_mutex> guard(LoaderLock());
  if (!module || !Modules().count(module->path)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (--module->references > 0) return TRUE;
  // The module leaves the table before its detach runs, so a LoadLibraryW of the same file from
  // inside the entry point attaches a new instance.
  Modules().erase(module->path);
  if (module->entry) module->entry(module, DLL_PROCESS_DETACH, nullptr);
  dlclose(module->library);
  delete module;
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
  if (!module || !name) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = dlsym(module->library, name);
  if (!symbol) SetLastError(ERROR_PROC_NOT_FOUND);
  return reinterpret_cast<FARPROC>(symbol);
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR name, DWORD size) {
  if (!module || !name || size == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::u16string path = comharness::Utf16(module->path);
  // On truncation this follows the Win32 rule: size-1 characters and a terminator are written, and
  // size is returned. Example: a 12-character path with size 10 writes 9 characters and returns
  // 10.
  if (path.size() >= size) {
    std::memcpy(name, path.data(), (size - 1) * sizeof(WCHAR));
    name[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(name, path.data(), path.size() * sizeof(WCHAR));
  name[path.size()] = 0;
  return static_cast<DWORD>(path.size());
}

HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  // Only integer names made with MAKEINTRESOURCEW and string types are looked up; the id is the
  // low 16 bits of the name pointer.
  if (!IS_INTRESOURCE(name) || !type || IS_INTRESOURCE(type)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  auto* item = FindItem(module, static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name)), comharness::Utf8(type));
  if (!item) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return reinterpret_cast<HRSRC>(const_cast<IMAGE_RESOURCE_ITEM*>(item));
}

HGLOBAL WINAPI LoadResource(HMODULE, HRSRC resource) {
  if (!resource) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  // The handle is the resource item itself, so loading returns its Data pointer directly and
  // nothing needs freeing.
  return const_cast<void*>(reinterpret_cast<const IMAGE_RESOURCE_ITEM*>(resource)->Data);
}

DWORD WINAPI SizeofResource(HMODULE, HRSRC resource) {
  return resource ? reinterpret_cast<const IMAGE_RESOURCE_ITEM*>(resource)->Size : 0;
}

LPVOID WINAPI LockResource(HGLOBAL data) { return data; }

}  // extern "C"

namespace comharness {

// Returns 0 for a file that is not loaded.
int ModuleLoadCount(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(LoaderLock());
  auto it = Modules().find(CanonicalPath(path));
  return it == Modules().end() ? 0 : it->second->references;
}

}  // namespace comharness
