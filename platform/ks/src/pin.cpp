// Pins: create (IRP_MJ_CREATE on a filter's file object with a connect request) and close,
// the checks of the connect request, the pin's record and bag, and finding the pin of a
// request. The rules are listed beside KSPIN_CONNECT in ks.h.
#include <cstring>
#include <string_view>

#include "ks_internal.h"

namespace ksk {
namespace {

// The connect request of a create: the record and a pool copy of the format.
struct ConnectRequest {
  KSPIN_CONNECT connect;
  PKSDATAFORMAT format;  // kFormatTag pool block of FormatSize bytes
};

constexpr std::u16string_view kPinName = KSSTRING_Pin;

// The bytes after "KSSTRING_Pin\" (a leading backslash is optional); empty when the name is
// not a pin's.
std::string_view ConnectBytes(PFILE_OBJECT file) {
  const char16_t* name = file->FileName.Buffer ? file->FileName.Buffer : u"";
  size_t bytes = file->FileName.Length;
  size_t skip = bytes >= sizeof(char16_t) && name[0] == u'\\' ? 1 : 0;
  size_t prefix = (skip + kPinName.size() + 1) * sizeof(char16_t);
  if (bytes < prefix || std::u16string_view(name + skip, kPinName.size()) != kPinName ||
      name[skip + kPinName.size()] != u'\\') {
    return {};
  }
  return std::string_view(reinterpret_cast<const char*>(name) + prefix, bytes - prefix);
}

NTSTATUS ParseConnect(PFILE_OBJECT file, ConnectRequest* request) {
  std::string_view bytes = ConnectBytes(file);
  if (bytes.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (bytes.size() < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
  std::memcpy(&request->connect, bytes.data(), sizeof(KSPIN_CONNECT));
  KSDATAFORMAT head;
  std::memcpy(&head, bytes.data() + sizeof(KSPIN_CONNECT), sizeof(head));
  if (head.FormatSize < sizeof(KSDATAFORMAT) || head.FormatSize > bytes.size() - sizeof(KSPIN_CONNECT)) {
    return STATUS_INVALID_PARAMETER;
  }
  request->format = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPoolNx, head.FormatSize, kFormatTag));
  if (!request->format) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(request->format, bytes.data() + sizeof(KSPIN_CONNECT), head.FormatSize);
  return STATUS_SUCCESS;
}

ULONG OpenInstances(Filter* filter, ULONG id) {
  ULONG count = 0;
  for (Pin* pin : filter->pins) count += pin->object.ks.Id == id;
  return count;
}

// Caller holds filter->control.
NTSTATUS CheckConnect(Filter* filter, const ConnectRequest& request, PKSDATARANGE* range) {
  const KSPIN_DESCRIPTOR_EX* d = PinDescriptorOf(filter->object.ks.Descriptor, request.connect.PinId);
  if (!d || request.connect.PinToHandle) return STATUS_INVALID_PARAMETER;
  if (OpenInstances(filter, request.connect.PinId) >= d->InstancesPossible) return STATUS_INSUFFICIENT_RESOURCES;
  *range = MatchingRange(d, *request.format);
  return *range ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

void InitPublic(KSPIN& ks, const KSPIN_DESCRIPTOR_EX* d, KSOBJECT_BAG bag, const ConnectRequest& request) {
  ks = {};
  ks.Descriptor = d;
  ks.Bag = bag;
  ks.Id = request.connect.PinId;
  ks.Communication = d->PinDescriptor.Communication;
  ks.ConnectionIsExternal = TRUE;
  ks.ConnectionInterface = request.connect.Interface;
  ks.ConnectionMedium = request.connect.Medium;
  ks.ConnectionPriority = request.connect.Priority;
  ks.ConnectionFormat = request.format;
  ks.DataFlow = d->PinDescriptor.DataFlow;
  ks.DeviceState = KSSTATE_STOP;
  ks.ResetState = KSRESET_END;
  ks.ClientState = KSSTATE_STOP;
}

// The format becomes a bag item of the new pin, so it goes with the pin (and is freed here
// when there is no pin).
Pin* NewPin(Filter* filter, const ConnectRequest& request) {
  KSOBJECT_BAG bag = CreateBag();
  Pin* pin = bag ? PoolNew<Pin>(kPinTag) : nullptr;
  if (!pin || !NT_SUCCESS(KsAddItemToObjectBag(bag, request.format, nullptr))) {
    ExFreePoolWithTag(request.format, kFormatTag);
    if (pin) PoolDelete(pin, kPinTag);
    if (bag) FreeBag(bag);
    return nullptr;
  }
  pin->object.header = {ObjectType::Pin, filter->object.header.device, pin};
  InitPublic(pin->object.ks, PinDescriptorOf(filter->object.ks.Descriptor, request.connect.PinId), bag, request);
  pin->filter = filter;
  KeInitializeMutex(&pin->processing, 0);
  KeInitializeEvent(&pin->work, SynchronizationEvent, FALSE);
  InitLeadingEdge(pin);
  return pin;
}

void DeletePin(Pin* pin) {
  ReleasePinClock(pin);
  FreeBag(pin->object.ks.Bag);
  PoolDelete(pin, kPinTag);
}

const KSPIN_DISPATCH* DispatchOf(Pin* pin) { return pin->object.ks.Descriptor->Dispatch; }

NTSTATUS CallCreate(Pin* pin, PKSDATARANGE, PIRP irp) {
  const KSPIN_DISPATCH* dispatch = DispatchOf(pin);
  if (!dispatch) return STATUS_SUCCESS;
  NTSTATUS status = OfferFormat(&pin->object.ks, nullptr, *pin->object.ks.ConnectionFormat);
  if (!NT_SUCCESS(status)) return status;
  return dispatch->Create ? dispatch->Create(&pin->object.ks, irp) : STATUS_SUCCESS;
}

// Caller holds filter->control; the request's format is the new pin's from here on.
NTSTATUS CreateChecked(Filter* filter, PIRP irp, const ConnectRequest& request, PKSDATARANGE range) {
  Pin* pin = NewPin(filter, request);
  if (!pin) return STATUS_INSUFFICIENT_RESOURCES;
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  pin->file = file;
  file->FsContext = &pin->object.header;  // KsGetPinFromIrp works inside SetDataFormat and Create
  NTSTATUS status = CallCreate(pin, range, irp);
  if (!NT_SUCCESS(status)) {
    file->FsContext = nullptr;
    DeletePin(pin);
    return status;
  }
  filter->pins.push_back(pin);
  StartWorker(pin);
  return status;
}

NTSTATUS CreateOnFilter(Filter* filter, PIRP irp, const ConnectRequest& request) {
  PKSDATARANGE range = nullptr;
  NTSTATUS status = CheckConnect(filter, request, &range);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(request.format, kFormatTag);
    return status;
  }
  return CreateChecked(filter, irp, request, range);
}

}  // namespace

bool SameType(const KSDATARANGE& a, const KSDATARANGE& b) {
  return a.MajorFormat == b.MajorFormat && a.SubFormat == b.SubFormat && a.Specifier == b.Specifier;
}

// The minidriver's SetDataFormat sees each of the pin's ranges of the format's type in turn
// until one does not answer STATUS_NO_MATCH.
NTSTATUS OfferFormat(PKSPIN pin, PKSDATAFORMAT old_format, const KSDATAFORMAT& format) {
  const KSPIN_DESCRIPTOR_EX* d = pin->Descriptor;
  if (!d->Dispatch || !d->Dispatch->SetDataFormat) return STATUS_SUCCESS;
  for (ULONG i = 0; i < d->PinDescriptor.DataRangesCount; ++i) {
    PKSDATARANGE range = d->PinDescriptor.DataRanges[i];
    if (!SameType(format, *range)) continue;
    NTSTATUS status = d->Dispatch->SetDataFormat(pin, old_format, nullptr, range, nullptr);
    if (status != STATUS_NO_MATCH) return status;
  }
  return STATUS_NO_MATCH;
}

PKSDATARANGE MatchingRange(const KSPIN_DESCRIPTOR_EX* d, const KSDATAFORMAT& format) {
  for (ULONG i = 0; i < d->PinDescriptor.DataRangesCount; ++i) {
    if (SameType(format, *d->PinDescriptor.DataRanges[i])) return d->PinDescriptor.DataRanges[i];
  }
  return nullptr;
}

Pin* PinOfFile(PFILE_OBJECT file) {
  if (!file || !file->FsContext) return nullptr;
  auto* header = static_cast<ObjectHeader*>(file->FsContext);
  return header->type == ObjectType::Pin ? static_cast<Pin*>(header->owner) : nullptr;
}

Pin* PinOf(PKSPIN pin) { return static_cast<Pin*>(HeaderOf(pin)->owner); }

NTSTATUS CreatePin(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  Filter* filter = FilterOfFile(file->RelatedFileObject);
  if (!filter) return STATUS_INVALID_DEVICE_REQUEST;
  ConnectRequest request;
  NTSTATUS status = ParseConnect(file, &request);
  if (!NT_SUCCESS(status)) return status;
  KeWaitForSingleObject(&filter->control, Executive, KernelMode, FALSE, nullptr);
  status = CreateOnFilter(filter, irp, request);
  KeReleaseMutex(&filter->control, FALSE);
  return status;
}

// Down to STOP (which flushes the queue), the worker ends, then Close; the pin goes. `irp` is
// the pin's close, or its filter's when the filter goes first.
NTSTATUS ClosePin(Pin* pin, PIRP irp) {
  Filter* filter = pin->filter;
  KeWaitForSingleObject(&filter->control, Executive, KernelMode, FALSE, nullptr);
  WalkState(pin, KSSTATE_STOP, true);
  StopWorker(pin);
  const KSPIN_DISPATCH* dispatch = DispatchOf(pin);
  if (dispatch && dispatch->Close) dispatch->Close(&pin->object.ks, irp);
  std::erase(filter->pins, pin);
  KeReleaseMutex(&filter->control, FALSE);
  pin->file->FsContext = nullptr;
  DeletePin(pin);
  return STATUS_SUCCESS;
}

}  // namespace ksk

PKSPIN KsGetPinFromIrp(PIRP Irp) {
  ksk::Pin* pin = ksk::PinOfFile(IoGetCurrentIrpStackLocation(Irp)->FileObject);
  return pin ? &pin->object.ks : nullptr;
}
