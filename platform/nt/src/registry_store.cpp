// The registry tree, and the harness's direct view of the machine's registry.
#include "registry_store.h"

#include <algorithm>
#include <utility>

#include "host_file.h"
#include "text.h"

namespace ntk::registry {
namespace {

// Depth counts the names a path has walked from the root. Create makes nothing at a depth below
// this and Remove refuses any path with this many backslashes or fewer, so the root, \Registry and
// the two hives stay in place.
constexpr size_t kHiveDepth = 2;  // \Registry\Machine and \Registry\User
// The platform's bound on nesting: a key path has at most this many names. It also bounds the
// recursion of everything that walks the tree (the .reg export, the tree's destruction).
constexpr size_t kMaxPathNames = 512;
// The Tree constructor creates these keys under \Registry; nothing else creates a key at that
// level.
constexpr std::u16string_view kHives[] = {u"Machine", u"User"};

// Returns a pointer to the mapped value, or nullptr when the name is missing. The pointer is const
// when the map is. Because the comparator is transparent, the lookup takes the string_view without
// building a u16string.
template <typename Map>
auto FindByName(Map& map, std::u16string_view name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// Compares upper-cased code units, and on a shared prefix the shorter name sorts first. For
// example, "abc" < "ABD" because C < D, and "Ab" < "aBc" because the lengths are 2 and 3.
bool NoCaseLess::operator()(std::u16string_view a, std::u16string_view b) const {
  const size_t n = std::min(a.size(), b.size());
  const char16_t* x = a.data();
  const char16_t* y = b.data();
  for (size_t i = 0; i < n; ++i) {
    const char16_t p = UpcaseChar(x[i]);
    const char16_t q = UpcaseChar(y[i]);
    if (p != q) return p < q;
  }
  return a.size() < b.size();
}

// Looping while start <= size also checks the name after the last backslash. So "", "a\\" and
// "a\\\\b" each produce an empty name and fail, while "a\\b" passes with a count of 2. A 513th
// name fails when count reaches 512.
bool ValidNames(std::u16string_view names) {
  size_t count = 0;
  for (size_t start = 0; start <= names.size(); ++count) {
    const size_t end = std::min(names.find(u'\\', start), names.size());
    if (end == start || count == kMaxPathNames) return false;
    start = end + 1;
  }
  return true;
}

// A lone "\\" fails because it leaves an empty name list.
bool ValidPath(std::u16string_view path) { return !path.empty() && path[0] == u'\\' && ValidNames(path.substr(1)); }

// Each call expects rest_ to begin at a backslash, as it does in a valid path. For "\\A\\B" the
// calls yield "A", then "B", then false.
bool PathNames::Next(std::u16string_view* name) {
  if (rest_.empty()) return false;
  rest_.remove_prefix(1);  // the backslash before the name
  const size_t end = std::min(rest_.find(u'\\'), rest_.size());
  *name = rest_.substr(0, end);
  rest_.remove_prefix(end);
  return true;
}

const Value* Key::FindValue(std::u16string_view value_name) const { return FindByName(values, value_name); }

// Finds an existing value in any case and keeps its first-written name. Otherwise it inserts an
// empty Value under the name as given. std::map nodes do not move, so the reference stays valid
// across later inserts.
Value& Key::Slot(std::u16string_view value_name) {
  auto it = values.find(value_name);
  if (it == values.end()) it = values.emplace(std::u16string(value_name), Value{}).first;
  return it->second;
}

void Key::SetValue(std::u16string_view value_name, ULONG type, std::span<const uint8_t> data) {
  Value& value = Slot(value_name);
  value.type = type;
  value.data.assign(data.begin(), data.end());
}

// Takes over the caller's buffer instead of copying it, as the importer does for each parsed
// value.
void Key::SetValue(std::u16string_view value_name, ULONG type, std::vector<uint8_t>&& data) {
  Value& value = Slot(value_name);
  value.type = type;
  value.data = std::move(data);
}

bool Key::DeleteValue(std::u16string_view value_name) {
  auto it = values.find(value_name);
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

// Builds root → Registry → Machine and User up front, because Create refuses to make keys above
// hive depth.
Tree::Tree() {
  auto& registry = root_.subkeys[u"Registry"];
  registry = std::make_unique<Key>();
  for (auto hive : kHives) registry->subkeys.emplace(hive, std::make_unique<Key>());
}

// Compares the path exactly, case included. A path that differs only in case misses here and walks
// the tree.
const Key* Tree::Remembered(std::u16string_view path) const {
  return last_key_ != nullptr && path == last_path_ ? last_key_ : nullptr;
}

void Tree::Remember(std::u16string_view path, const Key* key, size_t depth) const {
  if (key == nullptr || depth < kHiveDepth) return;  // what Create would not give
  last_path_.assign(path);
  last_key_ = key;
}

// Walks one name at a time from the root and stops with nullptr at the first missing name. For
// "\\Registry\\Machine\\Soft" it ends at depth 3, and that key is remembered.
const Key* Tree::Find(std::u16string_view path) const {
  if (const Key* known = Remembered(path)) return known;
  const Key* key = &root_;
  size_t depth = 0;
  PathNames names(path);
  for (std::u16string_view name; key != nullptr && names.Next(&name); ++depth) {
    auto* child = FindByName(key->subkeys, name);
    key = child != nullptr ? child->get() : nullptr;
  }
  Remember(path, key, depth);
  return key;
}

// Casting away const is sound here because *this is non-const, so the key it returns belongs to a
// mutable tree.
Key* Tree::Find(std::u16string_view path) { return const_cast<Key*>(std::as_const(*this).Find(path)); }

// A name already present in any case keeps its stored spelling. A missing name is created with the
// spelling given in the path. For "\\Registry\\Other\\X", "Other" is missing at depth 1, so the
// call returns nullptr and creates nothing.
Key* Tree::Create(std::u16string_view path) {
  if (const Key* known = Remembered(path)) return const_cast<Key*>(known);
  Key* key = &root_;
  size_t depth = 0;
  PathNames names(path);
  for (std::u16string_view name; names.Next(&name); ++depth) {
    auto it = key->subkeys.find(name);
    if (it == key->subkeys.end()) {
      if (depth < kHiveDepth) return nullptr;  // the hives are never made
      it = key->subkeys.emplace(std::u16string(name), std::make_unique<Key>()).first;
    }
    key = it->second.get();
  }
  // Paths such as "\\Registry" reach an existing key, but it lies above the hives.
  if (depth < kHiveDepth) return nullptr;
  Remember(path, key, depth);
  return key;
}

// Counting backslashes excludes the hives: "\\Registry\\User" has 2 and fails, while
// "\\Registry\\User\\A" has 3. The parent is found by the text before the last backslash. Erasing
// the unique_ptr frees the whole subtree.
bool Tree::Remove(std::u16string_view path) {
  if (size_t(std::count(path.begin(), path.end(), u'\\')) <= kHiveDepth) return false;
  const size_t last = path.rfind(u'\\');
  Key* parent = Find(path.substr(0, last));
  if (parent == nullptr) return false;
  auto it = parent->subkeys.find(path.substr(last + 1));
  if (it == parent->subkeys.end()) return false;
  last_key_ = nullptr;  // the remembered key may be the removed one or under it
  parent->subkeys.erase(it);
  return true;
}

// A function-local static is built once on first use, with thread-safe initialisation.
std::mutex& TreeMutex() {
  static std::mutex mutex;
  return mutex;
}

Tree& MachineTree() {
  static Tree tree;
  return tree;
}

// Move-assigning a fresh tree drops every key and also clears the remembered key.
void ClearTree() {
  WithTree([](Tree& tree) { tree = Tree(); });
}

}  // namespace ntk::registry

namespace harness::nt {

using ntk::registry::Key;
using ntk::registry::Tree;
using ntk::registry::WithTree;

namespace {

// Runs `with` on the key at `path`, or returns `missing` when there is none.
template <typename R, typename F>
R WithKey(std::u16string_view path, R missing, F&& with) {
  // Invalid paths return missing before the lock is taken.
  if (!ntk::registry::ValidPath(path)) return missing;
  return WithTree([&](Tree& tree) {
    const Key* key = tree.Find(path);
    return key != nullptr ? with(*key) : missing;
  });
}

void SetError(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
}

}  // namespace

// out may be null, which makes this a plain existence test. The type and bytes are copied out
// while the lock is held.
bool RegistryGet(std::u16string_view key, std::u16string_view name, RegistryValue* out) {
  return WithKey(key, false, [&](const Key& k) {
    const auto* value = k.FindValue(name);
    if (value != nullptr && out != nullptr) *out = {value->type, value->data};
    return value != nullptr;
  });
}

// Succeeds only for a REG_DWORD of exactly 4 bytes; otherwise *out is left unwritten. memcpy reads
// the bytes without depending on the buffer's alignment.
bool RegistryGetDword(std::u16string_view key, std::u16string_view name, ULONG* out) {
  RegistryValue value;
  if (!RegistryGet(key, name, &value) || value.type != REG_DWORD || value.data.size() != sizeof(ULONG)) return false;
  std::memcpy(out, value.data.data(), sizeof(ULONG));
  return true;
}

// Missing keys are created along the way. An invalid path, or one outside the hives, is ignored
// silently.
void RegistrySet(std::u16string_view key, std::u16string_view name, ULONG type, const void* data, size_t size) {
  if (!ntk::registry::ValidPath(key)) return;
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), size);
  WithTree([&](Tree& tree) {
    if (Key* k = tree.Create(key)) k->SetValue(name, type, bytes);
  });
}

void RegistrySetDword(std::u16string_view key, std::u16string_view name, ULONG value) {
  RegistrySet(key, name, REG_DWORD, &value, sizeof(value));
}

// The size includes the terminator: "ab" is stored as 6 bytes. This is the form the .reg export
// writes back as a quoted string.
void RegistrySetString(std::u16string_view key, std::u16string_view name, std::u16string_view value) {
  std::u16string terminated(value);
  RegistrySet(key, name, REG_SZ, terminated.c_str(), (terminated.size() + 1) * sizeof(char16_t));
}

bool RegistryDeleteKey(std::u16string_view key) {
  if (!ntk::registry::ValidPath(key)) return false;
  return WithTree([&](Tree& tree) { return tree.Remove(key); });
}

// Names come back in the map's case-insensitive order, each in its stored case.
std::vector<std::u16string> RegistryValueNames(std::u16string_view key) {
  return WithKey(key, std::vector<std::u16string>(), [](const Key& k) {
    std::vector<std::u16string> names;
    for (const auto& [name, value] : k.values) names.push_back(name);
    return names;
  });
}

std::vector<std::u16string> RegistrySubkeys(std::u16string_view key) {
  return WithKey(key, std::vector<std::u16string>(), [](const Key& k) {
    std::vector<std::u16string> names;
    for (const auto& [name, child] : k.subkeys) names.push_back(name);
    return names;
  });
}

void RegistryClear() { ntk::registry::ClearTree(); }

std::string RegistryExport() {
  return WithTree([](Tree& tree) { return ntk::registry::ExportText(tree); });
}

// Parsing fills a separate tree outside the lock. The machine tree is replaced only on success, so
// a bad file leaves it unchanged.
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

// The export text is built under the lock; the file is then written outside it.
bool RegistrySave(const std::filesystem::path& file, std::string* error) {
  std::string message;
  if (hostfile::ReplaceWhole(file, RegistryExport(), &message)) return true;
  SetError(error, std::move(message));
  return false;
}

}  // namespace harness::nt
