// The kernel's registry routines over the machine's registry tree: query tables, writes,
// deletes and key checks, with a journal of changes and injectable write failures.
//
// Choices where the platform leaves room: a missing key with RTL_REGISTRY_OPTIONAL is a
// successful query that touches nothing; a SUBKEY entry naming a missing key fails the query
// with STATUS_OBJECT_NAME_NOT_FOUND; REG_EXPAND_SZ data reach a query routine unexpanded as
// REG_SZ; DIRECT data longer than 4 bytes are stored only under the negative-size convention
// (anything else is STATUS_BUFFER_TOO_SMALL with nothing written); RTL_REGISTRY_HANDLE and
// RTL_REGISTRY_USER are refused with STATUS_INVALID_PARAMETER.
#include <mutex>
#include <optional>
#include <string>

#include "nt_internal.h"
#include "passive_level.h"
#include "registry_store.h"
#include "text.h"

namespace ntk {
namespace {

using registry::KeyPath;

struct RegistryKernelState {
  std::mutex mutex;
  std::vector<harness::nt::RegistryWrite> journal;
  std::vector<std::pair<std::u16string, NTSTATUS>> write_faults;
};

RegistryKernelState& KernelState() {
  static RegistryKernelState state;
  return state;
}

struct RelativeRoot {
  ULONG relative_to;
  std::u16string_view path;
};
constexpr RelativeRoot kRoots[] = {
    {RTL_REGISTRY_SERVICES, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services"},
    {RTL_REGISTRY_CONTROL, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control"},
    {RTL_REGISTRY_WINDOWS_NT, u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion"},
    {RTL_REGISTRY_DEVICEMAP, u"\\Registry\\Machine\\Hardware\\DeviceMap"},
};

std::u16string Text(PCWSTR text) { return text != nullptr ? std::u16string(text, WideLength(text)) : u""; }

// The absolute path RelativeTo and Path name. A path starting with a backslash is absolute
// whatever RelativeTo says.
NTSTATUS ResolveText(ULONG relative_to, PCWSTR path, std::u16string* text) {
  const ULONG base = relative_to & ~ULONG(RTL_REGISTRY_OPTIONAL);
  *text = Text(path);
  if (base != RTL_REGISTRY_ABSOLUTE && (text->empty() || (*text)[0] != u'\\')) {
    const RelativeRoot* root = nullptr;
    for (const auto& r : kRoots) {
      if (r.relative_to == base) root = &r;
    }
    if (root == nullptr) return STATUS_INVALID_PARAMETER;
    *text = std::u16string(root->path) + (text->empty() ? u"" : u"\\" + *text);
  }
  return STATUS_SUCCESS;
}

// The absolute path and its names.
NTSTATUS ResolvePath(ULONG relative_to, PCWSTR path, std::u16string* text, KeyPath* key) {
  const NTSTATUS status = ResolveText(relative_to, path, text);
  if (!NT_SUCCESS(status)) return status;
  return registry::ParsePath(*text, key) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
}

bool KeyExists(const KeyPath& path) {
  return registry::WithTree([&](registry::Tree& tree) { return tree.Find(path) != nullptr; });
}

std::optional<registry::Value> ReadValue(const KeyPath& path, std::u16string_view name) {
  return registry::WithTree([&](registry::Tree& tree) -> std::optional<registry::Value> {
    const auto* key = tree.Find(path);
    const auto* value = key != nullptr ? key->FindValue(name) : nullptr;
    if (value == nullptr) return std::nullopt;
    return *value;
  });
}

std::vector<registry::Value> ReadValues(const KeyPath& path) {
  return registry::WithTree([&](registry::Tree& tree) {
    std::vector<registry::Value> values;
    if (const auto* key = tree.Find(path)) {
      for (const auto& [upper, value] : key->values) values.push_back(value);
    }
    return values;
  });
}

void Journal(std::u16string key, std::u16string name, ULONG type, std::vector<uint8_t> data, bool deleted) {
  auto& state = KernelState();
  std::lock_guard lock(state.mutex);
  state.journal.push_back({std::move(key), std::move(name), type, std::move(data), deleted});
}

std::optional<NTSTATUS> WriteFault(std::u16string_view name) {
  auto& state = KernelState();
  std::lock_guard lock(state.mutex);
  for (const auto& [fault_name, status] : state.write_faults) {
    if (EqualsNoCase(fault_name, name)) return status;
  }
  return std::nullopt;
}

NTSTATUS DeleteValue(const std::u16string& key_text, const KeyPath& path, const std::u16string& name) {
  const bool deleted = registry::WithTree([&](registry::Tree& tree) {
    auto* key = tree.Find(path);
    return key != nullptr && key->DeleteValue(name);
  });
  if (!deleted) return STATUS_OBJECT_NAME_NOT_FOUND;
  Journal(key_text, name, REG_NONE, {}, true);
  return STATUS_SUCCESS;
}

bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Bytes of default data given with a length of 0: strings are measured up to their end.
ULONG DefaultLength(ULONG type, const void* data) {
  if (data == nullptr || !IsStringType(type)) return 0;
  const auto* text = static_cast<const char16_t*>(data);
  size_t n = WideLength(text) + 1;
  if (type == REG_MULTI_SZ) {
    while (text[n] != 0) n += WideLength(text + n) + 1;
    ++n;
  }
  return ULONG(n * sizeof(WCHAR));
}

// Stores string data in the counted string at `out`: into a pool buffer when it has none,
// else as much as its MaximumLength holds.
NTSTATUS StoreString(PUNICODE_STRING out, const uint8_t* data, ULONG length) {
  std::u16string text(length / sizeof(WCHAR), u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * sizeof(WCHAR));
  if (!text.empty() && text.back() == 0) text.pop_back();
  if (out->Buffer == nullptr) return MakePoolString(text, out) ? STATUS_SUCCESS : STATUS_NO_MEMORY;
  const size_t n = std::min(text.size(), size_t(out->MaximumLength / sizeof(WCHAR)));
  std::copy_n(text.begin(), n, out->Buffer);
  out->Length = USHORT(n * sizeof(WCHAR));
  if (out->Length + sizeof(WCHAR) <= out->MaximumLength) out->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const uint8_t* data, ULONG length) {
  if (entry.EntryContext == nullptr) return STATUS_INVALID_PARAMETER;
  if (IsStringType(type) && (entry.Flags & RTL_QUERY_REGISTRY_NOSTRING) == 0) {
    return StoreString(static_cast<PUNICODE_STRING>(entry.EntryContext), data, length);
  }
  if (length > sizeof(ULONG)) {
    LONG size;
    std::memcpy(&size, entry.EntryContext, sizeof(size));
    if (size >= 0 || uint64_t(-int64_t(size)) < length) return STATUS_BUFFER_TOO_SMALL;
  }
  if (length != 0) std::memcpy(entry.EntryContext, data, length);
  return STATUS_SUCCESS;
}

// One query-table run: the key in focus moves with SUBKEY and TOPKEY entries.
class Query {
 public:
  Query(KeyPath base, std::u16string base_text, PVOID context)
      : base_(std::move(base)), base_text_(std::move(base_text)), current_(base_), current_text_(base_text_),
        context_(context) {}

  NTSTATUS Run(PRTL_QUERY_REGISTRY_TABLE table) {
    for (auto* entry = table; entry->QueryRoutine != nullptr || entry->Name != nullptr; ++entry) {
      const NTSTATUS status = Entry(*entry);
      if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  }

 private:
  NTSTATUS Entry(const RTL_QUERY_REGISTRY_TABLE& entry) {
    const ULONG flags = entry.Flags;
    if (flags & RTL_QUERY_REGISTRY_TOPKEY) Focus(base_, base_text_);
    if (flags & RTL_QUERY_REGISTRY_SUBKEY) return Subkey(entry);
    if ((flags & RTL_QUERY_REGISTRY_DIRECT) ? entry.Name == nullptr : entry.QueryRoutine == nullptr) {
      return STATUS_INVALID_PARAMETER;
    }
    if ((flags & RTL_QUERY_REGISTRY_NOVALUE) && entry.QueryRoutine != nullptr) {
      return Call(entry, Text(entry.Name), REG_NONE, nullptr, 0);
    }
    return entry.Name != nullptr ? Named(entry, Text(entry.Name)) : All(entry);
  }

  void Focus(const KeyPath& path, const std::u16string& text) {
    current_ = path;
    current_text_ = text;
  }

  NTSTATUS Subkey(const RTL_QUERY_REGISTRY_TABLE& entry) {
    KeyPath relative;
    if (entry.Name == nullptr || !registry::ParsePath(u"\\" + Text(entry.Name), &relative)) {
      return STATUS_INVALID_PARAMETER;
    }
    KeyPath path = base_;
    path.insert(path.end(), relative.begin(), relative.end());
    Focus(path, base_text_ + u"\\" + Text(entry.Name));
    if (!KeyExists(current_)) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (entry.QueryRoutine == nullptr) return STATUS_SUCCESS;
    if (entry.Flags & RTL_QUERY_REGISTRY_NOVALUE) return Call(entry, Text(entry.Name), REG_NONE, nullptr, 0);
    return All(entry);
  }

  NTSTATUS Named(const RTL_QUERY_REGISTRY_TABLE& entry, const std::u16string& name) {
    const auto value = ReadValue(current_, name);
    if (!value) return Missing(entry);
    if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
      const ULONG expected = entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
      if (value->type != expected || (value->type == REG_DWORD && value->data.size() != sizeof(ULONG))) {
        return STATUS_OBJECT_TYPE_MISMATCH;
      }
    }
    return DeliverAndDelete(entry, name, *value);
  }

  NTSTATUS All(const RTL_QUERY_REGISTRY_TABLE& entry) {
    const auto values = ReadValues(current_);
    if (values.empty()) return Missing(entry);
    for (const auto& value : values) {
      const NTSTATUS status = DeliverAndDelete(entry, value.name, value);
      if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  }

  // A routine sees the name the entry asked for, or the stored name when enumerating.
  NTSTATUS DeliverAndDelete(const RTL_QUERY_REGISTRY_TABLE& entry, const std::u16string& name,
                            const registry::Value& value) {
    const NTSTATUS status = Deliver(entry, name, value.type, value.data.data(), ULONG(value.data.size()));
    if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE)) {
      DeleteValue(current_text_, current_, value.name);
    }
    return status;
  }

  NTSTATUS Missing(const RTL_QUERY_REGISTRY_TABLE& entry) {
    if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
    const ULONG type_mask = (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) ? 0x00FFFFFF : 0xFFFFFFFF;
    const ULONG type = entry.DefaultType & type_mask;
    if (type == REG_NONE) return STATUS_SUCCESS;
    const ULONG length = entry.DefaultLength != 0 ? entry.DefaultLength : DefaultLength(type, entry.DefaultData);
    return Deliver(entry, Text(entry.Name), type, static_cast<const uint8_t*>(entry.DefaultData), length);
  }

  NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, const std::u16string& name, ULONG type,
                   const uint8_t* data, ULONG length) {
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) return StoreDirect(entry, type, data, length);
    const bool expand = (entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) == 0;
    if (expand && type == REG_MULTI_SZ) return EachString(entry, name, data, length);
    return Call(entry, name, expand && type == REG_EXPAND_SZ ? REG_SZ : type, data, length);
  }

  // A REG_MULTI_SZ reaches the routine one REG_SZ string at a time.
  NTSTATUS EachString(const RTL_QUERY_REGISTRY_TABLE& entry, const std::u16string& name, const uint8_t* data,
                      ULONG length) {
    std::u16string all(length / sizeof(WCHAR), u'\0');
    if (!all.empty()) std::memcpy(all.data(), data, all.size() * sizeof(WCHAR));
    for (size_t start = 0; start < all.size() && all[start] != 0;) {
      const size_t end = std::min(all.find(u'\0', start), all.size());
      std::u16string one = all.substr(start, end - start) + u'\0';
      const NTSTATUS status = Call(entry, name, REG_SZ, reinterpret_cast<const uint8_t*>(one.data()),
                                   ULONG(one.size() * sizeof(WCHAR)));
      if (!NT_SUCCESS(status)) return status;
      start = end + 1;
    }
    return STATUS_SUCCESS;
  }

  NTSTATUS Call(const RTL_QUERY_REGISTRY_TABLE& entry, std::u16string name, ULONG type, const uint8_t* data,
                ULONG length) {
    std::vector<uint8_t> copy(data, data + (data != nullptr ? length : 0));
    return entry.QueryRoutine(name.data(), type, copy.empty() ? nullptr : copy.data(), ULONG(copy.size()),
                              context_, entry.EntryContext);
  }

  KeyPath base_;
  std::u16string base_text_;
  KeyPath current_;
  std::u16string current_text_;
  PVOID context_;
};

}  // namespace

void ResetRegistryState() {
  registry::ClearTree();
  auto& state = KernelState();
  std::lock_guard lock(state.mutex);
  state.journal.clear();
  state.write_faults.clear();
}

}  // namespace ntk

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment) {
  UNREFERENCED_PARAMETER(Environment);
  ntk::CheckPassiveLevel("RtlQueryRegistryValues");
  if (QueryTable == nullptr) return STATUS_INVALID_PARAMETER;
  std::u16string text;
  ntk::KeyPath path;
  const NTSTATUS status = ntk::ResolvePath(RelativeTo, Path, &text, &path);
  if (!NT_SUCCESS(status)) return status;
  if (!ntk::KeyExists(path)) {
    return (RelativeTo & RTL_REGISTRY_OPTIONAL) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  }
  return ntk::Query(path, text, Context).Run(QueryTable);
}

NTSTATUS RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                  PVOID Environment) {
  return RtlQueryRegistryValues(RelativeTo, Path, QueryTable, Context, Environment);
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength) {
  ntk::CheckPassiveLevel("RtlWriteRegistryValue");
  std::u16string text;
  NTSTATUS status = ntk::ResolveText(RelativeTo, Path, &text);
  ntk::registry::NameList path;  // names inside `text`
  if (NT_SUCCESS(status) && !ntk::registry::SplitPath(text, &path)) status = STATUS_OBJECT_NAME_INVALID;
  if (!NT_SUCCESS(status)) return status;
  if (ValueData == nullptr && ValueLength != 0) return STATUS_INVALID_PARAMETER;
  const std::u16string name = ntk::Text(ValueName);
  if (const auto fault = ntk::WriteFault(name)) return *fault;
  const auto* bytes = static_cast<const uint8_t*>(ValueData);
  std::vector<uint8_t> data(bytes, bytes + (bytes != nullptr ? ValueLength : 0));
  const bool written = ntk::registry::WithTree([&](ntk::registry::Tree& tree) {
    auto* key = tree.Create(path);
    if (key != nullptr) key->SetValue(name, ValueType, data);
    return key != nullptr;
  });
  if (!written) return STATUS_OBJECT_NAME_NOT_FOUND;
  ntk::Journal(std::move(text), name, ValueType, std::move(data), false);
  return STATUS_SUCCESS;
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
  ntk::CheckPassiveLevel("RtlDeleteRegistryValue");
  std::u16string text;
  ntk::KeyPath path;
  const NTSTATUS status = ntk::ResolvePath(RelativeTo, Path, &text, &path);
  return NT_SUCCESS(status) ? ntk::DeleteValue(text, path, ntk::Text(ValueName)) : status;
}

NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
  ntk::CheckPassiveLevel("RtlCreateRegistryKey");
  std::u16string text;
  ntk::KeyPath path;
  const NTSTATUS status = ntk::ResolvePath(RelativeTo, Path, &text, &path);
  if (!NT_SUCCESS(status)) return status;
  const bool created = ntk::registry::WithTree([&](ntk::registry::Tree& tree) { return tree.Create(path) != nullptr; });
  return created ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
  ntk::CheckPassiveLevel("RtlCheckRegistryKey");
  std::u16string text;
  ntk::KeyPath path;
  const NTSTATUS status = ntk::ResolvePath(RelativeTo, Path, &text, &path);
  if (!NT_SUCCESS(status)) return status;
  return ntk::KeyExists(path) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

namespace harness::nt {

std::vector<RegistryWrite> RegistryJournal() {
  auto& state = ntk::KernelState();
  std::lock_guard lock(state.mutex);
  return state.journal;
}

void ClearRegistryJournal() {
  auto& state = ntk::KernelState();
  std::lock_guard lock(state.mutex);
  state.journal.clear();
}

void FailRegistryWrite(std::u16string_view name, NTSTATUS status) {
  auto& state = ntk::KernelState();
  std::lock_guard lock(state.mutex);
  state.write_faults.emplace_back(name, status);
}

void ClearRegistryFaults() {
  auto& state = ntk::KernelState();
  std::lock_guard lock(state.mutex);
  state.write_faults.clear();
}

}  // namespace harness::nt
