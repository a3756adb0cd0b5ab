// The client side of the kernel-streaming stand-in, as an application or a host uses it:
// open and close filters, send property requests, and drive a device stack's plug-and-play
// and power. Every call builds an IRP, sends it with IoCallDriver to the top of the stack
// and waits for it. Driver code never includes this header.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <ks.h>

namespace harness::ks {

// --- Filters ----------------------------------------------------------------------------------
// A filter handle is the file object of the open filter.
using FilterHandle = PFILE_OBJECT;

// IRP_MJ_CREATE to the top of `device`'s stack with `reference` as the file name (a
// factory's reference string, e.g. u"GLOBAL"). On success *filter is the open handle.
NTSTATUS OpenFilter(PDEVICE_OBJECT device, std::u16string_view reference, FilterHandle* filter);
// IRP_MJ_CLEANUP, then IRP_MJ_CLOSE; the handle is gone afterwards.
NTSTATUS CloseFilter(FilterHandle filter);

// --- Property requests --------------------------------------------------------------------------
struct PropertyResult {
  NTSTATUS status;
  ULONG bytes;  // IoStatus.Information: bytes returned, or the size a size query asks for
};

// IOCTL_KS_PROPERTY with the property record and the data buffer exactly as given.
PropertyResult Property(FilterHandle filter, const void* property, ULONG property_size, void* data,
                        ULONG data_size);

// `property` is the whole property record (a bare KSPROPERTY when empty; padded to one when
// shorter); its Set, Id and Flags are set here, Flags to `flags` plus the request type.
// `data` is the data buffer (an empty span sends none).
PropertyResult GetProperty(FilterHandle filter, const GUID& set, ULONG id, ULONG flags,
                           std::vector<uint8_t> property, std::span<uint8_t> data);
PropertyResult SetProperty(FilterHandle filter, const GUID& set, ULONG id, ULONG flags,
                           std::vector<uint8_t> property, std::span<uint8_t> data);
PropertyResult BasicSupport(FilterHandle filter, const GUID& set, ULONG id, ULONG flags,
                            std::vector<uint8_t> property, std::span<uint8_t> data);

// Property record bytes: a KSP_NODE for node `node_id` (pass KSPROPERTY_TYPE_TOPOLOGY in
// flags), or any record type zeroed.
std::vector<uint8_t> NodeProperty(ULONG node_id);
template <class Record>
std::vector<uint8_t> PropertyBytes(const Record& record = {}) {
  auto* p = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(p, p + sizeof(Record));
}
template <class Record>
std::span<uint8_t> DataBytes(Record& record) {
  return std::span<uint8_t>(reinterpret_cast<uint8_t*>(&record), sizeof(Record));
}

// --- Plug and play, power ---------------------------------------------------------------------
// Each goes to the top of `device`'s stack. PnP requests start with STATUS_NOT_SUPPORTED, as
// the PnP manager sends them. After IRP_MN_REMOVE_DEVICE the FDO no longer exists.
NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minor);
NTSTATUS SendDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE state);
NTSTATUS SendSystemPower(PDEVICE_OBJECT device, SYSTEM_POWER_STATE state);
// *capabilities is initialised here (Size, Version 1, Address and UINumber 0xFFFFFFFF, the
// rest 0) and filled by the stack.
NTSTATUS QueryCapabilities(PDEVICE_OBJECT device, DEVICE_CAPABILITIES* capabilities);

}  // namespace harness::ks
