// Object bags: items go with their owner through their free callbacks; removal, duplicates,
// faults and _KsEdit.
#include <cstring>

#include "ks_test_stack.h"

namespace kstest {
namespace {

using Events = std::vector<std::string>;
// Every block from NewItem carries this tag in the harness pool.
constexpr ULONG kTag = 'tseT';

// Tracked pool, so any item neither freed by the bag nor by the test makes TearDown's CheckClean
// fail.
PVOID NewItem(size_t size = 16) { return ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag); }

// The bag hands each item to its callback, which must free it; the journal entry shows which
// callback ran and when.
void FreeFirst(PVOID item) {
  Record("free first");
  ExFreePool(item);
}
void FreeSecond(PVOID item) {
  Record("free second");
  ExFreePool(item);
}

class ObjectBagTest : public KsStackTest {
 protected:
  // The device is added but not started, and the journal is cleared so only events after AddDevice
  // count.
  void SetUp() override {
    KsStackTest::SetUp();
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
    journal.clear();
    bag_ = device()->Bag;
  }
  size_t Count() const { return harness::ks::ObjectBagCount(bag_); }
  KSOBJECT_BAG bag_ = nullptr;
};

TEST_F(ObjectBagTest, ItemsAreFreedWithTheDeviceNewestFirst) {
  ASSERT_EQ(KsAddItemToObjectBag(bag_, NewItem(), FreeFirst), STATUS_SUCCESS);
  ASSERT_EQ(KsAddItemToObjectBag(bag_, NewItem(), nullptr), STATUS_SUCCESS);  // ExFreePool
  ASSERT_EQ(KsAddItemToObjectBag(bag_, NewItem(), FreeSecond), STATUS_SUCCESS);
  EXPECT_EQ(Count(), 3u);
  ASSERT_EQ(harness::ks::SendPnp(pdo_, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  // The minidriver's Remove and the lower REMOVE come first, then items newest first; the middle
  // item has no callback, so it is freed with no journal entry.
  EXPECT_EQ(journal, (Events{"Remove", "lower REMOVE", "free second", "free first"}));
  // TearDown's CheckClean shows the item without a callback went back to the pool too.
}

TEST_F(ObjectBagTest, RemoveTakesTheItemOutAndFreesItOnlyWhenAsked) {
  PVOID kept = NewItem();
  PVOID freed = NewItem();
  ASSERT_EQ(KsAddItemToObjectBag(bag_, kept, FreeFirst), STATUS_SUCCESS);
  ASSERT_EQ(KsAddItemToObjectBag(bag_, freed, FreeSecond), STATUS_SUCCESS);
  // Returns how many entries were removed: 1, then 0 because the item is already out; FALSE leaves
  // the memory to the caller, hence ExFreePool(kept) at the end.
  EXPECT_EQ(KsRemoveItemFromObjectBag(bag_, kept, FALSE), 1u);
  EXPECT_EQ(KsRemoveItemFromObjectBag(bag_, kept, FALSE), 0u);
  EXPECT_EQ(KsRemoveItemFromObjectBag(bag_, freed, TRUE), 1u);
  EXPECT_EQ(journal, Events{"free second"});
  EXPECT_EQ(Count(), 0u);
  ExFreePool(kept);
}

TEST_F(ObjectBagTest, AnItemIsInABagOnceAndFreedOnce) {
  PVOID item = NewItem();
  ASSERT_EQ(KsAddItemToObjectBag(bag_, item, FreeFirst), STATUS_SUCCESS);
  // A second add of the same pointer succeeds but adds no entry, so removal runs FreeFirst once.
  ASSERT_EQ(KsAddItemToObjectBag(bag_, item, FreeFirst), STATUS_SUCCESS);
  EXPECT_EQ(Count(), 1u);
  ASSERT_EQ(harness::ks::SendPnp(pdo_, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "free first"), 1);
}

TEST_F(ObjectBagTest, FailedAddLeavesTheItemToTheCaller) {
  PVOID item = NewItem();
  // One-shot fault: the item stays out of the bag and still belongs to the caller until the add at
  // the end succeeds.
  harness::ks::FailNextObjectBagAdd(STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(KsAddItemToObjectBag(bag_, item, FreeFirst), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(Count(), 0u);
  // Fails the bag's own entry allocation, which shows as STATUS_INSUFFICIENT_RESOURCES with the
  // bag unchanged.
  harness::nt::FailNthAllocation(1);
  EXPECT_EQ(KsAddItemToObjectBag(bag_, item, FreeFirst), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(KsAddItemToObjectBag(bag_, item, FreeFirst), STATUS_SUCCESS);  // faults were one-shot
  EXPECT_EQ(Count(), 1u);
}

TEST_F(ObjectBagTest, TheNthAddFailsAfterTheOnesBeforeItSucceed) {
  PVOID items[3] = {NewItem(), NewItem(), NewItem()};
  // Only the second add fails; items[1] never enters the bag, so the test frees it, while
  // TearDown's remove frees the other two.
  harness::ks::FailNthObjectBagAdd(2, STATUS_NO_MEMORY);
  EXPECT_EQ(KsAddItemToObjectBag(bag_, items[0], nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KsAddItemToObjectBag(bag_, items[1], nullptr), STATUS_NO_MEMORY);
  EXPECT_EQ(KsAddItemToObjectBag(bag_, items[2], nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Count(), 2u);
  ExFreePool(items[1]);
}

struct Record12 {
  ULONG a, b, c;
};

TEST_F(ObjectBagTest, EditCopiesAnItemIntoTheBagOnce) {
  static const Record12 kConstant = {1, 2, 3};
  const Record12* editable = &kConstant;
  constexpr ULONG kEditTag = 'tidE';
  // New size 16 and old size 12: allocates a 16-byte block with kEditTag, copies the 12 bytes,
  // zeroes the last 4 (ULONG index 3), puts the block in the bag and points editable at it.
  ASSERT_EQ(_KsEdit(bag_, (PVOID*)&editable, 16, sizeof(Record12), kEditTag), STATUS_SUCCESS);
  ASSERT_NE(editable, &kConstant);
  EXPECT_EQ(std::memcmp(editable, &kConstant, sizeof(Record12)), 0);
  EXPECT_EQ(reinterpret_cast<const ULONG*>(editable)[3], 0u);  // the grown tail is zeroed
  EXPECT_EQ(Count(), 1u);
  auto pool = harness::nt::LivePool();
  EXPECT_TRUE(std::any_of(pool.begin(), pool.end(),
                          [](const auto& b) { return b.tag == kEditTag && b.size == 16; }));

  const Record12* first_copy = editable;
  // The pointer already refers to a block in this bag, so the second edit keeps that block and
  // adds nothing.
  ASSERT_EQ(_KsEdit(bag_, (PVOID*)&editable, 16, sizeof(Record12), kEditTag), STATUS_SUCCESS);
  EXPECT_EQ(editable, first_copy);
  EXPECT_EQ(Count(), 1u);
}

TEST_F(ObjectBagTest, FailedEditKeepsTheOriginal) {
  static const Record12 kConstant = {1, 2, 3};
  const Record12* editable = &kConstant;
  harness::ks::FailNextObjectBagAdd();
  // KsEdit passes the size of *editable as both the old and the new size, and uses the device's
  // bag; on failure the caller's pointer is left unchanged.
  EXPECT_EQ(KsEdit(device(), &editable, 'tidE'), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(editable, &kConstant);
  harness::nt::FailNthAllocation(1);
  EXPECT_EQ(KsEdit(device(), &editable, 'tidE'), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(editable, &kConstant);
  // Neither failed edit left a copy in the bag.
  EXPECT_EQ(Count(), 0u);
}

}  // namespace
}  // namespace kstest
