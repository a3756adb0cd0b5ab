// The registry's in-memory tree, shared by the Win32 functions and the harness.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "com_harness.h"
#include "windows.h"

namespace registry {

struct Value {
  std::u16string name;
  DWORD type;
  std::vector<BYTE> data;
};

struct Key {
  std::u16string name;
  std::map<std::u16string, std::shared_ptr<Key>> subkeys;  // by folded name
  std::map<std::u16string, Value> values;                  // by folded name
  bool deleted = false;
};

std::u16string Fold(std::u16string_view name);
std::vector<std::u16string> SplitPath(std::u16string_view path);
std::recursive_mutex& Lock();
std::shared_ptr<Key> Root(HKEY root);
// The key at subKey below from, or NULL; appends each name met to *path when given.
std::shared_ptr<Key> Find(std::shared_ptr<Key> from, std::u16string_view subKey, std::u16string* path = nullptr);
void MarkDeleted(Key& key);
void JournalClear();
std::vector<comharness::RegistryWrite> JournalCopy();

}  // namespace registry
