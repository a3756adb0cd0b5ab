// The one way the driver reads registry values: a query table of direct 32-bit entries
// ended by an all-zero entry, sent to RtlQueryRegistryValuesEx when the system has it (the
// legacy build always calls RtlQueryRegistryValues), relative to an absolute path.
#pragma once

#include "lumacap.h"

// The private software key that all cameras share (instance entries).
#define LUMACAP_PRIVATE_KEY_PATH u"\\Registry\\MACHINE\\SOFTWARE\\Kelvor\\VIDPOD\\lumacap"

// Registry lookup flags of the readers.
#define REGISTRY_LOOKUP_REQUIRED (RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED)
#define REGISTRY_LOOKUP_OPTIONAL RTL_QUERY_REGISTRY_DIRECT

// Runs the query table against the key at `path`. Every entry stores only REG_DWORD data of
// exactly four bytes; any other type or size counts as a missing value. The call fills in the
// entries' type-check fields (Flags, DefaultType, DefaultData, DefaultLength).
NTSTATUS QueryRegistryTable(PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table);

// A zeroed query table of `entries` entries in paged pool, freed with ExFreePoolWithTag and
// LUMACAP_TAG_DEVICE; NULL when no memory is left.
PRTL_QUERY_REGISTRY_TABLE AllocateQueryTable(ULONG entries);

// Fills one direct entry and moves `entry` to the next.
void AddQueryEntry(PRTL_QUERY_REGISTRY_TABLE& entry, ULONG flags, PCWSTR name, PVOID destination);

// One value into *value (left unchanged when the lookup fails).
NTSTATUS QueryRegistryDword(PCWSTR path, PCWSTR name, ULONG flags, PULONG value);
