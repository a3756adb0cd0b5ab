// The client face: requests built as the I/O manager builds them and sent to the top of a
// device stack, each waited for.
#include <memory>
#include <string>

#include "client_internal.h"
#include "ks_internal.h"

namespace harness::ks {
namespace detail {

// Follows AttachedDevice until it is null, so a request reaches the highest device attached above
// `device`. A device with nothing attached returns itself.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device) {
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion processing and leaves the IRP with
// Send, which reads its IoStatus and then frees it.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The IRP gets as many stack locations as the top device needs. `location` goes into the next
// location, which is the first one the top driver sees. If allocation fails, the result is
// STATUS_INSUFFICIENT_RESOURCES with information 0.
Sent Send(PDEVICE_OBJECT device, const IO_STACK_LOCATION& location, PVOID user_buffer, NTSTATUS initial) {
  PDEVICE_OBJECT top = TopOf(device);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) return {STATUS_INSUFFICIENT_RESOURCES, 0};
  *IoGetNextIrpStackLocation(irp) = location;
  irp->UserBuffer = user_buffer;
  irp->RequestorMode = KernelMode;
  // PnP and power requests start at STATUS_NOT_SUPPORTED, so a stack that handles none of them
  // returns that status unchanged.
  irp->IoStatus.Status = initial;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Runs on success, error and cancel alike, so the wait below always ends once the IRP completes.
  IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
  // The return value of IoCallDriver is ignored: pending and immediate completion both end in the
  // wait, with no timeout.
  IoCallDriver(top, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // The status is read before IoFreeIrp releases the IRP.
  Sent sent{irp->IoStatus.Status, irp->IoStatus.Information};
  IoFreeIrp(irp);
  return sent;
}

IO_STACK_LOCATION Location(UCHAR major, UCHAR minor, PFILE_OBJECT file) {
  IO_STACK_LOCATION location = {};
  location.MajorFunction = major;
  location.MinorFunction = minor;
  location.FileObject = file;
  return location;
}

NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major) {
  return Send(file->DeviceObject, Location(major, 0, file), nullptr, STATUS_SUCCESS).status;
}

}  // namespace detail

using detail::Location;
using detail::Sent;
using detail::Send;
using detail::SendFileRequest;
using detail::TopOf;

namespace {

// The file object of an open filter, with the name its create carried.
struct OpenFile {
  FILE_OBJECT file;
  std::u16string name;
};

// Pads `property` to at least a KSPROPERTY. An empty vector becomes 24 zero bytes, which is the
// size of KSPROPERTY since the records in ksmedia.h place their first field at offset 24. Only
// Set, Id and Flags are then overwritten, so the trailing bytes the caller supplied are kept, such
// as a node id. An empty `data` span becomes a null buffer of length 0.
PropertyResult Request(FilterHandle filter, const GUID& set, ULONG id, ULONG flags, std::vector<uint8_t> property,
                       std::span<uint8_t> data) {
  if (property.size() < sizeof(KSPROPERTY)) property.resize(sizeof(KSPROPERTY));
  KSPROPERTY header;
  // The header is copied out and back in with memcpy because the vector's bytes carry no alignment
  // for KSPROPERTY.
  std::memcpy(&header, property.data(), sizeof(header));
  header.Set = set;
  header.Id = id;
  header.Flags = flags;
  std::memcpy(property.data(), &header, sizeof(header));
  return Property(filter, property.data(), static_cast<ULONG>(property.size()), data.empty() ? nullptr : data.data(),
                  static_cast<ULONG>(data.size()));
}

NTSTATUS SendPower(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state) {
  IO_STACK_LOCATION location = Location(IRP_MJ_POWER, IRP_MN_SET_POWER);
  location.Parameters.Power.Type = type;
  location.Parameters.Power.State = state;
  return Send(device, location, nullptr, STATUS_NOT_SUPPORTED).status;
}

}  // namespace

// FileName points into `name` and counts bytes, so a 5-character reference gives a length of 10.
// On failure the unique_ptr frees the record.
NTSTATUS OpenFilter(PDEVICE_OBJECT device, std::u16string_view reference, FilterHandle* filter) {
  auto open = std::make_unique<OpenFile>();
  open->name = reference;
  open->file.DeviceObject = TopOf(device);
  open->file.FileName.Buffer = open->name.data();
  open->file.FileName.Length = static_cast<USHORT>(open->name.size() * sizeof(WCHAR));
  open->file.FileName.MaximumLength = open->file.FileName.Length;
  NTSTATUS status = Send(device, Location(IRP_MJ_CREATE, 0, &open->file), nullptr, STATUS_SUCCESS).status;
  if (!NT_SUCCESS(status)) return status;
  *filter = &open.release()->file;
  return status;
}

NTSTATUS CloseFilter(FilterHandle filter) {
  // Takes back ownership of the record, which is freed after both requests. Cleanup always comes
  // before close, and only the close status is returned.
  std::unique_ptr<OpenFile> open(reinterpret_cast<OpenFile*>(filter));
  SendFileRequest(filter, IRP_MJ_CLEANUP);
  return SendFileRequest(filter, IRP_MJ_CLOSE);
}

// The property block travels in Type3InputBuffer and the data buffer in UserBuffer. Information is
// narrowed to ULONG as the returned byte count.
PropertyResult Property(FilterHandle filter, const void* property, ULONG property_size, void* data, ULONG data_size) {
  IO_STACK_LOCATION location = Location(IRP_MJ_DEVICE_CONTROL, 0, filter);
  location.Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_PROPERTY;
  location.Parameters.DeviceIoControl.InputBufferLength = property_size;
  location.Parameters.DeviceIoControl.OutputBufferLength = data_size;
  location.Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(property);
  Sent sent = Send(filter->DeviceObject, location, data, STATUS_SUCCESS);
  return {sent.status, static_cast<ULONG>(sent.information)};
}

PropertyResult GetProperty(FilterHandle filter, const GUID& set, ULONG id, ULONG flags, std::vector<uint8_t> property,
                           std::span<uint8_t> data) {
  return Request(filter, set, id, flags | KSPROPERTY_TYPE_GET, std::move(property), data);
}

PropertyResult SetProperty(FilterHandle filter, const GUID& set, ULONG id, ULONG flags, std::vector<uint8_t> property,
                           std::span<uint8_t> data) {
  return Request(filter, set, id, flags | KSPROPERTY_TYPE_SET, std::move(property), data);
}

PropertyResult BasicSupport(FilterHandle filter, const GUID& set, ULONG id, ULONG flags, std::vector<uint8_t> property,
                            std::span<uint8_t> data) {
  return Request(filter, set, id, flags | KSPROPERTY_TYPE_BASICSUPPORT, std::move(property), data);
}

// Only NodeId is set here; Request fills in the KSPROPERTY header at the front later.
std::vector<uint8_t> NodeProperty(ULONG node_id) {
  KSP_NODE node = {};
  node.NodeId = node_id;
  return PropertyBytes(node);
}

NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minor) {
  return Send(device, Location(IRP_MJ_PNP, minor), nullptr, STATUS_NOT_SUPPORTED).status;
}

NTSTATUS SendDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE state) {
  POWER_STATE power;
  power.DeviceState = state;
  return SendPower(device, DevicePowerState, power);
}

NTSTATUS SendSystemPower(PDEVICE_OBJECT device, SYSTEM_POWER_STATE state) {
  POWER_STATE power;
  power.SystemState = state;
  return SendPower(device, SystemPowerState, power);
}

// The record is preset before sending, with Address and UINumber at all ones, so any field the
// stack leaves alone keeps these values.
NTSTATUS QueryCapabilities(PDEVICE_OBJECT device, DEVICE_CAPABILITIES* capabilities) {
  *capabilities = {};
  capabilities->Size = sizeof(DEVICE_CAPABILITIES);
  capabilities->Version = 1;
  capabilities->Address = 0xFFFFFFFF;
  capabilities->UINumber = 0xFFFFFFFF;
  IO_STACK_LOCATION location = Location(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES);
  location.Parameters.DeviceCapabilities.Capabilities = capabilities;
  return Send(device, location, nullptr, STATUS_NOT_SUPPORTED).status;
}

}  // namespace harness::ks
