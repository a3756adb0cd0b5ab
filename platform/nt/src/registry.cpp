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
#include <span>
#include <string>

#include "nt_internal.h"
#include "passive_level.h"
#include "registry_store.h"
#include "text.h"

namespace ntk {
namespace {

// One journal record: its texts and bytes are kept in the journal's two buffers, which a
// clear empties but keeps, so that recording a write allocates nothing once they have grown.
struct JournalRecord {
  size_t key_at, key_size;
  size_t name_at, name_size;
  size_t data_at, data_size;
  ULONG type;
  bool deleted;
};

struct RegistryKernelState {
  std::mutex mutex;
  std::vector<JournalRecord> journal;
  std::u16string journal_text;
  std::vector<uint8_t> journal_bytes;
  std::vector<std::pair<std::u16string, NTSTATUS>> write_faults;
};

RegistryKernelState& KernelState() {
  static RegistryKernelState state;
  return state;
}

// Empties the journal and keeps its room (state.mutex held).
void ClearJournalLocked(RegistryKernelState& state) {
  state.journal.clear();
  state.journal_text.clear();
  state.journal_bytes.clear();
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

std::u16string_view Text(PCWSTR text) { return text != nullptr ? std::u16string_view(text, WideLength(text)) : u""; }

// An absolute key path: the caller's own text, or a relative root and the caller's text
// joined in `joined`. It stays where it was made (`text` may view `joined`).
struct KeyText {
  KeyText() = default;
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;

  std::u16string_view text;
  std::u16string joined;
};

// The absolute path RelativeTo and Path name. A path starting with a backslash is absolute
// whatever RelativeTo says.
NTSTATUS ResolveText(ULONG relative_to, PCWSTR path, KeyText* key) {
  const ULONG base = relative_to & ~ULONG(RTL_REGISTRY_OPTIONAL);
  const std::u16string_view text = Text(path);
  key->text = text;
  if (base != RTL_REGISTRY_ABSOLUTE && (text.empty() || text[0] != u'\\')) {
    const RelativeRoot* root = nullptr;
    for (const auto& r : kRoots) {
      if (r.relative_to == base) root = &r;
    }
    if (root == nullptr) return STATUS_INVALID_PARAMETER;
    key->joined.assign(root->path);
    if (!text.empty()) key->joined.append(u"\\").append(text);
    key->text = key->joined;
  }
  return STATUS_SUCCESS;
}

// The absolute path, checked.
NTSTATUS ResolvePath(ULONG relative_to, PCWSTR path, KeyText* key) {
  const NTSTATUS status = ResolveText(relative_to, path, key);
  if (!NT_SUCCESS(status)) return status;
  return registry::ValidPath(key->text) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
}

bool KeyExists(std::u16string_view path) {
  return registry::WithTree([&](registry::Tree& tree) { return tree.Find(path) != nullptr; });
}

// Copies a value's type and data (into `data`, whose room is reused) and, when asked, the name
// it is stored under; false when there is no such value.
bool ReadValue(std::u16string_view path, std::u16string_view name, ULONG* type, std::vector<uint8_t>* data,
               std::u16string* stored_name) {
  return registry::WithTree([&](registry::Tree& tree) {
    const auto* key = tree.Find(path);
    if (key == nullptr) return false;
    auto it = key->values.find(name);
    if (it == key->values.end()) return false;
    *type = it->second.type;
    data->assign(it->second.data.begin(), it->second.data.end());
    if (stored_name != nullptr) stored_name->assign(it->first);
    return true;
  });
}

struct NamedValue {
  std::u16string name;
  registry::Value value;
};

std::vector<NamedValue> ReadValues(std::u16string_view path) {
  return registry::WithTree([&](registry::Tree& tree) {
    std::vector<NamedValue> values;
    if (const auto* key = tree.Find(path)) {
      for (const auto& [name, value] : key->values) values.push_back({name, value});
    }
    return values;
  });
}

void Journal(std::u16string_view key, std::u16string_view name, ULONG type, std::span<const uint8_t> data,
             bool deleted) {
  auto& state = KernelState();
  std::lock_guard lock(state.mutex);
  JournalRecord record{};
  record.key_at = state.journal_text.size();
  record.key_size = key.size();
  state.journal_text += key;
  record.name_at = state.journal_text.size();
  record.name_size = name.size();
  state.journal_text += name;
  record.data_at = state.journal_bytes.size();
  record.data_size = data.size();
  state.journal_bytes.insert(state.journal_bytes.end(), data.begin(), data.end());
  record.type = type;
  record.deleted = deleted;
  state.journal.push_back(record);
}

std::optional<NTSTATUS> WriteFault(std::u16string_view name) {
  auto& state = KernelState();
  std::lock_guard lock(state.mutex);
  for (const auto& [fault_name, status] : state.write_faults) {
    if (EqualsNoCase(fault_name, name)) return status;
  }
  return std::nullopt;
}

NTSTATUS DeleteValue(std::u16string_view key_text, std::u16string_view name) {
  const bool deleted = registry::WithTree([&](registry::Tree& tree) {
    auto* key = tree.Find(key_text);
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
  Query(std::u16string_view base, PVOID context) : base_(base), current_(base), context_(context) {}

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
    if (flags & RTL_QUERY_REGISTRY_TOPKEY) current_ = base_;
    if (flags & RTL_QUERY_REGISTRY_SUBKEY) return Subkey(entry);
    if ((flags & RTL_QUERY_REGISTRY_DIRECT) ? entry.Name == nullptr : entry.QueryRoutine == nullptr) {
      return STATUS_INVALID_PARAMETER;
    }
    if ((flags & RTL_QUERY_REGISTRY_NOVALUE) && entry.QueryRoutine != nullptr) {
      return Call(entry, Text(entry.Name), REG_NONE, nullptr, 0);
    }
    return entry.Name != nullptr ? Named(entry, Text(entry.Name)) : All(entry);
  }

  NTSTATUS Subkey(const RTL_QUERY_REGISTRY_TABLE& entry) {
    const std::u16string_view name = Text(entry.Name);
    if (entry.Name == nullptr || !registry::ValidNames(name)) return STATUS_INVALID_PARAMETER;
    subkey_.assign(base_).append(u"\\").append(name);
    current_ = subkey_;
    if (!KeyExists(current_)) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (entry.QueryRoutine == nullptr) return STATUS_SUCCESS;
    if (entry.Flags & RTL_QUERY_REGISTRY_NOVALUE) return Call(entry, name, REG_NONE, nullptr, 0);
    return All(entry);
  }

  NTSTATUS Named(const RTL_QUERY_REGISTRY_TABLE& entry, std::u16string_view name) {
    const bool deleting = (entry.Flags & RTL_QUERY_REGISTRY_DELETE) != 0;
    ULONG type;
    if (!ReadValue(current_, name, &type, &data_, deleting ? &stored_name_ : nullptr)) return Missing(entry);
    if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
      const ULONG expected = entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
      if (type != expected || (type == REG_DWORD && data_.size() != sizeof(ULONG))) {
        return STATUS_OBJECT_TYPE_MISMATCH;
      }
    }
    return DeliverAndDelete(entry, name, stored_name_, type, data_);
  }

  NTSTATUS All(const RTL_QUERY_REGISTRY_TABLE& entry) {
    const auto values = ReadValues(current_);
    if (values.empty()) return Missing(entry);
    for (const auto& [name, value] : values) {
      const NTSTATUS status = DeliverAndDelete(entry, name, name, value.type, value.data);
      if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  }

  // A routine sees the name the entry asked for, or the stored name when enumerating; a
  // delete removes the value under its stored name.
  NTSTATUS DeliverAndDelete(const RTL_QUERY_REGISTRY_TABLE& entry, std::u16string_view name,
                            std::u16string_view stored_name, ULONG type, const std::vector<uint8_t>& data) {
    const NTSTATUS status = Deliver(entry, name, type, data.data(), ULONG(data.size()));
    if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE)) DeleteValue(current_, stored_name);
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

  NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, std::u16string_view name, ULONG type, const uint8_t* data,
                   ULONG length) {
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) return StoreDirect(entry, type, data, length);
    const bool expand = (entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) == 0;
    if (expand && type == REG_MULTI_SZ) return EachString(entry, name, data, length);
    return Call(entry, name, expand && type == REG_EXPAND_SZ ? REG_SZ : type, data, length);
  }

  // A REG_MULTI_SZ reaches the routine one REG_SZ string at a time.
  NTSTATUS EachString(const RTL_QUERY_REGISTRY_TABLE& entry, std::u16string_view name, const uint8_t* data,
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

  // A routine gets a name and data of its own for the call, made for it alone.
  NTSTATUS Call(const RTL_QUERY_REGISTRY_TABLE& entry, std::u16string_view name, ULONG type, const uint8_t* data,
                ULONG length) {
    std::u16string own_name(name);
    std::vector<uint8_t> copy(data, data + (data != nullptr ? length : 0));
    return entry.QueryRoutine(own_name.data(), type, copy.empty() ? nullptr : copy.data(), ULONG(copy.size()),
                              context_, entry.EntryContext);
  }

  std::u16string_view base_;
  std::u16string_view current_;  // base_ or subkey_
  std::u16string subkey_;
  PVOID context_;
  // What a named entry read, kept from entry to entry (a routine gets copies of its own).
  std::vector<uint8_t> data_;
  std::u16string stored_name_;
};

}  // namespace

void ResetRegistryState() {
  registry::ClearTree();
  auto& state = KernelState();
  std::lock_guard lock(state.mutex);
  ClearJournalLocked(state);
  state.write_faults.clear();
}

}  // namespace ntk

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment) {
  UNREFERENCED_PARAMETER(Environment);
  ntk::CheckPassiveLevel("RtlQueryRegistryValues");
  if (QueryTable == nullptr) return STATUS_INVALID_PARAMETER;
  ntk::KeyText key;
  const NTSTATUS status = ntk::ResolvePath(RelativeTo, Path, &key);
  if (!NT_SUCCESS(status)) return status;
  if (!ntk::KeyExists(key.text)) {
    return (RelativeTo & RTL_REGISTRY_OPTIONAL) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  }
  return ntk::Query(key.text, Context).Run(QueryTable);
}

NTSTATUS RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                  PVOID Environment) {
  return RtlQueryRegistryValues(RelativeTo, Path, QueryTable, Context, Environment);
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength) {
  ntk::CheckPassiveLevel("RtlWriteRegistryValue");
  ntk::KeyText key;
  const NTSTATUS status = ntk::ResolvePath(RelativeTo, Path, &key);
  if (!NT_SUCCESS(status)) return status;
  if (ValueData == nullptr && ValueLength != 0) return STATUS_INVALID_PARAMETER;
  const std::u16string_view name = ntk::Text(ValueName);
  if (const auto fault = ntk::WriteFault(name)) return *fault;
  const std::span<const uint8_t> data(static_cast<const uint8_t*>(ValueData), ValueData != nullptr ? ValueLength : 0);
  const bool written = ntk::registry::WithTree([&](ntk::registry::Tree& tree) {
    auto* k = tree.Create(key.text);
    if (k != nullptr) k->SetValue(name, ValueType, data);
    return k != nullptr;
  });
  if (!written) return STATUS_OBJECT_NAME_NOT_FOUND;
  ntk::Journal(key.text, name, ValueType, data, false);
  return STATUS_SUCCESS;
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
  ntk::CheckPassiveLevel("RtlDeleteRegistryValue");
  ntk::KeyText key;
  const NTSTATUS status = ntk::ResolvePath(RelativeTo, Path, &key);
  return NT_SUCCESS(status) ? ntk::DeleteValue(key.text, ntk::Text(ValueName)) : status;
}

NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
  ntk::CheckPassiveLevel("RtlCreateRegistryKey");
  ntk::KeyText key;
  const NTSTATUS status = ntk::ResolvePath(RelativeTo, Path, &key);
  if (!NT_SUCCESS(status)) return status;
  const bool created =
      ntk::registry::WithTree([&](ntk::registry::Tree& tree) { return tree.Create(key.text) != nullptr; });
  return created ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
  ntk::CheckPassiveLevel("RtlCheckRegistryKey");
  ntk::KeyText key;
  const NTSTATUS status = ntk::ResolvePath(RelativeTo, Path, &key);
  if (!NT_SUCCESS(status)) return status;
  return ntk::KeyExists(key.text) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

namespace harness::nt {

std::vector<RegistryWrite> RegistryJournal() {
  auto& state = ntk::KernelState();
  std::lock_guard lock(state.mutex);
  std::vector<RegistryWrite> writes;
  writes.reserve(state.journal.size());
  for (const ntk::JournalRecord& r : state.journal) {
    const auto* data = state.journal_bytes.data() + r.data_at;
    writes.push_back({state.journal_text.substr(r.key_at, r.key_size), state.journal_text.substr(r.name_at, r.name_size),
                      r.type, std::vector<uint8_t>(data, data + r.data_size), r.deleted});
  }
  return writes;
}

void ClearRegistryJournal() {
  auto& state = ntk::KernelState();
  std::lock_guard lock(state.mutex);
  ntk::ClearJournalLocked(state);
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
