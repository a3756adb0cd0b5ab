// The client side of the kernel-streaming stand-in, as an application or a host uses it:
// open and close filters, send property requests, create pins, run them and collect their
// frames, and drive a device stack's plug-and-play and power. Every call builds an IRP and
// sends it with IoCallDriver to the top of the stack; all but QueueBuffer wait for it.
// Driver code never includes this header.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <ks.h>
#include <ksmedia.h>

namespace harness::ks {

// --- Filters ----------------------------------------------------------------------------------
// A filter handle is the file object of the open filter.
using FilterHandle = PFILE_OBJECT;

// IRP_MJ_CREATE to the top of `device`'s stack with `reference` as the file name (a
// factory's reference string, e.g. u"GLOBAL"). On success *filter is the open handle.
NTSTATUS OpenFilter(PDEVICE_OBJECT device, std::u16string_view reference, FilterHandle* filter);
// IRP_MJ_CLEANUP, then IRP_MJ_CLOSE; the handle is gone afterwards.
NTSTATUS CloseFilter(FilterHandle filter);

// --- Pins ---------------------------------------------------------------------------------------
// A pin handle is the file object of the open pin. One client thread uses a pin handle at a
// time; the property calls below take pin handles as well as filter handles.
using PinHandle = PFILE_OBJECT;

// The connect part of a pin create's name: a KSPIN_CONNECT for `pin_id` (standard interface
// and medium left zero, no PinToHandle) followed by `format_size` bytes of `format`.
std::vector<uint8_t> ConnectBytes(ULONG pin_id, const KSDATAFORMAT* format, ULONG format_size);
// IRP_MJ_CREATE with the filter as RelatedFileObject and KSSTRING_Pin "\" + `connect` as the
// file name. CreatePin sends ConnectBytes(pin_id, format, format_size).
NTSTATUS CreatePinFromBytes(FilterHandle filter, std::span<const uint8_t> connect, PinHandle* pin);
NTSTATUS CreatePin(FilterHandle filter, ULONG pin_id, const KSDATAFORMAT* format, ULONG format_size, PinHandle* pin);
// IRP_MJ_CLEANUP, then IRP_MJ_CLOSE; buffers still queued come back cancelled and are
// dropped. The handle is gone afterwards.
NTSTATUS ClosePin(PinHandle pin);

// KSPROPSETID_Connection STATE.
NTSTATUS SetPinState(PinHandle pin, KSSTATE state);
NTSTATUS GetPinState(PinHandle pin, KSSTATE* state);

// Data intersection (KSPROPSETID_Pin DATAINTERSECTION on the filter). The property record:
// KSP_PIN for `pin_id`, KSMULTIPLE_ITEM, then each range (FormatSize bytes), 8-byte aligned.
std::vector<uint8_t> IntersectionProperty(ULONG pin_id, std::span<const KSDATARANGE* const> ranges);
// Asks the size first, then the format; on success *format holds the bytes returned.
NTSTATUS Intersect(FilterHandle filter, ULONG pin_id, std::span<const KSDATARANGE* const> ranges,
                   std::vector<uint8_t>* format);

// Queues one zeroed buffer of `size` bytes with IOCTL_KS_READ_STREAM: a KSSTREAM_HEADER
// (FrameExtent = size), followed by a KS_FRAME_INFO when the pin's format is video
// (KSDATAFORMAT_TYPE_VIDEO). Returns what IoCallDriver returned: STATUS_PENDING once
// queued. A request that failed at once is not kept; any other is collected by WaitFrame.
NTSTATUS QueueBuffer(PinHandle pin, ULONG size);

// A buffer back from the pin: its request's status, its header (Data set to NULL: the
// buffer is gone), its KS_FRAME_INFO when it had one, and its first DataUsed bytes (at most
// FrameExtent).
struct Frame {
  NTSTATUS status;
  KSSTREAM_HEADER header;
  bool has_frame_info;
  KS_FRAME_INFO frame_info;
  std::vector<uint8_t> data;
};
constexpr ULONGLONG kWaitForever = ~0ULL;
// Waits for the oldest queued buffer (a kernel wait: on the virtual clock, time moves while
// everyone waits) at most `timeout` (100 ns units). STATUS_TIMEOUT leaves it queued;
// STATUS_NO_MORE_ENTRIES when nothing is queued. Otherwise the buffer's request status, with
// *frame filled.
NTSTATUS WaitFrame(PinHandle pin, ULONGLONG timeout, Frame* frame);
// Buffers queued and not yet collected.
size_t QueuedBuffers(PinHandle pin);

// The same without allocating or copying, for callers that measure the path: WaitFrameInPlace
// is WaitFrame with frame->data left empty; the bytes stay in the buffer, seen through *data,
// and the buffer is kept for RequeueBuffer. RequeueBuffer sends the oldest kept buffer back
// as a new read, its bytes as the last read left them (not zeroed): STATUS_NO_MORE_ENTRIES
// when none is kept, else as QueueBuffer. Kept buffers go when the pin closes.
NTSTATUS WaitFrameInPlace(PinHandle pin, ULONGLONG timeout, Frame* frame, std::span<const uint8_t>* data);
NTSTATUS RequeueBuffer(PinHandle pin);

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
