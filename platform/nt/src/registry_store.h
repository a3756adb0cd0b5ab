// The registry of the kernel stand-in: a tree of keys with typed values under the two hives
// \Registry\Machine and \Registry\User. Names compare case-insensitively and keep the case
// they were first written with.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nt_harness.h"

namespace ntk::registry {

// A key path is its text, "\Registry\Machine\...": the names after each backslash. A valid
// path starts with a backslash and has no empty name and at most 512 names; `ValidNames` checks
// the names of a path given without its first backslash ("a\b\c").
bool ValidPath(std::u16string_view path);
bool ValidNames(std::u16string_view names);

// The names of a path, one after another, as views into the path's text.
class PathNames {
 public:
  explicit PathNames(std::u16string_view path) : rest_(path) {}
  bool Next(std::u16string_view* name);

 private:
  std::u16string_view rest_;
};

// Orders names as their upper-case forms order, so a name is found in any case without
// making its upper-case copy.
struct NoCaseLess {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const;
};

struct Value {
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

// A key's values and subkeys are kept under the name they were first written with.
struct Key {
  std::map<std::u16string, Value, NoCaseLess> values;
  std::map<std::u16string, std::unique_ptr<Key>, NoCaseLess> subkeys;

  const Value* FindValue(std::u16string_view value_name) const;
  // The data are copied into the value's own buffer (kept when the value is written again).
  void SetValue(std::u16string_view value_name, ULONG type, std::span<const uint8_t> data);
  void SetValue(std::u16string_view value_name, ULONG type, std::vector<uint8_t>&& data);
  bool DeleteValue(std::u16string_view value_name);

 private:
  Value& Slot(std::u16string_view value_name);
};

// Not locked: the store below guards the machine's tree; an import builds its own. Paths
// given to it are valid paths.
class Tree {
 public:
  Tree();
  const Key* Find(std::u16string_view path) const;
  Key* Find(std::u16string_view path);
  // Creates the key and its missing parents; nullptr for a path outside the hives.
  Key* Create(std::u16string_view path);
  // Removes a key below a hive with everything under it.
  bool Remove(std::u16string_view path);
  const Key& Root() const { return root_; }

 private:
  const Key* Remembered(std::u16string_view path) const;
  void Remember(std::u16string_view path, const Key* key, size_t depth) const;

  Key root_;
  // The key found or made last below the hives, under the path it was reached by: a driver
  // reads and writes one key's values in a row. Forgotten when any key is removed.
  mutable std::u16string last_path_;
  mutable const Key* last_key_ = nullptr;
};

// .reg text of a tree, and a tree from such text (false with a message naming the line).
std::string ExportText(const Tree& tree);
bool ImportText(std::string_view text, Tree* tree, std::string* error);

// The machine's registry. `with` runs under the store's lock; it must not call back into the
// kernel.
std::mutex& TreeMutex();
Tree& MachineTree();
void ClearTree();

template <typename F>
auto WithTree(F&& with) {
  std::lock_guard lock(TreeMutex());
  return with(MachineTree());
}

}  // namespace ntk::registry
