// The registry tree, and the harness's direct view of the machine's registry.
#include "registry_store.h"

#include <utility>

#include "host_file.h"
#include "text.h"

namespace ntk::registry {
namespace {

constexpr size_t kHiveDepth = 2;  // \Registry\Machine and \Registry\User
// The platform's bound on nesting: a key path has at most this many names. It also bounds the
// recursion of everything that walks the tree (the .reg export, the tree's destruction).
constexpr size_t kMaxPathNames = 512;
constexpr std::u16string_view kHives[] = {u"Machine", u"User"};

template <typename Map>
auto FindByName(Map& map, std::u16string_view name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

bool NoCaseLess::operator()(std::u16string_view a, std::u16string_view b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = UpcaseChar(a[i]);
    const char16_t y = UpcaseChar(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool SplitPath(std::u16string_view path, NameList* out) {
  if (path.empty() || path[0] != u'\\') return false;
  out->clear();
  out->reserve(16);
  for (size_t start = 1; start <= path.size();) {
    const size_t end = std::min(path.find(u'\\', start), path.size());
    if (end == start || out->size() == kMaxPathNames) return false;
    out->push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

bool ParsePath(std::u16string_view path, KeyPath* out) {
  NameList names;
  if (!SplitPath(path, &names)) return false;
  out->assign(names.begin(), names.end());
  return true;
}

std::u16string JoinPath(const KeyPath& path) {
  std::u16string out;
  for (const auto& name : path) out += u'\\' + name;
  return out;
}

const Value* Key::FindValue(std::u16string_view value_name) const { return FindByName(values, value_name); }

void Key::SetValue(std::u16string_view value_name, ULONG type, std::vector<uint8_t> data) {
  auto it = values.find(value_name);
  if (it == values.end()) {
    it = values.emplace(Upcase(value_name), Value{}).first;
    it->second.name = value_name;
  }
  it->second.type = type;
  it->second.data = std::move(data);
}

bool Key::DeleteValue(std::u16string_view value_name) { return values.erase(Upcase(value_name)) != 0; }

Tree::Tree() {
  auto& registry = root_.subkeys[u"REGISTRY"];
  registry = std::make_unique<Key>(Key{u"Registry", {}, {}});
  for (auto hive : kHives) registry->subkeys[Upcase(hive)] = std::make_unique<Key>(Key{std::u16string(hive), {}, {}});
}

const Key* Tree::Find(const KeyPath& path) const {
  const Key* key = &root_;
  for (const auto& name : path) {
    auto* child = FindByName(key->subkeys, name);
    if (child == nullptr) return nullptr;
    key = child->get();
  }
  return key;
}

Key* Tree::Find(const KeyPath& path) { return const_cast<Key*>(std::as_const(*this).Find(path)); }

Key* Tree::Create(const KeyPath& path) { return Create(NameList(path.begin(), path.end())); }

Key* Tree::Create(const NameList& path) {
  if (path.size() < kHiveDepth) return nullptr;
  Key* key = &root_;
  for (size_t i = 0; key != nullptr && i < kHiveDepth; ++i) {
    auto* child = FindByName(key->subkeys, path[i]);
    key = child != nullptr ? child->get() : nullptr;
  }
  for (size_t i = kHiveDepth; key != nullptr && i < path.size(); ++i) {
    auto it = key->subkeys.find(path[i]);
    if (it == key->subkeys.end()) {
      it = key->subkeys.emplace(Upcase(path[i]), std::make_unique<Key>(Key{std::u16string(path[i]), {}, {}})).first;
    }
    key = it->second.get();
  }
  return key;
}

bool Tree::Remove(const KeyPath& path) {
  if (path.size() <= kHiveDepth) return false;
  Key* parent = Find(KeyPath(path.begin(), path.end() - 1));
  return parent != nullptr && parent->subkeys.erase(Upcase(path.back())) != 0;
}

std::mutex& TreeMutex() {
  static std::mutex mutex;
  return mutex;
}

Tree& MachineTree() {
  static Tree tree;
  return tree;
}

void ClearTree() {
  WithTree([](Tree& tree) { tree = Tree(); });
}

}  // namespace ntk::registry

namespace harness::nt {

using ntk::registry::Key;
using ntk::registry::KeyPath;
using ntk::registry::Tree;
using ntk::registry::WithTree;

namespace {

// Runs `with` on the key at `path`, or returns `missing` when there is none.
template <typename R, typename F>
R WithKey(std::u16string_view path, R missing, F&& with) {
  KeyPath parsed;
  if (!ntk::registry::ParsePath(path, &parsed)) return missing;
  return WithTree([&](Tree& tree) {
    const Key* key = tree.Find(parsed);
    return key != nullptr ? with(*key) : missing;
  });
}

void SetError(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
}

}  // namespace

bool RegistryGet(std::u16string_view key, std::u16string_view name, RegistryValue* out) {
  return WithKey(key, false, [&](const Key& k) {
    const auto* value = k.FindValue(name);
    if (value != nullptr && out != nullptr) *out = {value->type, value->data};
    return value != nullptr;
  });
}

bool RegistryGetDword(std::u16string_view key, std::u16string_view name, ULONG* out) {
  RegistryValue value;
  if (!RegistryGet(key, name, &value) || value.type != REG_DWORD || value.data.size() != sizeof(ULONG)) return false;
  std::memcpy(out, value.data.data(), sizeof(ULONG));
  return true;
}

void RegistrySet(std::u16string_view key, std::u16string_view name, ULONG type, const void* data, size_t size) {
  KeyPath parsed;
  if (!ntk::registry::ParsePath(key, &parsed)) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> copy(bytes, bytes + size);
  WithTree([&](Tree& tree) {
    if (Key* k = tree.Create(parsed)) k->SetValue(name, type, std::move(copy));
  });
}

void RegistrySetDword(std::u16string_view key, std::u16string_view name, ULONG value) {
  RegistrySet(key, name, REG_DWORD, &value, sizeof(value));
}

void RegistrySetString(std::u16string_view key, std::u16string_view name, std::u16string_view value) {
  std::u16string terminated(value);
  RegistrySet(key, name, REG_SZ, terminated.c_str(), (terminated.size() + 1) * sizeof(char16_t));
}

bool RegistryDeleteKey(std::u16string_view key) {
  KeyPath parsed;
  if (!ntk::registry::ParsePath(key, &parsed)) return false;
  return WithTree([&](Tree& tree) { return tree.Remove(parsed); });
}

std::vector<std::u16string> RegistryValueNames(std::u16string_view key) {
  return WithKey(key, std::vector<std::u16string>(), [](const Key& k) {
    std::vector<std::u16string> names;
    for (const auto& [upper, value] : k.values) names.push_back(value.name);
    return names;
  });
}

std::vector<std::u16string> RegistrySubkeys(std::u16string_view key) {
  return WithKey(key, std::vector<std::u16string>(), [](const Key& k) {
    std::vector<std::u16string> names;
    for (const auto& [upper, child] : k.subkeys) names.push_back(child->name);
    return names;
  });
}

void RegistryClear() { ntk::registry::ClearTree(); }

std::string RegistryExport() {
  return WithTree([](Tree& tree) { return ntk::registry::ExportText(tree); });
}

bool RegistryImport(std::string_view text, std::string* error) {
  Tree imported;
  std::string message;
  if (!ntk::registry::ImportText(text, &imported, &message)) {
    SetError(error, message);
    return false;
  }
  WithTree([&](Tree& tree) { tree = std::move(imported); });
  return true;
}

bool RegistryLoad(const std::filesystem::path& file, std::string* error) {
  std::string text, message;
  if (!hostfile::ReadWhole(file, &text, &message)) {
    SetError(error, file.string() + ": cannot read: " + message);
    return false;
  }
  if (!RegistryImport(text, &message)) {
    SetError(error, file.string() + ": " + message);
    return false;
  }
  return true;
}

bool RegistrySave(const std::filesystem::path& file, std::string* error) {
  std::string message;
  if (hostfile::ReplaceWhole(file, RegistryExport(), &message)) return true;
  SetError(error, std::move(message));
  return false;
}

}  // namespace harness::nt
