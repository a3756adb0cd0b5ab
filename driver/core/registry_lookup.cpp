// The one way the driver reads registry values. Every entry of a query table stores a
// REG_DWORD of exactly four bytes into its 32-bit destination; a value of another type or
// size is handled as if it were missing, so nothing is ever written past a destination.
#include "registry_lookup.h"

namespace {

typedef NTSTATUS (*REGISTRY_QUERY_ROUTINE)(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table,
                                           PVOID context, PVOID environment);

constexpr ULONG kDwordTypeCheck = static_cast<ULONG>(REG_DWORD) << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;

// The legacy build always uses the original routine; the Windows 10 build takes the
// extended one whenever the running system exports it.
REGISTRY_QUERY_ROUTINE FindQueryRoutine() {
#if defined(LUMACAP_LEGACY_BUILD)
  return &RtlQueryRegistryValues;
#else
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"RtlQueryRegistryValuesEx");
  PVOID extended = MmGetSystemRoutineAddress(&name);
  return extended ? reinterpret_cast<REGISTRY_QUERY_ROUTINE>(extended) : &RtlQueryRegistryValues;
#endif
}

bool IsTableEnd(const RTL_QUERY_REGISTRY_TABLE& entry) { return !entry.QueryRoutine && !entry.Name; }

// Asks the platform to refuse any value that is not a 4-byte REG_DWORD. A refused value
// is reported as a type mismatch and nothing is stored; no default is ever supplied.
void RequireDwords(PRTL_QUERY_REGISTRY_TABLE table) {
  for (PRTL_QUERY_REGISTRY_TABLE entry = table; !IsTableEnd(*entry); ++entry) {
    entry->Flags |= RTL_QUERY_REGISTRY_TYPECHECK;
    entry->DefaultType = kDwordTypeCheck;
    entry->DefaultData = NULL;
    entry->DefaultLength = 0;
  }
}

// After a type mismatch the platform has stopped at the refused entry: the table is run
// again one entry at a time so that a refused value counts as missing. A required one ends
// the lookup as a missing required value does; an optional one is skipped.
NTSTATUS QueryEachEntry(REGISTRY_QUERY_ROUTINE query, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table) {
  for (PRTL_QUERY_REGISTRY_TABLE entry = table; !IsTableEnd(*entry); ++entry) {
    RTL_QUERY_REGISTRY_TABLE single[2] = {};
    single[0] = *entry;
    NTSTATUS status = query(RTL_REGISTRY_ABSOLUTE, path, single, NULL, NULL);
    if (status == STATUS_OBJECT_TYPE_MISMATCH) {
      if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
      continue;
    }
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS QueryRegistryTable(PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table) {
  if (!path || !table) return STATUS_INVALID_PARAMETER;
  RequireDwords(table);
  REGISTRY_QUERY_ROUTINE query = FindQueryRoutine();
  NTSTATUS status = query(RTL_REGISTRY_ABSOLUTE, path, table, NULL, NULL);
  if (status == STATUS_OBJECT_TYPE_MISMATCH) status = QueryEachEntry(query, path, table);
  return status;
}

PRTL_QUERY_REGISTRY_TABLE AllocateQueryTable(ULONG entries) {
  auto* table = static_cast<PRTL_QUERY_REGISTRY_TABLE>(
      ExAllocatePoolWithTag(PagedPool, entries * sizeof(RTL_QUERY_REGISTRY_TABLE), LUMACAP_TAG_DEVICE));
  if (table) RtlZeroMemory(table, entries * sizeof(RTL_QUERY_REGISTRY_TABLE));
  return table;
}

void AddQueryEntry(PRTL_QUERY_REGISTRY_TABLE& entry, ULONG flags, PCWSTR name, PVOID destination) {
  entry->Flags = flags;
  entry->Name = const_cast<PWSTR>(name);
  entry->EntryContext = destination;
  entry->DefaultType = REG_NONE;
  ++entry;
}

NTSTATUS QueryRegistryDword(PCWSTR path, PCWSTR name, ULONG flags, PULONG value) {
  if (!name || !value) return STATUS_INVALID_PARAMETER;
  ULONG data = *value;
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].Flags = flags;
  table[0].Name = const_cast<PWSTR>(name);
  table[0].EntryContext = &data;
  NTSTATUS status = QueryRegistryTable(path, table);
  if (NT_SUCCESS(status)) *value = data;
  return status;
}
