// Filter factories and filters: creation and its checks, reference strings, filter create and
// close through the factory, and factories that go at stop.
#include "ks_test_stack.h"

namespace kstest {
namespace {

using Events = std::vector<std::string>;
using harness::ks::FilterHandle;

// Bag free callback for the filter context; the record lets tests see when the filter's bag is
// emptied.
void FreeContext(PVOID item) {
  Record("free filter context");
  ExFreePool(item);
}

// Create keeps a context in the filter's bag, then answers as scripted.
NTSTATUS FilterCreate(PKSFILTER filter, PIRP irp) {
  // Putting the context in the filter's bag means it is freed when the filter goes, including
  // after a failed create, as FailedCreateFreesTheFilter checks.
  PVOID context = ExAllocatePoolWithTag(NonPagedPoolNx, 32, 'xtCF');
  KsAddItemToObjectBag(filter->Bag, context, FreeContext);
  filter->Context = context;
  EXPECT_EQ(KsGetFilterFromIrp(irp), filter);
  // Record returns the status scripted in results, so a test can make the create fail.
  return Record("FilterCreate");
}
NTSTATUS FilterClose(PKSFILTER filter, PIRP irp) {
  EXPECT_EQ(KsGetFilterFromIrp(irp), filter);
  return Record("FilterClose");
}

// Create and close only; the two null entries leave the filter without the later dispatch
// routines.
const KSFILTER_DISPATCH kFilterDispatch = {FilterCreate, FilterClose, nullptr, nullptr};
const GUID kCategories[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE};
// No pins and no nodes; the category count of 2 matches kCategories, and the strides are the full
// descriptor sizes the validity checks expect.
const KSFILTER_DESCRIPTOR kFilterDescriptor = {
    &kFilterDispatch, nullptr, KSFILTER_DESCRIPTOR_VERSION, 0, &KSNAME_Filter, 0, sizeof(KSPIN_DESCRIPTOR_EX),
    nullptr, 2, kCategories, 0, sizeof(KSNODE_DESCRIPTOR), nullptr, 0, nullptr, nullptr};

class FilterTest : public KsStackTest {
 protected:
  void SetUp() override {
    KsStackTest::SetUp();
    // Must be set before AddAndStart so the PostStart that start triggers creates a factory for
    // this descriptor.
    post_start_descriptor = &kFilterDescriptor;
    AddAndStart();
  }
  // Opens through the PDO by reference string; the status tells whether a factory matched the
  // name.
  NTSTATUS Open(std::u16string_view name, FilterHandle* filter) { return harness::ks::OpenFilter(pdo_, name, filter); }
  std::vector<harness::ks::FactoryInfo> Factories() const { return harness::ks::FilterFactories(device()); }
};

// The PostStart factory is the only one and is created with KSCREATE_ITEM_FREEONSTOP, so stop
// removes it.
TEST_F(FilterTest, PostStartFactoryIsOfferedUnderItsReference) {
  auto factories = Factories();
  ASSERT_EQ(factories.size(), 1u);
  EXPECT_EQ(factories[0].reference, u"GLOBAL");
  EXPECT_EQ(factories[0].descriptor, &kFilterDescriptor);
  EXPECT_EQ(factories[0].create_flags, static_cast<ULONG>(KSCREATE_ITEM_FREEONSTOP));
  EXPECT_EQ(factories[0].factory->FilterDescriptor, &kFilterDescriptor);
  EXPECT_NE(factories[0].factory->Bag, nullptr);
  EXPECT_EQ(KsGetDevice(factories[0].factory), device());
}

TEST_F(FilterTest, CreateAndCloseGoThroughTheFilterDispatch) {
  FilterHandle handle = nullptr;
  ASSERT_EQ(Open(u"GLOBAL", &handle), STATUS_SUCCESS);
  PKSFILTER filter = harness::ks::FilterOf(handle);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->Descriptor, &kFilterDescriptor);
  EXPECT_NE(filter->Context, nullptr);
  // The one bag item is the context that FilterCreate added.
  EXPECT_EQ(harness::ks::ObjectBagCount(filter->Bag), 1u);
  EXPECT_EQ(KsGetDevice(filter), device());
  EXPECT_EQ(Factories()[0].open_filters, 1u);

  EXPECT_EQ(harness::ks::CloseFilter(handle), STATUS_SUCCESS);
  // The context is freed after FilterClose, because the bag is emptied only once the close
  // dispatch has returned.
  EXPECT_EQ(journal, (Events{"FilterCreate", "FilterClose", "free filter context"}));
  EXPECT_EQ(Factories()[0].open_filters, 0u);
}

TEST_F(FilterTest, ReferenceIsMatchedWithoutCaseAndLeadingBackslash) {
  // Matching ignores case and strips one leading backslash.
  for (std::u16string_view name : {u"\\GLOBAL", u"global", u"GLOBAL"}) {
    FilterHandle handle = nullptr;
    ASSERT_EQ(Open(name, &handle), STATUS_SUCCESS);
    EXPECT_EQ(harness::ks::CloseFilter(handle), STATUS_SUCCESS);
  }
  // An empty name, a longer name, or two leading backslashes match no factory, so only the three
  // opens above reach FilterCreate.
  for (std::u16string_view name : {u"", u"GLOBALX", u"\\\\GLOBAL"}) {
    FilterHandle handle = nullptr;
    EXPECT_EQ(Open(name, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
  }
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "FilterCreate"), 3);
}

TEST_F(FilterTest, FailedCreateFreesTheFilter) {
  // The scripted failure still leaves the context in the bag, and freeing the filter then frees
  // it.
  results["FilterCreate"] = STATUS_INSUFFICIENT_RESOURCES;
  FilterHandle handle = nullptr;
  EXPECT_EQ(Open(u"GLOBAL", &handle), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(journal, (Events{"FilterCreate", "free filter context"}));
  EXPECT_EQ(Factories()[0].open_filters, 0u);
}

TEST_F(FilterTest, StopDeletesFactoriesMadeToGoAtStop) {
  // Created with flags 0, meaning without KSCREATE_ITEM_FREEONSTOP, so this factory survives the
  // stop while the PostStart factory goes.
  ASSERT_EQ(KsCreateFilterFactory(fdo(), &kFilterDescriptor, const_cast<PWSTR>(u"KEPT"), nullptr, 0, nullptr, nullptr,
                                  nullptr),
            STATUS_SUCCESS);
  ASSERT_EQ(harness::ks::SendPnp(pdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  auto factories = Factories();
  ASSERT_EQ(factories.size(), 1u);
  EXPECT_EQ(factories[0].reference, u"KEPT");
  FilterHandle handle = nullptr;
  EXPECT_EQ(Open(u"GLOBAL", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Stop removes the factory from the list, but a filter still open keeps it alive until the close,
// and the close still reaches FilterClose.
TEST_F(FilterTest, AFilterOpenAtStopOutlivesItsFactory) {
  FilterHandle handle = nullptr;
  ASSERT_EQ(Open(u"GLOBAL", &handle), STATUS_SUCCESS);
  ASSERT_EQ(harness::ks::SendPnp(pdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_TRUE(Factories().empty());
  EXPECT_EQ(harness::ks::CloseFilter(handle), STATUS_SUCCESS);  // frees the factory too
  EXPECT_EQ(journal, (Events{"FilterCreate", "Stop", "lower STOP", "FilterClose", "free filter context"}));
}

void FreeFactoryItem(PVOID item) {
  Record("free factory item");
  ExFreePool(item);
}

TEST_F(FilterTest, FactoryBagGoesWithTheFactory) {
  PKSFILTERFACTORY factory = Factories()[0].factory;
  ASSERT_EQ(KsAddItemToObjectBag(factory->Bag, ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'tseT'), FreeFactoryItem),
            STATUS_SUCCESS);
  ASSERT_EQ(harness::ks::SendPnp(pdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  // The factory's bag is emptied during stop, after the minidriver's Stop and before STOP goes
  // down.
  EXPECT_EQ(journal, (Events{"Stop", "free factory item", "lower STOP"}));
}

// With a null reference the factory is offered under the reference GUID's string, and a reference
// already in use is refused with a collision, leaving the count unchanged.
TEST_F(FilterTest, ReferenceDefaultsToTheReferenceGuidAndMustBeUnique) {
  PKSFILTERFACTORY factory = nullptr;
  ASSERT_EQ(KsCreateFilterFactory(fdo(), &kFilterDescriptor, nullptr, nullptr, 0, nullptr, nullptr, &factory),
            STATUS_SUCCESS);
  auto factories = Factories();
  ASSERT_EQ(factories.size(), 2u);
  EXPECT_EQ(factories[1].factory, factory);
  EXPECT_EQ(factories[1].reference, u"{9B365890-165F-11D0-A195-0020AFD156E4}");
  EXPECT_EQ(KsCreateFilterFactory(fdo(), &kFilterDescriptor, kGlobal, nullptr, 0, nullptr, nullptr, nullptr),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(Factories().size(), 2u);
}

// After a stop removed the factory, the injected failure makes the next PostStart fail and, with
// it, the whole start request.
TEST_F(FilterTest, InjectedFactoryFaultFailsPostStart) {
  ASSERT_EQ(harness::ks::SendPnp(pdo_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  harness::ks::FailNextFilterFactory(STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_EQ(harness::ks::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_DEVICE_CONFIGURATION_ERROR);
  EXPECT_TRUE(Factories().empty());
}

TEST_F(FilterTest, FactoryCreationWithoutPoolLeavesNothing) {
  // Failing either allocation must refuse the create and leave only the PostStart factory.
  for (uint64_t nth = 1; nth <= 2; ++nth) {  // the factory's bag, the factory
    harness::nt::FailNthAllocation(nth);
    EXPECT_EQ(KsCreateFilterFactory(fdo(), &kFilterDescriptor, const_cast<PWSTR>(u"MORE"), nullptr, 0, nullptr,
                                    nullptr, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    harness::nt::ClearPoolFaults();
  }
  EXPECT_EQ(Factories().size(), 1u);
}

// A descriptor with one fault each; all are refused.
struct BadDescriptor {
  const char* name;
  void (*spoil)(KSFILTER_DESCRIPTOR&);
};
// A single zeroed property set, used only to give the automation table a non-null set array.
const KSPROPERTY_SET kNoSets[1] = {};
// The item stride is 8 bytes smaller than KSPROPERTY_ITEM, which the checks must refuse wherever
// this table appears.
const KSAUTOMATION_TABLE kThinItems = {1, sizeof(KSPROPERTY_ITEM) - 8, kNoSets, 0, 0, nullptr, 0, 0, nullptr};
const KSNODE_DESCRIPTOR kNodeWithThinItems = {&kThinItems, &KSNODETYPE_DEV_SPECIFIC, nullptr};
const BadDescriptor kBadDescriptors[] = {
    {"Version", [](KSFILTER_DESCRIPTOR& d) { d.Version = 0; }},
    {"PinsWithoutArray", [](KSFILTER_DESCRIPTOR& d) { d.PinDescriptorsCount = 1; }},
    {"PinStrideTooSmall",
     [](KSFILTER_DESCRIPTOR& d) {
       // A zeroed array is enough here, because the refusal must come from the stride alone.
       static const KSPIN_DESCRIPTOR_EX pins[1] = {};
       d.PinDescriptorsCount = 1;
       d.PinDescriptors = pins;
       // This is the size of the plain descriptor, smaller than the KSPIN_DESCRIPTOR_EX the array
       // holds.
       d.PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR);
     }},
    {"CategoriesWithoutArray", [](KSFILTER_DESCRIPTOR& d) { d.Categories = nullptr; }},
    {"NodesWithoutArray", [](KSFILTER_DESCRIPTOR& d) { d.NodeDescriptorsCount = 1; }},
    {"NodeStrideTooSmall",
     [](KSFILTER_DESCRIPTOR& d) {
       d.NodeDescriptorsCount = 1;
       d.NodeDescriptors = &kNodeWithThinItems;
       // A node stride of 8 bytes is below sizeof(KSNODE_DESCRIPTOR).
       d.NodeDescriptorSize = 8;
     }},
    {"FilterItemStrideTooSmall", [](KSFILTER_DESCRIPTOR& d) { d.AutomationTable = &kThinItems; }},
    {"NodeItemStrideTooSmall",
     [](KSFILTER_DESCRIPTOR& d) {
       // The node stride stays the valid one copied from kFilterDescriptor, so only the node's own
       // automation table is wrong.
       d.NodeDescriptorsCount = 1;
       d.NodeDescriptors = &kNodeWithThinItems;
     }},
};

// Each change is applied to a fresh copy, so every entry tests one inconsistency; a null
// descriptor and a PDO in place of the FDO are refused as well, and no factory is added.
TEST_F(FilterTest, InconsistentDescriptorsAreRefused) {
  for (const BadDescriptor& bad : kBadDescriptors) {
    KSFILTER_DESCRIPTOR d = kFilterDescriptor;
    bad.spoil(d);
    EXPECT_EQ(KsCreateFilterFactory(fdo(), &d, const_cast<PWSTR>(u"BAD"), nullptr, 0, nullptr, nullptr, nullptr),
              STATUS_INVALID_PARAMETER)
        << bad.name;
  }
  EXPECT_EQ(KsCreateFilterFactory(fdo(), nullptr, const_cast<PWSTR>(u"BAD"), nullptr, 0, nullptr, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsCreateFilterFactory(pdo_, &kFilterDescriptor, const_cast<PWSTR>(u"BAD"), nullptr, 0, nullptr, nullptr,
                                  nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Factories().size(), 1u);
}

}  // namespace
}  // namespace kstest
