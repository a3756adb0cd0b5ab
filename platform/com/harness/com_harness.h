// Harness face of the COM and Win32 user-mode stand-in: registry inspection and
// persistence, a journal of registry writes, fault injection and text helpers.
// Only tests and tools include this header; plug-in code never does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "objbase.h"

namespace comharness {

// ---- text ----
std::u16string Utf16(std::string_view text);
std::string Utf8(std::u16string_view text);
std::string GuidText(REFGUID guid);  // "{XXXXXXXX-...}"

// ---- registry (HKEY_CLASSES_ROOT; paths are relative to it, '\' separated) ----
void ClearRegistry();
// The subtree at path in .reg text form (the whole hive for an empty path).
std::string DumpRegistry(std::string_view path = "");
// Written atomically (a temporary file of its own beside it, then renamed); false with a message.
bool SaveRegistry(const std::string& file, std::string* error = nullptr);
// Replaces the hive with the file's content; a missing file leaves an empty hive. A file that
// cannot be read whole, or has a bad line, leaves the hive as it was: false with a message
// naming the file and the line.
bool LoadRegistry(const std::string& file, std::string* error = nullptr);
bool KeyExists(std::string_view path);
// A REG_SZ value ("" names the default value); nullopt when absent or not a string.
std::optional<std::string> ReadString(std::string_view path, std::string_view name = "");
void WriteString(std::string_view path, std::string_view name, std::string_view value);
std::vector<std::string> SubKeys(std::string_view path);

struct RegistryWrite {
  std::string op;    // "create", "set", "delete-value", "delete-key", "delete-tree"
  std::string path;  // full path with the root name
  std::string name;  // value name for "set" and "delete-value"
  LCID locale;       // the writing thread's locale
};
std::vector<RegistryWrite> RegistryJournal();
void ClearRegistryJournal();

// ---- faults: the (skip+1)-th matching call from now fails, once ----
enum class ComFault {
  CriticalSectionInit,  // InitializeCriticalSectionEx returns FALSE, last error = error
  RegistryWrite,        // RegCreateKeyExW / RegSetValueExW return error
  CreateString,         // WindowsCreateString returns E_OUTOFMEMORY
  TaskMemAlloc,         // CoTaskMemAlloc returns NULL
};
void FailNext(ComFault fault, int skip = 0, DWORD error = ERROR_NOT_ENOUGH_MEMORY);
void ClearFaults();
// Consumed by the stand-in itself: true when a call of this kind must fail now.
bool TakeFault(ComFault fault, DWORD* error = nullptr);

// ---- modules ----
// Modules loaded by activation (CoGetClassObject) and still held; paths in UTF-8.
std::vector<std::string> ActivatedModules();
// The number of LoadLibraryW references a module holds (0 when not loaded).
int ModuleLoadCount(const std::string& path);

}  // namespace comharness
