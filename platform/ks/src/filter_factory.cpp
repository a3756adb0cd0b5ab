// Filter factories and filters: KsCreateFilterFactory, filter create (IRP_MJ_CREATE naming a
// factory's reference string) and close, and finding the filter of a request.
#include <nt_harness.h>

#include "ks_internal.h"

namespace ksk {
namespace {

template <class T>
bool ArrayOk(ULONG count, const T* array) {
  // An empty array may be null; a non-empty one must have a pointer.
  return count == 0 || array != nullptr;
}

bool AutomationTableOk(const KSAUTOMATION_TABLE* table) {
  if (!table) return true;
  if (!ArrayOk(table->PropertySetsCount, table->PropertySets)) return false;
  // A table with property sets must declare items at least the size of KSPROPERTY_ITEM.
  return table->PropertySetsCount == 0 || table->PropertyItemSize >= sizeof(KSPROPERTY_ITEM);
}

// Checked before a factory exists: the version, every array, the element sizes, and the automation
// tables of the filter, each pin and each node.
bool DescriptorOk(const KSFILTER_DESCRIPTOR* d) {
  if (!d || d->Version != KSFILTER_DESCRIPTOR_VERSION) return false;
  if (!ArrayOk(d->PinDescriptorsCount, d->PinDescriptors) || !ArrayOk(d->CategoriesCount, d->Categories) ||
      !ArrayOk(d->NodeDescriptorsCount, d->NodeDescriptors) || !ArrayOk(d->ConnectionsCount, d->Connections)) {
    return false;
  }
  // Element sizes may exceed the structure size; PinDescriptorOf and the node loop step by the
  // declared size.
  if (d->PinDescriptorsCount && d->PinDescriptorSize < sizeof(KSPIN_DESCRIPTOR_EX)) return false;
  if (d->NodeDescriptorsCount && d->NodeDescriptorSize < sizeof(KSNODE_DESCRIPTOR)) return false;
  if (!AutomationTableOk(d->AutomationTable)) return false;
  for (ULONG i = 0; i < d->PinDescriptorsCount; ++i) {
    if (!AutomationTableOk(PinDescriptorOf(d, i)->AutomationTable)) return false;
  }
  for (ULONG i = 0; i < d->NodeDescriptorsCount; ++i) {
    // Steps by the declared size; with NodeDescriptorSize 40, node 2 starts at byte 80.
    auto* node = reinterpret_cast<const KSNODE_DESCRIPTOR*>(reinterpret_cast<const char*>(d->NodeDescriptors) +
                                                            size_t{i} * d->NodeDescriptorSize);
    if (!AutomationTableOk(node->AutomationTable)) return false;
  }
  return true;
}

// The GUID's text as RtlStringFromGUID writes it; false when the pool refuses.
bool GuidText(const GUID& g, std::u16string* text) {
  UNICODE_STRING string;
  if (!NT_SUCCESS(RtlStringFromGUID(g, &string))) return false;
  // Length counts bytes, so it is halved to get characters; the system string is freed once
  // copied.
  text->assign(string.Buffer, string.Length / sizeof(WCHAR));
  RtlFreeUnicodeString(&string);
  return true;
}

// Only ASCII lowercase letters are raised, so names match without regard to ASCII case, for
// example "{abc}" and "{ABC}".
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// The create's file name without its leading backslash.
std::u16string_view RequestedName(PFILE_OBJECT file) {
  // Length is in bytes, and a null buffer becomes an empty name; only one leading backslash is
  // stripped.
  std::u16string_view name(file->FileName.Buffer ? file->FileName.Buffer : u"", file->FileName.Length / sizeof(WCHAR));
  if (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
  return name;
}

// Caller holds device->lock.
FilterFactory* FindFactory(Device* device, std::u16string_view reference) {
  for (FilterFactory* f : device->factories) {
    // Deleted factories are skipped, so a reference string freed at stop can be registered again
    // while old filters of the deleted factory are still open.
    if (!f->deleted && SameName(f->reference, reference)) return f;
  }
  return nullptr;
}

// The caller makes sure no filter of this factory is still open.
void FreeFactory(FilterFactory* factory) {
  FreeBag(factory->object.ks.Bag);
  PoolDelete(factory, kFactoryTag);
}

FilterFactory* NewFactory(Device* device, const KSFILTER_DESCRIPTOR* descriptor, std::u16string reference, ULONG flags) {
  KSOBJECT_BAG bag = CreateBag();
  if (!bag) return nullptr;
  auto* factory = PoolNew<FilterFactory>(kFactoryTag);
  if (!factory) {
    FreeBag(bag);
    return nullptr;
  }
  factory->object.header = {ObjectType::FilterFactory, device, factory};
  // The factory's Context starts null.
  factory->object.ks = {descriptor, bag, nullptr};
  factory->reference = std::move(reference);
  // DeleteFactories later tests these flags for KSCREATE_ITEM_FREEONSTOP.
  factory->create_flags = flags;
  return factory;
}

Filter* NewFilter(FilterFactory* factory) {
  KSOBJECT_BAG bag = CreateBag();
  if (!bag) return nullptr;
  auto* filter = PoolNew<Filter>(kFilterTag);
  if (!filter) {
    FreeBag(bag);
    return nullptr;
  }
  // The filter shares its factory's device and filter descriptor.
  filter->object.header = {ObjectType::Filter, factory->object.header.device, filter};
  filter->object.ks = {factory->object.ks.FilterDescriptor, bag, nullptr};
  filter->factory = factory;
  KeInitializeMutex(&filter->control, 0);
  return filter;
}

// The filter is gone: its bag goes, and its factory too when the factory was deleted meanwhile.
void DeleteFilter(Filter* filter) {
  // Read before the filter record is freed.
  FilterFactory* factory = filter->factory;
  Device* device = filter->object.header.device;
  FreeBag(filter->object.ks.Bag);
  PoolDelete(filter, kFilterTag);
  bool free_factory;
  {
    std::lock_guard lock(device->lock);
    // Pairs with the increment in CreateFilter. The last filter frees the factory only if
    // DeleteFactories already unlisted it; a listed factory is freed by DeleteFactories instead.
    free_factory = --factory->open_filters == 0 && factory->deleted;
  }
  if (free_factory) FreeFactory(factory);
}

const KSFILTER_DISPATCH* FilterDispatch(Filter* filter) { return filter->object.ks.Descriptor->Dispatch; }

NTSTATUS CreateFilter(Device* device, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (!file) return STATUS_INVALID_DEVICE_REQUEST;
  FilterFactory* factory;
  {
    // The lookup and the count share one lock hold, so DeleteFactories cannot free the factory in
    // between.
    std::lock_guard lock(device->lock);
    factory = FindFactory(device, RequestedName(file));
    if (factory) ++factory->open_filters;
  }
  if (!factory) return STATUS_OBJECT_NAME_NOT_FOUND;
  Filter* filter = NewFilter(factory);
  if (!filter) {
    std::lock_guard lock(device->lock);
    // Undoes the count taken above, since no filter will call DeleteFilter.
    --factory->open_filters;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  file->FsContext = &filter->object.header;  // KsGetFilterFromIrp works inside Create
  const KSFILTER_DISPATCH* dispatch = FilterDispatch(filter);
  // A filter with no dispatch or no Create succeeds at once.
  NTSTATUS status = dispatch && dispatch->Create ? dispatch->Create(&filter->object.ks, irp) : STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) {
    // Cleared so a later close of this file finds no filter.
    file->FsContext = nullptr;
    DeleteFilter(filter);
  }
  return status;
}

void CloseFilter(Filter* filter, PIRP irp) {
  // CloseFilter holds the control mutex while it closes pins and calls Close.
  KeWaitForSingleObject(&filter->control, Executive, KernelMode, FALSE, nullptr);
  // The I/O manager closes a filter only after the pins that refer to it; should it not, the
  // pins are closed here first (a later close of their handles finds nothing).
  if (!filter->pins.empty()) harness::nt::VerifierReport("KS filter closed while pins are open");
  while (!filter->pins.empty()) ClosePin(filter->pins.back(), irp);
  const KSFILTER_DISPATCH* dispatch = FilterDispatch(filter);
  if (dispatch && dispatch->Close) dispatch->Close(&filter->object.ks, irp);
  KeReleaseMutex(&filter->control, FALSE);
  // Cleared before the filter is freed, so the file no longer leads to it.
  IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext = nullptr;
  DeleteFilter(filter);
}

}  // namespace

const KSPIN_DESCRIPTOR_EX* PinDescriptorOf(const KSFILTER_DESCRIPTOR* d, ULONG id) {
  // Out-of-range ids give null; otherwise the pin is found by stride, with id 2 starting at 2 ×
  // PinDescriptorSize bytes.
  if (id >= d->PinDescriptorsCount) return nullptr;
  return reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(reinterpret_cast<const char*>(d->PinDescriptors) +
                                                      size_t{id} * d->PinDescriptorSize);
}

Filter* FilterOfFile(PFILE_OBJECT file) {
  if (!file || !file->FsContext) return nullptr;
  auto* header = static_cast<ObjectHeader*>(file->FsContext);
  // Only a header of filter type yields a filter; pin files give null here and are left to
  // PinOfFile.
  return header->type == ObjectType::Filter ? static_cast<Filter*>(header->owner) : nullptr;
}

// Unlists and marks the chosen factories under the lock, then frees those with no open filters
// after releasing it. Example: three free-on-stop factories, one with two filters open: two are
// freed and the call returns 1.
size_t DeleteFactories(Device* device, bool only_free_on_stop) {
  std::vector<FilterFactory*> free_now;
  size_t kept = 0;
  {
    std::lock_guard lock(device->lock);
    std::erase_if(device->factories, [&](FilterFactory* f) {
      if (only_free_on_stop && !(f->create_flags & KSCREATE_ITEM_FREEONSTOP)) return false;
      f->deleted = true;
      if (f->open_filters == 0) {
        free_now.push_back(f);
      } else {
        ++kept;
      }
      return true;
    });
  }
  for (FilterFactory* f : free_now) FreeFactory(f);
  return kept;
}

// A create with a RelatedFileObject makes a pin of that filter.
NTSTATUS DispatchCreate(PDEVICE_OBJECT fdo, PIRP irp) {
  Device* device = DeviceFromFdo(fdo);
  if (!device) return Complete(irp, STATUS_NO_SUCH_DEVICE);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // The IRP is completed with whatever CreatePin or CreateFilter returned.
  return Complete(irp, file && file->RelatedFileObject ? CreatePin(irp) : CreateFilter(device, irp));
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // Pins are checked first; a file that is neither pin nor filter still closes with success.
  if (Pin* pin = PinOfFile(file)) {
    ClosePin(pin, irp);
  } else if (Filter* filter = FilterOfFile(file)) {
    CloseFilter(filter, irp);
  }
  return Complete(irp, STATUS_SUCCESS);
}

}  // namespace ksk

NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT DeviceObject, const KSFILTER_DESCRIPTOR* Descriptor, PWSTR RefString,
                               PSECURITY_DESCRIPTOR, ULONG CreateItemFlags, PFNKSFILTERFACTORYPOWER,
                               PFNKSFILTERFACTORYPOWER, PKSFILTERFACTORY* FilterFactory) {
  NTSTATUS fault;
  // When TakeFactoryFault yields a status, it is returned before any other check.
  if (ksk::TakeFactoryFault(&fault)) return fault;
  ksk::Device* device = ksk::DeviceFromFdo(DeviceObject);
  if (!device || !ksk::DescriptorOk(Descriptor)) return STATUS_INVALID_PARAMETER;
  std::u16string reference;
  if (RefString) {
    // RefString wins over ReferenceGuid; with neither, the reference is empty and matches a create
    // whose name is empty or a single backslash.
    reference = RefString;
  } else if (Descriptor->ReferenceGuid && !ksk::GuidText(*Descriptor->ReferenceGuid, &reference)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ksk::FilterFactory* factory = ksk::NewFactory(device, Descriptor, std::move(reference), CreateItemFlags);
  if (!factory) return STATUS_INSUFFICIENT_RESOURCES;
  {
    std::lock_guard lock(device->lock);
    // Duplicates are checked case-insensitively against factories that are not deleted; on a
    // collision the new factory is freed.
    if (!ksk::FindFactory(device, factory->reference)) {
      device->factories.push_back(factory);
      // The out parameter is optional.
      if (FilterFactory) *FilterFactory = &factory->object.ks;
      return STATUS_SUCCESS;
    }
  }
  ksk::FreeFactory(factory);
  return STATUS_OBJECT_NAME_COLLISION;
}

PKSFILTER KsGetFilterFromIrp(PIRP Irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
  ksk::Pin* pin = ksk::PinOfFile(file);
  // For a pin's file, the pin's filter is returned.
  ksk::Filter* filter = pin ? pin->filter : ksk::FilterOfFile(file);
  return filter ? &filter->object.ks : nullptr;
}
