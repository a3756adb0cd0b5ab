// The registry: one tree per root, case-insensitive names, handles that see a key's
// deletion. Every write is journalled with the writing thread's locale.
#include "registry_store.h"

#include <algorithm>
#include <mutex>

#include "com_harness.h"
#include "windows.h"

namespace registry {

// Folds only A-Z, so names that differ only in ASCII letter case are the same key or value. The
// stored name keeps the case it was first written with.
std::u16string Fold(std::u16string_view name) {
  std::u16string out(name);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::u16string> SplitPath(std::u16string_view path) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::recursive_mutex& Lock() {
  static std::recursive_mutex lock;
  return lock;
}

// Each root is one static key that lives as long as the process. Any other value, including a
// Handle pointer, gives NULL, which is how Resolve tells the predefined roots from opened handles.
std::shared_ptr<Key> Root(HKEY root) {
  static auto classesRoot = std::make_shared<Key>(Key{u"HKEY_CLASSES_ROOT"});
  static auto localMachine = std::make_shared<Key>(Key{u"HKEY_LOCAL_MACHINE"});
  static auto currentUser = std::make_shared<Key>(Key{u"HKEY_CURRENT_USER"});
  if (root == HKEY_CLASSES_ROOT) return classesRoot;
  if (root == HKEY_LOCAL_MACHINE) return localMachine;
  if (root == HKEY_CURRENT_USER) return currentUser;
  return nullptr;
}

namespace {

// An opened key holds a shared reference, so its key outlives removal from the tree. Later calls
// on it then see its deleted flag rather than freed memory.
struct Handle {
  std::shared_ptr<Key> key;
  std::u16string path;  // full path with the root's name
};

bool IsPredefined(HKEY key) { return Root(key) != nullptr; }

// Resolves a handle to its key and full path; NULL for a bad handle.
std::shared_ptr<Key> Resolve(HKEY key, std::u16string* path) {
  if (auto root = Root(key)) {
    *path = root->name;
    return root;
  }
  if (!key) return nullptr;
  auto* handle = reinterpret_cast<Handle*>(key);
  *path = handle->path;
  return handle->key;
}

std::vector<comharness::RegistryWrite>& Journal() {
  static std::vector<comharness::RegistryWrite> journal;
  return journal;
}

// Each entry records the operation, the full path in stored case, the value name, and the calling
// thread's locale at the time of the write.
void Record(const char* op, const std::u16string& path, std::u16string_view name = {}) {
  Journal().push_back({op, comharness::Utf8(path), comharness::Utf8(name), GetThreadLocale()});
}

std::u16string Join(const std::u16string& base, std::u16string_view name) {
  return base + u"\\" + std::u16string(name);
}

std::u16string ValueName(LPCWSTR name) { return name ? std::u16string(name) : std::u16string(); }

// Returns the injected error when a RegistryWrite fault fires and 0 otherwise, so callers can test
// the result as a condition.
LONG WriteFault() {
  DWORD error = 0;
  return comharness::TakeFault(comharness::ComFault::RegistryWrite, &error) ? static_cast<LONG>(error) : 0;
}

HKEY NewHandle(std::shared_ptr<Key> key, std::u16string path) {
  return reinterpret_cast<HKEY>(new Handle{std::move(key), std::move(path)});
}

}  // namespace

// When path is given, each matched key's stored name is appended to it, so it spells the key as
// created rather than as queried.
std::shared_ptr<Key> Find(std::shared_ptr<Key> from, std::u16string_view subKey, std::u16string* path) {
  for (const auto& part : SplitPath(subKey)) {
    auto it = from->subkeys.find(Fold(part));
    if (it == from->subkeys.end()) return nullptr;
    from = it->second;
    if (path) *path = Join(*path, from->name);
  }
  return from;
}

// Marks the whole subtree, so handles open on any descendant also fail with ERROR_KEY_DELETED.
void MarkDeleted(Key& key) {
  key.deleted = true;
  for (auto& [name, sub] : key.subkeys) MarkDeleted(*sub);
}

void JournalClear() { Journal().clear(); }
std::vector<comharness::RegistryWrite> JournalCopy() { return Journal(); }

}  // namespace registry

using namespace registry;

extern "C" {

// Walks subKey part by part and creates each missing key with the caller's spelling. The fault
// check comes before the walk, so it fires even when every key already exists. One create entry
// with the final path is journalled if any key was made, and disposition says which case occurred.
// Only the starting key is checked for deletion.
LONG WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, void*, PHKEY result,
                            LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::lock_guard<std::recursive_mutex> guard(Lock());
  std::u16string path;
  auto node = Resolve(key, &path);
  if (!node) return ERROR_INVALID_HANDLE;
  if (node->deleted) return ERROR_KEY_DELETED;
  if (LONG error = WriteFault()) return error;
  bool created = false;
  for (const auto& part : SplitPath(subKey ? subKey : u"")) {
    auto& slot = node->subkeys[Fold(part)];
    if (!slot) {
      slot = std::make_shared<Key>(Key{part});
      created = true;
    }
    node = slot;
    path = Join(path, node->name);
  }
  if (created) Record("create", path);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(node, path);
  return ERROR_SUCCESS;
}

LONG WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::lock_guard<std::recursive_mutex> guard(Lock());
  std::u16string path;
  auto node = Resolve(key, &path);
  if (!node) return ERROR_INVALID_HANDLE;
  if (node->deleted) return ERROR_KEY_DELETED;
  // An empty or NULL subKey finds the starting key itself, so the result is a new handle to the
  // same key.
  node = Find(node, subKey ? subKey : u"", &path);
  if (!node) return ERROR_FILE_NOT_FOUND;
  *result = NewHandle(node, path);
  return ERROR_SUCCESS;
}

LONG WINAPI RegCloseKey(HKEY key) {
  // Predefined roots are never allocated, so closing one does nothing.
  if (IsPredefined(key)) return ERROR_SUCCESS;
  if (!key) return ERROR_INVALID_HANDLE;
  delete reinterpret_cast<Handle*>(key);
  return ERROR_SUCCESS;
}

LONG WINAPI RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  std::u16string path;
  auto node = Resolve(key, &path);
  if (!node) return ERROR_INVALID_HANDLE;
  if (node->deleted) return ERROR_KEY_DELETED;
  if (size && !data) return ERROR_INVALID_PARAMETER;
  if (LONG error = WriteFault()) return error;
  // A NULL name and an empty name both address the default value. An existing value with the same
  // folded name is replaced, and its stored name takes the new spelling.
  std::u16string valueName = ValueName(name);
  node->values[Fold(valueName)] = Value{valueName, type, std::vector<BYTE>(data, data + size)};
  Record("set", path, valueName);
  return ERROR_SUCCESS;
}

LONG WINAPI RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  std::u16string path;
  auto node = Resolve(key, &path);
  if (!node) return ERROR_INVALID_HANDLE;
  if (node->deleted) return ERROR_KEY_DELETED;
  auto it = node->values.find(Fold(ValueName(name)));
  if (it == node->values.end()) return ERROR_FILE_NOT_FOUND;
  const Value& value = it->second;
  if (type) *type = value.type;
  DWORD needed = static_cast<DWORD>(value.data.size());
  // With no data buffer the call only reports the type and byte size, which is how a caller sizes
  // its buffer. A buffer that is too small gives ERROR_MORE_DATA, sets size to the needed byte
  // count and copies nothing.
  if (data) {
    if (!size || *size < needed) {
      if (size) *size = needed;
      return ERROR_MORE_DATA;
    }
    std::copy(value.data.begin(), value.data.end(), data);
  }
  if (size) *size = needed;
  return ERROR_SUCCESS;
}

LONG WINAPI RegDeleteValueW(HKEY key, LPCWSTR name) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  std::u16string path;
  auto node = Resolve(key, &path);
  if (!node) return ERROR_INVALID_HANDLE;
  if (node->deleted) return ERROR_KEY_DELETED;
  if (!node->values.erase(Fold(ValueName(name)))) return ERROR_FILE_NOT_FOUND;
  Record("delete-value", path, ValueName(name));
  return ERROR_SUCCESS;
}

// Deletes the key named by subKey below key; with subkeys only when tree is set.
static LONG DeleteKey(HKEY key, LPCWSTR subKey, bool tree) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  std::u16string path;
  auto node = Resolve(key, &path);
  if (!node) return ERROR_INVALID_HANDLE;
  if (node->deleted) return ERROR_KEY_DELETED;
  auto parts = SplitPath(subKey ? subKey : u"");
  // An empty path names the key itself. The tree form empties it but leaves the key and its
  // handles valid; the plain form refuses.
  if (parts.empty()) {
    if (!tree) return ERROR_ACCESS_DENIED;  // a key cannot delete itself
    for (auto& [name, sub] : node->subkeys) MarkDeleted(*sub);
    node->subkeys.clear();
    node->values.clear();
    Record("delete-tree", path);
    return ERROR_SUCCESS;
  }
  std::u16string leaf = parts.back();
  parts.pop_back();
  for (const auto& part : parts) {
    auto it = node->subkeys.find(Fold(part));
    if (it == node->subkeys.end()) return ERROR_FILE_NOT_FOUND;
    node = it->second;
    path = Join(path, node->name);
  }
  auto it = node->subkeys.find(Fold(leaf));
  if (it == node->subkeys.end()) return ERROR_FILE_NOT_FOUND;
  // The plain form refuses a key that has subkeys; values do not block it.
  if (!tree && !it->second->subkeys.empty()) return ERROR_ACCESS_DENIED;
  path = Join(path, it->second->name);
  // Marking before erasing makes every open handle at or below this key report ERROR_KEY_DELETED
  // instead of acting on a detached tree.
  MarkDeleted(*it->second);
  node->subkeys.erase(it);
  Record(tree ? "delete-tree" : "delete-key", path);
  return ERROR_SUCCESS;
}

LONG WINAPI RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  // A NULL or empty subKey would name the key itself, which a key cannot delete, so it is refused
  // before the lock is taken.
  if (!subKey || !*subKey) return ERROR_ACCESS_DENIED;
  return DeleteKey(key, subKey, false);
}

LONG WINAPI RegDeleteTreeW(HKEY key, LPCWSTR subKey) { return DeleteKey(key, subKey, true); }

LONG WINAPI RegQueryInfoKeyW(HKEY key, LPWSTR, LPDWORD clsLen, LPDWORD, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                             LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                             LPDWORD securityLen, void*) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  std::u16string path;
  auto node = Resolve(key, &path);
  if (!node) return ERROR_INVALID_HANDLE;
  if (node->deleted) return ERROR_KEY_DELETED;
  // Key and value name lengths are in characters and data length is in bytes; class and security
  // sizes are always reported as 0.
  DWORD longestKey = 0, longestName = 0, longestData = 0;
  for (auto& [n, sub] : node->subkeys) longestKey = std::max<DWORD>(longestKey, static_cast<DWORD>(sub->name.size()));
  for (auto& [n, v] : node->values) {
    longestName = std::max<DWORD>(longestName, static_cast<DWORD>(v.name.size()));
    longestData = std::max<DWORD>(longestData, static_cast<DWORD>(v.data.size()));
  }
  if (clsLen) *clsLen = 0;
  if (subKeys) *subKeys = static_cast<DWORD>(node->subkeys.size());
  if (maxSubKeyLen) *maxSubKeyLen = longestKey;
  if (maxClassLen) *maxClassLen = 0;
  if (values) *values = static_cast<DWORD>(node->values.size());
  if (maxValueNameLen) *maxValueNameLen = longestName;
  if (maxValueLen) *maxValueLen = longestData;
  if (securityLen) *securityLen = 0;
  return ERROR_SUCCESS;
}

LONG WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLen, LPDWORD, LPWSTR, LPDWORD, void*) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  std::u16string path;
  auto node = Resolve(key, &path);
  if (!node) return ERROR_INVALID_HANDLE;
  if (node->deleted) return ERROR_KEY_DELETED;
  if (!name || !nameLen) return ERROR_INVALID_PARAMETER;
  if (index >= node->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  auto it = node->subkeys.begin();
  std::advance(it, index);
  const std::u16string& text = it->second->name;
  // The buffer needs room for the terminator as well. Example: for a key named abc, *nameLen must
  // be at least 4, and 3 is written back. A buffer that is too small gets ERROR_MORE_DATA with
  // *nameLen unchanged.
  if (*nameLen <= text.size()) return ERROR_MORE_DATA;
  std::copy(text.begin(), text.end(), name);
  name[text.size()] = 0;
  *nameLen = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

}  // extern "C"
