// Object bags: the items a KS object frees when it goes, each with its free callback.
// Entries are pool blocks, newest first, so a bag frees in the reverse order of addition.
#include <cstring>

#include "ks_internal.h"

namespace ksk {
namespace {

// A singly linked node per item; the bag's head is the newest entry.
struct BagEntry {
  BagEntry* next;
  PVOID item;
  PFNKSFREE free;
};

struct Bag {
  std::mutex lock;
  BagEntry* newest = nullptr;
};

Bag* AsBag(KSOBJECT_BAG bag) { return static_cast<Bag*>(bag); }

// An item added without a callback is freed with ExFreePool.
void FreeItem(PVOID item, PFNKSFREE free) {
  if (free) {
    free(item);
  } else {
    ExFreePool(item);
  }
}

bool Contains(Bag* bag, PVOID item) {
  for (BagEntry* e = bag->newest; e; e = e->next) {
    if (e->item == item) return true;
  }
  return false;
}

// Unlinks the entry of `item`; NULL when the item is not in the bag.
BagEntry* Unlink(Bag* bag, PVOID item) {
  // Walking the link pointers lets the head and interior entries be removed by the same store.
  for (BagEntry** link = &bag->newest; *link; link = &(*link)->next) {
    if ((*link)->item == item) {
      BagEntry* entry = *link;
      *link = entry->next;
      return entry;
    }
  }
  return nullptr;
}

}  // namespace

KSOBJECT_BAG CreateBag() { return PoolNew<Bag>(kBagTag); }

// No lock is taken, and entries are freed newest first, so an item added after another is freed
// before it.
void FreeBag(KSOBJECT_BAG bag) {
  Bag* b = AsBag(bag);
  while (BagEntry* entry = b->newest) {
    b->newest = entry->next;
    FreeItem(entry->item, entry->free);
    ExFreePoolWithTag(entry, kBagTag);
  }
  PoolDelete(b, kBagTag);
}

// The count is taken under the bag lock.
size_t BagItemCount(KSOBJECT_BAG bag) {
  Bag* b = AsBag(bag);
  std::lock_guard lock(b->lock);
  size_t count = 0;
  for (BagEntry* e = b->newest; e; e = e->next) ++count;
  return count;
}

}  // namespace ksk

NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, PFNKSFREE Free) {
  NTSTATUS fault;
  // An injected fault fails the addition before the bag is touched.
  if (ksk::TakeBagAddFault(&fault)) return fault;
  ksk::Bag* bag = ksk::AsBag(ObjectBag);
  {
    std::lock_guard lock(bag->lock);
    // Adding an item already present succeeds without a second entry, so the item is freed only
    // once.
    if (ksk::Contains(bag, Item)) return STATUS_SUCCESS;
  }
  // The entry is allocated outside the lock and linked only after the lock is taken again.
  auto* entry = static_cast<ksk::BagEntry*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ksk::BagEntry), ksk::kBagTag));
  if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
  std::lock_guard lock(bag->lock);
  *entry = {bag->newest, Item, Free};
  bag->newest = entry;
  return STATUS_SUCCESS;
}

ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, BOOLEAN Free) {
  ksk::Bag* bag = ksk::AsBag(ObjectBag);
  ksk::BagEntry* entry;
  {
    std::lock_guard lock(bag->lock);
    entry = ksk::Unlink(bag, Item);
  }
  // 0 when the item is absent and 1 when it was removed. With Free false, the item itself is left
  // to the caller.
  if (!entry) return 0;
  if (Free) ksk::FreeItem(entry->item, entry->free);
  ExFreePoolWithTag(entry, ksk::kBagTag);
  return 1;
}

// An item already in the bag is kept as is. Otherwise a zeroed block of NewSize is filled with
// min(OldSize, NewSize) bytes of the old item and added to the bag with no callback. With OldSize
// 16 and NewSize 32, 16 bytes are copied and 16 stay zero. On failure the new block is freed and
// the caller's pointer is unchanged.
NTSTATUS _KsEdit(KSOBJECT_BAG ObjectBag, PVOID* PointerToPointerToItem, ULONG NewSize, ULONG OldSize, ULONG Tag) {
  {
    ksk::Bag* bag = ksk::AsBag(ObjectBag);
    std::lock_guard lock(bag->lock);
    if (*PointerToPointerToItem && ksk::Contains(bag, *PointerToPointerToItem)) return STATUS_SUCCESS;
  }
  PVOID copy = ExAllocatePoolWithTag(NonPagedPoolNx, NewSize, Tag);
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(copy, 0, NewSize);
  if (*PointerToPointerToItem) std::memcpy(copy, *PointerToPointerToItem, OldSize < NewSize ? OldSize : NewSize);
  NTSTATUS status = KsAddItemToObjectBag(ObjectBag, copy, nullptr);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(copy, Tag);
    return status;
  }
  *PointerToPointerToItem = copy;
  return STATUS_SUCCESS;
}
