// Property requests (IOCTL_KS_PROPERTY) on a filter or a pin: the automation tables of the
// object (the class driver's own items first) or of one of the filter's nodes, the set and
// item, the size rules, the handlers, and the class driver's own basic-support answer. The
// rules are listed beside IOCTL_KS_PROPERTY in ks.h. Stream requests go to the pin's queue.
#include <cstring>
#include <span>

#include <nt_harness.h>

#include "ks_internal.h"

namespace ksk {
namespace {

// The caller's buffers, copied into pool blocks of exactly their sizes for the handlers.
class CapturedRequest {
 public:
  // Copies both caller buffers into pool blocks of exactly their sizes. A zero size gives NULL
  // without allocating, and data_size_ is kept so that ok() can tell an empty data buffer from a
  // failed allocation.
  CapturedRequest(const void* property, ULONG property_size, const void* data, ULONG data_size)
      : property_(Copy(property, property_size)), data_(Copy(data, data_size)), data_size_(data_size) {}
  // Runs when HandleProperty returns, which is after the copy back to the caller's buffer.
  // Anything a handler wrote into data() is therefore read before the block is freed.
  ~CapturedRequest() {
    if (property_) ExFreePoolWithTag(property_, kRequestTag);
    if (data_) ExFreePoolWithTag(data_, kRequestTag);
  }
  // A copy would free the same two pool blocks a second time, so copying and assignment are
  // deleted.
  CapturedRequest(const CapturedRequest&) = delete;
  CapturedRequest& operator=(const CapturedRequest&) = delete;

  // The property block must exist. HandleProperty has already required at least sizeof(KSPROPERTY)
  // bytes, so a NULL property here means the allocation failed. A NULL data block is accepted only
  // when the caller sent no data buffer.
  bool ok() const { return property_ && (data_ || data_size_ == 0); }
  PKSPROPERTY property() const { return static_cast<PKSPROPERTY>(property_); }
  PVOID data() const { return data_; }

 private:
  // Returns NULL both for a zero size and for a failed allocation; the caller tells the two apart
  // by the size.
  static PVOID Copy(const void* source, ULONG size) {
    if (size == 0) return nullptr;
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, size, kRequestTag);
    if (block) std::memcpy(block, source, size);
    return block;
  }
  PVOID property_;
  PVOID data_;
  ULONG data_size_;
};

// The sizes are the caller's buffer lengths; the pointers are the captured copies that handlers
// receive.
struct Request {
  PIRP irp;
  ULONG property_size;
  ULONG data_size;
  PKSPROPERTY property;  // the captured copy
  PVOID data;            // the captured copy, NULL when empty
};

// Steps by NodeDescriptorSize rather than sizeof(KSNODE_DESCRIPTOR), so larger descriptors are
// indexed correctly. For example, a size of 48 and id 2 give an offset of 96. An id at or past
// NodeDescriptorsCount gives NULL.
const KSNODE_DESCRIPTOR* NodeOf(const KSFILTER_DESCRIPTOR* d, ULONG id) {
  if (id >= d->NodeDescriptorsCount) return nullptr;
  return reinterpret_cast<const KSNODE_DESCRIPTOR*>(reinterpret_cast<const char*>(d->NodeDescriptors) +
                                                    size_t{id} * d->NodeDescriptorSize);
}

// The object a request was sent to: its filter's descriptor (for the nodes) and its own
// tables, searched in order.
struct Target {
  // Held around routing. Pin targets use their filter's mutex too, so requests on a filter and on
  // its pins never run at the same time.
  PKMUTEX control;
  const KSFILTER_DESCRIPTOR* filter;
  // The class driver's table comes first, then the object's own. Either entry may be NULL, because
  // FindSet accepts a NULL table.
  const KSAUTOMATION_TABLE* tables[2];
};

// Without KSPROPERTY_TYPE_TOPOLOGY, the object's two tables are searched. With it, the request
// must be a KSP_NODE and only that node's table is searched. The span then points at *node_table,
// so the caller's node_table must outlive the span.
NTSTATUS FindTables(const Target& t, const Request& r, std::span<const KSAUTOMATION_TABLE* const>* tables,
                    const KSAUTOMATION_TABLE** node_table) {
  if (!(r.property->Flags & KSPROPERTY_TYPE_TOPOLOGY)) {
    *tables = t.tables;
    return STATUS_SUCCESS;
  }
  if (r.property_size < sizeof(KSP_NODE)) return STATUS_BUFFER_TOO_SMALL;
  const KSNODE_DESCRIPTOR* node = NodeOf(t.filter, reinterpret_cast<const KSP_NODE*>(r.property)->NodeId);
  // An unknown node id is answered as an invalid request rather than as a missing property.
  if (!node) return STATUS_INVALID_DEVICE_REQUEST;
  *node_table = node->AutomationTable;
  *tables = std::span<const KSAUTOMATION_TABLE* const>(node_table, 1);
  return STATUS_SUCCESS;
}

// Linear scan comparing set GUIDs. Entries whose Set pointer is NULL are skipped, and a NULL table
// has no sets.
const KSPROPERTY_SET* FindSet(const KSAUTOMATION_TABLE* table, const GUID& set) {
  if (!table) return nullptr;
  for (ULONG i = 0; i < table->PropertySetsCount; ++i) {
    if (table->PropertySets[i].Set && *table->PropertySets[i].Set == set) return &table->PropertySets[i];
  }
  return nullptr;
}

// Items are stepped by the table's PropertyItemSize, so item records larger than KSPROPERTY_ITEM
// are walked correctly.
const KSPROPERTY_ITEM* FindItem(const KSAUTOMATION_TABLE* table, const KSPROPERTY_SET* set, ULONG id) {
  const char* base = reinterpret_cast<const char*>(set->PropertyItem);
  for (ULONG i = 0; i < set->PropertiesCount; ++i) {
    auto* item = reinterpret_cast<const KSPROPERTY_ITEM*>(base + size_t{i} * table->PropertyItemSize);
    if (item->PropertyId == id) return item;
  }
  return nullptr;
}

// The first table whose set holds the item; `has_set` tells whether any table has the set.
struct Found {
  bool has_set = false;
  const KSPROPERTY_ITEM* item = nullptr;
};

// When the set appears in several tables, the item is looked for in each of them in order, and the
// first table holding it wins. An item in the class driver's table therefore answers before a
// minidriver item with the same set and id. has_set stays true even when no table has the item.
Found Lookup(std::span<const KSAUTOMATION_TABLE* const> tables, const GUID& set, ULONG id) {
  Found found;
  for (const KSAUTOMATION_TABLE* table : tables) {
    const KSPROPERTY_SET* s = FindSet(table, set);
    if (!s) continue;
    found.has_set = true;
    found.item = FindItem(table, s, id);
    if (found.item) break;
  }
  return found;
}

// The handler's status is returned unchanged; STATUS_PENDING is reported to the verifier but still
// passed on.
NTSTATUS CallHandler(const Request& r, PFNKSHANDLER handler) {
  NTSTATUS status = handler(r.irp, r.property, r.data);
  if (status == STATUS_PENDING) harness::nt::VerifierReport("a property handler returned STATUS_PENDING");
  return status;
}

// For a GET with MinData 4: a data size of 0 is a size query, answered with Information 4 and
// STATUS_BUFFER_OVERFLOW, while a data size of 2 gets STATUS_BUFFER_TOO_SMALL. A SET never gets
// the size query. Before a GET handler runs, Information is preset to MinData, so a handler that
// fills exactly MinData bytes need not set it.
NTSTATUS GetOrSet(const Request& r, const KSPROPERTY_ITEM* item, bool get) {
  PFNKSHANDLER handler = get ? item->GetPropertyHandler : item->SetPropertyHandler;
  // A missing handler for the direction asked is answered as if the item were absent.
  if (!handler) return STATUS_NOT_FOUND;
  if (r.property_size < item->MinProperty) return STATUS_BUFFER_TOO_SMALL;
  if (r.data_size < item->MinData) {
    if (!get || r.data_size != 0) return STATUS_BUFFER_TOO_SMALL;
    r.irp->IoStatus.Information = item->MinData;
    return STATUS_BUFFER_OVERFLOW;
  }
  r.irp->IoStatus.Information = get ? item->MinData : 0;
  return CallHandler(r, handler);
}

// Basic support is always reported; GET and SET are reported only where the matching handler
// exists.
ULONG AccessFlags(const KSPROPERTY_ITEM* item) {
  return KSPROPERTY_TYPE_BASICSUPPORT | (item->GetPropertyHandler ? KSPROPERTY_TYPE_GET : 0) |
         (item->SetPropertyHandler ? KSPROPERTY_TYPE_SET : 0);
}

ULONG ListBytes(const KSPROPERTY_MEMBERSLIST& list) {
  return list.MembersHeader.MembersSize * list.MembersHeader.MembersCount;
}

// The description header plus, for each members list, its header and its member bytes. For
// example, one list of 2 members of 8 bytes gives sizeof(KSPROPERTY_DESCRIPTION) +
// sizeof(KSPROPERTY_MEMBERSHEADER) + 16.
ULONG DescriptionSize(const KSPROPERTY_VALUES* values) {
  ULONG size = sizeof(KSPROPERTY_DESCRIPTION);
  for (ULONG i = 0; values && i < values->MembersListCount; ++i) {
    size += sizeof(KSPROPERTY_MEMBERSHEADER) + ListBytes(values->MembersList[i]);
  }
  return size;
}

// DescriptionSize is set to the full size even when only the header fits, so the caller learns how
// much to ask for next time.
void WriteDescription(const KSPROPERTY_ITEM* item, ULONG full_size, void* data) {
  KSPROPERTY_DESCRIPTION d = {};
  d.AccessFlags = AccessFlags(item);
  d.DescriptionSize = full_size;
  if (item->Values) {
    d.PropTypeSet = item->Values->PropTypeSet;
    d.MembersListCount = item->Values->MembersListCount;
  }
  std::memcpy(data, &d, sizeof(d));
}

// Packs each list's header followed by its members, back to back after the description. The caller
// must supply at least DescriptionSize bytes.
void WriteMembers(const KSPROPERTY_VALUES* values, void* data) {
  auto* out = static_cast<char*>(data) + sizeof(KSPROPERTY_DESCRIPTION);
  for (ULONG i = 0; values && i < values->MembersListCount; ++i) {
    const KSPROPERTY_MEMBERSLIST& list = values->MembersList[i];
    std::memcpy(out, &list.MembersHeader, sizeof(list.MembersHeader));
    out += sizeof(list.MembersHeader);
    if (ListBytes(list)) std::memcpy(out, list.Members, ListBytes(list));
    out += ListBytes(list);
  }
}

// A SupportHandler takes over the whole answer, starting from Information 0. Otherwise the answer
// depends on the data size: 0 returns the full size with STATUS_BUFFER_OVERFLOW, exactly one ULONG
// returns only the access flags, less than a description is too small, a description but less than
// full returns the header alone, and full or more returns everything.
NTSTATUS BasicSupport(const Request& r, const KSPROPERTY_ITEM* item) {
  if (item->SupportHandler) {
    r.irp->IoStatus.Information = 0;
    return CallHandler(r, item->SupportHandler);
  }
  ULONG full = DescriptionSize(item->Values);
  if (r.data_size == 0) {
    r.irp->IoStatus.Information = full;
    return STATUS_BUFFER_OVERFLOW;
  }
  // Tested before the size check below, because one ULONG is smaller than a
  // KSPROPERTY_DESCRIPTION.
  if (r.data_size == sizeof(ULONG)) {
    ULONG flags = AccessFlags(item);
    std::memcpy(r.data, &flags, sizeof(flags));
    r.irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  if (r.data_size < sizeof(KSPROPERTY_DESCRIPTION)) return STATUS_BUFFER_TOO_SMALL;
  WriteDescription(item, full, r.data);
  // The partial answer succeeds. The caller reads DescriptionSize in the header to learn the full
  // size.
  if (r.data_size < full) {
    r.irp->IoStatus.Information = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
  }
  WriteMembers(item->Values, r.data);
  r.irp->IoStatus.Information = full;
  return STATUS_SUCCESS;
}

// The order matters. A set found in no table is STATUS_NOT_FOUND. SETSUPPORT succeeds once any
// table has the set, even without the item. Only after that must the item exist. Flags that
// combine GET and SET, or that name no type, fall to STATUS_INVALID_PARAMETER.
NTSTATUS Route(const Target& target, const Request& r) {
  std::span<const KSAUTOMATION_TABLE* const> tables;
  const KSAUTOMATION_TABLE* node_table = nullptr;
  NTSTATUS status = FindTables(target, r, &tables, &node_table);
  if (!NT_SUCCESS(status)) return status;
  Found found = Lookup(tables, r.property->Set, r.property->Id);
  if (!found.has_set) return STATUS_NOT_FOUND;
  ULONG type = r.property->Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
  if (type == KSPROPERTY_TYPE_SETSUPPORT) return STATUS_SUCCESS;
  const KSPROPERTY_ITEM* item = found.item;
  if (!item) return STATUS_NOT_FOUND;
  switch (type) {
    case KSPROPERTY_TYPE_GET: return GetOrSet(r, item, true);
    case KSPROPERTY_TYPE_SET: return GetOrSet(r, item, false);
    case KSPROPERTY_TYPE_BASICSUPPORT: return BasicSupport(r, item);
    default: return STATUS_INVALID_PARAMETER;
  }
}

// Answers that carry data back to the caller: successful GET and basic support.
bool CopiesBack(ULONG flags, NTSTATUS status) {
  return NT_SUCCESS(status) && !(flags & KSPROPERTY_TYPE_SET);
}

// Information is zeroed before routing, and the control mutex is held only around Route. The
// caller's buffers are read once into the capture, and the answer goes back from the captured data
// block.
NTSTATUS HandleProperty(const Target& target, PIRP irp) {
  const auto& io = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
  if (!io.Type3InputBuffer || (io.OutputBufferLength && !irp->UserBuffer)) return STATUS_INVALID_PARAMETER;
  if (io.InputBufferLength < sizeof(KSPROPERTY)) return STATUS_BUFFER_TOO_SMALL;
  CapturedRequest captured(io.Type3InputBuffer, io.InputBufferLength, irp->UserBuffer, io.OutputBufferLength);
  if (!captured.ok()) return STATUS_INSUFFICIENT_RESOURCES;
  Request r{irp, io.InputBufferLength, io.OutputBufferLength, captured.property(), captured.data()};
  irp->IoStatus.Information = 0;
  KeWaitForSingleObject(target.control, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = Route(target, r);
  KeReleaseMutex(target.control, FALSE);
  // Example: a handler sets Information 16 with an 8-byte buffer and succeeds, so Information is
  // cut to 8. STATUS_BUFFER_OVERFLOW keeps the larger value, because there it reports the size the
  // caller needs.
  if (irp->IoStatus.Information > r.data_size && status != STATUS_BUFFER_OVERFLOW) {
    irp->IoStatus.Information = r.data_size;
  }
  // Only successful requests without the SET flag copy back, and only as many bytes as Information
  // reports.
  if (CopiesBack(r.property->Flags, status) && irp->IoStatus.Information) {
    std::memcpy(irp->UserBuffer, r.data, irp->IoStatus.Information);
  }
  return status;
}

// The pin's current descriptor: a KsEdit copy when its minidriver made one.
Target PinTarget(Pin* pin) {
  // The class driver's pin table is searched before the tables in the pin's own descriptor.
  Filter* filter = pin->filter;
  return {&filter->control, filter->object.ks.Descriptor, {ClassPinTable(), pin->object.ks.Descriptor->AutomationTable}};
}

Target FilterTarget(Filter* filter) {
  const KSFILTER_DESCRIPTOR* d = filter->object.ks.Descriptor;
  return {&filter->control, d, {ClassFilterTable(), d->AutomationTable}};
}

// Property requests complete here. A read that QueueRead accepted returns STATUS_PENDING and stays
// queued as a frame; a refused read completes with its error.
NTSTATUS PinRequest(Pin* pin, PIRP irp, ULONG code) {
  switch (code) {
    case IOCTL_KS_PROPERTY: return Complete(irp, HandleProperty(PinTarget(pin), irp));
    case IOCTL_KS_READ_STREAM: {
      NTSTATUS status = QueueRead(pin, irp);
      return status == STATUS_PENDING ? status : Complete(irp, status);
    }
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

}  // namespace

// The file object picks the target, pin first. A filter takes only property requests; every other
// code, or a file of neither kind, completes as an invalid request.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
  const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  if (Pin* pin = PinOfFile(stack->FileObject)) return PinRequest(pin, irp, code);
  Filter* filter = FilterOfFile(stack->FileObject);
  NTSTATUS status = filter && code == IOCTL_KS_PROPERTY ? HandleProperty(FilterTarget(filter), irp)
                                                         : STATUS_INVALID_DEVICE_REQUEST;
  return Complete(irp, status);
}

}  // namespace ksk
