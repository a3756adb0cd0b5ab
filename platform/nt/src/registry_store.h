// The registry of the kernel stand-in: a tree of keys with typed values under the two hives
// \Registry\Machine and \Registry\User. Names compare case-insensitively and keep the case
// they were first written with.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nt_harness.h"

namespace ntk::registry {

using KeyPath = std::vector<std::u16string>;
using NameList = std::vector<std::u16string_view>;  // names inside a path text the caller keeps

// Splits "\Registry\Machine\..." into its names; false for a path that does not start with a
// backslash or has an empty name.
bool ParsePath(std::u16string_view path, KeyPath* out);
bool SplitPath(std::u16string_view path, NameList* out);
std::u16string JoinPath(const KeyPath& path);

// Orders names as their upper-case forms order, so a name is found in any case without
// making its upper-case copy.
struct NoCaseLess {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const;
};

struct Value {
  std::u16string name;
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

struct Key {
  std::u16string name;
  std::map<std::u16string, Value, NoCaseLess> values;                // by upper-case name
  std::map<std::u16string, std::unique_ptr<Key>, NoCaseLess> subkeys;  // by upper-case name

  const Value* FindValue(std::u16string_view value_name) const;
  void SetValue(std::u16string_view value_name, ULONG type, std::vector<uint8_t> data);
  bool DeleteValue(std::u16string_view value_name);
};

// Not locked: the store below guards the machine's tree; an import builds its own.
class Tree {
 public:
  Tree();
  const Key* Find(const KeyPath& path) const;
  Key* Find(const KeyPath& path);
  // Creates the key and its missing parents; nullptr for a path outside the hives.
  Key* Create(const KeyPath& path);
  Key* Create(const NameList& path);
  // Removes a key below a hive with everything under it.
  bool Remove(const KeyPath& path);
  const Key& Root() const { return root_; }

 private:
  Key root_;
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
