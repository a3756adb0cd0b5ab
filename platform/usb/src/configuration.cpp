// Enumeration, the composite split, and the requests that change the configuration:
// select configuration, select interface and reset pipe.
#include <algorithm>
#include <atomic>

#include "bus_core.h"
#include "descriptor_walk.h"

namespace harness::usb::detail {

using usbsim::ControlResult;
using usbsim::detail::DescriptorWalk;
using usbsim::detail::EndpointWalk;

namespace {

constexpr uint8_t kVideoClass = 0x0E;
// The 24 bytes of an interface record before its first pipe. Select refuses any record shorter
// than this, which also keeps the walk in SelectAll moving forward.
constexpr size_t kInterfaceHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);

// Fails on a missing result (no answer from the device) and on any handshake other than Ack.
bool Acked(const std::optional<ControlResult>& result) { return result && result->handshake == usbsim::Handshake::Ack; }

// A held request has no answer yet. USBD_SUCCESS also accepts a pending status.
bool Acked(const Ep0Outcome& outcome, const Pending& p) { return !outcome.hold && USBD_SUCCESS(p.urb->UrbHeader.Status); }

// An interface record of a select request, checked against the configuration.
struct Selection {
  PUSBD_INTERFACE_INFORMATION info = nullptr;
  const USB_INTERFACE_DESCRIPTOR* interface = nullptr;
  size_t endpoints = 0;  // its endpoint descriptors (EndpointWalk)
};

size_t CountEndpoints(const std::vector<uint8_t>& configuration, const USB_INTERFACE_DESCRIPTOR* interface) {
  size_t count = 0;
  EndpointWalk walk(configuration.data(), configuration.size(), interface);
  while (walk.Next()) ++count;
  return count;
}

// Checks in this order: the header fits, Length fits in the room left in the URB, the interface
// and alternate setting exist, and Length holds one pipe record per endpoint. Example: a setting
// with 3 endpoints needs GET_USBD_INTERFACE_SIZE(3) = 96 bytes, so a Length of 72 gives
// USBD_STATUS_BUFFER_TOO_SMALL.
USBD_STATUS Select(const std::vector<uint8_t>& configuration, PUSBD_INTERFACE_INFORMATION info, size_t room,
                   Selection* out) {
  if (room < kInterfaceHeader || info->Length < kInterfaceHeader || info->Length > room) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  usbsim::detail::InterfaceMatch match;
  match.number = info->InterfaceNumber;
  match.alternate = info->AlternateSetting;
  auto* interface = usbsim::detail::FindInterface(configuration.data(), configuration.size(), 0, match);
  if (!interface) return USBD_STATUS_INTERFACE_NOT_FOUND;
  size_t endpoints = CountEndpoints(configuration, interface);
  if (info->Length < GET_USBD_INTERFACE_SIZE(endpoints)) return USBD_STATUS_BUFFER_TOO_SMALL;
  *out = {info, interface, endpoints};
  return USBD_STATUS_SUCCESS;
}

// The interface records of a select-configuration URB, one after another up to its Length.
USBD_STATUS SelectAll(const std::vector<uint8_t>& configuration, URB& urb, std::vector<Selection>* selections) {
  auto* base = reinterpret_cast<uint8_t*>(&urb);
  size_t end = urb.UrbHeader.Length;
  // Starts at offset 40 and advances by each record's own Length. Select accepts no Length below
  // 24, so the loop always ends, and the first bad record fails the whole request.
  for (size_t at = offsetof(struct _URB_SELECT_CONFIGURATION, Interface); at < end;) {
    Selection selection;
    USBD_STATUS status = Select(configuration, reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + at), end - at, &selection);
    if (USBD_ERROR(status)) return status;
    at += selection.info->Length;
    selections->push_back(std::move(selection));
  }
  return USBD_STATUS_SUCCESS;
}

// The function the composite driver hands on: the first video function, else the first one;
// nullptr when the configuration has no interface association (the device is not composite).
const USB_INTERFACE_ASSOCIATION_DESCRIPTOR* ChosenFunction(const std::vector<uint8_t>& configuration) {
  const USB_INTERFACE_ASSOCIATION_DESCRIPTOR* first = nullptr;
  DescriptorWalk walk(configuration.data(), configuration.size());
  while (const uint8_t* d = walk.Next()) {
    // Skips descriptors of other types, and association descriptors too short to hold their 8
    // bytes, so the fields read below lie inside the descriptor.
    if (d[1] != USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE || d[0] < sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR)) continue;
    auto* function = reinterpret_cast<const USB_INTERFACE_ASSOCIATION_DESCRIPTOR*>(d);
    // A video function returns at once. Otherwise the first association seen is kept as the
    // fallback.
    if (function->bFunctionClass == kVideoClass) return function;
    if (!first) first = function;
  }
  return first;
}

// The configuration as the composite driver shows it to one function: the configuration
// header, then only the descriptors of the chosen function's interfaces. A configuration
// without functions stays as it is.
void ToFunctionConfiguration(std::vector<uint8_t>* configuration, bool* composite) {
  const USB_INTERFACE_ASSOCIATION_DESCRIPTOR* chosen = ChosenFunction(*configuration);
  *composite = chosen != nullptr;
  if (!chosen) return;
  std::vector<uint8_t> out;
  out.reserve(configuration->size());
  // Enumerate calls this only with a configuration at least as long as the 9-byte header that this
  // copy takes.
  out.assign(configuration->begin(), configuration->begin() + sizeof(USB_CONFIGURATION_DESCRIPTOR));
  // `inside` changes only at interface descriptors. The endpoint and class-specific descriptors
  // after an interface follow its verdict, and anything before the first interface is dropped.
  bool inside = false;
  DescriptorWalk rest(configuration->data(), configuration->size(), sizeof(USB_CONFIGURATION_DESCRIPTOR));
  while (const uint8_t* d = rest.Next()) {
    bool association = d[1] == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE;
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      // Example: bFirstInterface 1 with bInterfaceCount 2 keeps interfaces 1 and 2. Interface 0
      // fails the first test, and interface 3 gives 3 − 1 = 2, which is not below 2.
      inside = d[2] >= chosen->bFirstInterface && d[2] - chosen->bFirstInterface < chosen->bInterfaceCount;
    }
    // Association descriptors are kept only when they are the chosen one, whatever `inside` says.
    if (association ? d == reinterpret_cast<const uint8_t*>(chosen) : inside) out.insert(out.end(), d, d + d[0]);
  }
  // wTotalLength is rewritten little-endian to the new size, and bNumInterfaces (byte 4) becomes
  // the function's interface count.
  out[2] = static_cast<uint8_t>(out.size());
  out[3] = static_cast<uint8_t>(out.size() >> 8);
  out[4] = chosen->bInterfaceCount;
  configuration->swap(out);
}

}  // namespace

// --- Enumeration ------------------------------------------------------------------------------

// As a hub driver does: the device descriptor at address 0, SET_ADDRESS, the device
// descriptor again, then the configuration header and the whole configuration.
bool BusCore::Enumerate(Device& dev) {
  // dev.address reads 0 during the first two requests. The assigned address returns only once
  // SET_ADDRESS is acked; after a failure there, it stays 0.
  uint8_t address = dev.address;
  dev.address = 0;
  uint8_t first[64] = {};
  // Reads up to 64 bytes of the device descriptor (wValue 0x0100: type 1, index 0). Only the Ack
  // matters; the bytes are discarded.
  if (!Acked(BusRequest(dev, StandardRequest(0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, 64), first))) return false;
  if (!Acked(BusRequest(dev, StandardRequest(0x00, USB_REQUEST_SET_ADDRESS, address, 0), nullptr))) return false;
  dev.address = address;
  // Succeeds only on an Ack with exactly `length` bytes and with byte 1 equal to wValue's high
  // byte. Reading 0x0200 for 9 bytes needs byte 1 == 2. A longer answer is cut to `length`, and a
  // shorter one fails.
  auto read = [&](uint16_t wValue, size_t length, std::vector<uint8_t>* out) {
    out->assign(length, 0);
    std::optional<ControlResult> result =
        BusRequest(dev, StandardRequest(0x80, USB_REQUEST_GET_DESCRIPTOR, wValue, 0, static_cast<uint16_t>(length)), out->data());
    if (!Acked(result)) return false;
    out->resize(std::min<size_t>(result->length, length));
    return out->size() == length && (*out)[1] == (wValue >> 8);
  };
  std::vector<uint8_t>& configuration = dev.configuration;  // its header first, then the whole
  if (!read(0x0100, sizeof(USB_DEVICE_DESCRIPTOR), &dev.device_descriptor)) return false;
  if (!read(0x0200, sizeof(USB_CONFIGURATION_DESCRIPTOR), &configuration)) return false;
  // The total that the header announces. Below 9 bytes it could not hold its own header, so
  // enumeration fails.
  size_t total = usbsim::detail::TotalLength(configuration.data(), configuration.size());
  if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR) || !read(0x0200, total, &configuration)) return false;
  ToFunctionConfiguration(&configuration, &dev.composite);
  return true;
}

// --- Pipes ------------------------------------------------------------------------------------

namespace {

// Configuration, interface and pipe handles: distinct values, never dereferenced.
PVOID NewHandle() {
  // Atomic, so concurrent callers never receive the same value. Each call returns 0x10 more than
  // the one before.
  static std::atomic<uintptr_t> next{0x5B000};
  return reinterpret_cast<PVOID>(next.fetch_add(0x10) + 0x10);
}

Pipe MakePipe(const Device& dev, uint8_t interface_number, const USB_ENDPOINT_DESCRIPTOR& endpoint) {
  Pipe pipe;
  pipe.handle = NewHandle();
  pipe.interface_number = interface_number;
  pipe.endpoint = endpoint.bEndpointAddress;
  // The masked bmAttributes bits map straight onto USBD_PIPE_TYPE, whose values 0..3 follow the
  // same order.
  pipe.type = static_cast<USBD_PIPE_TYPE>(endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK);
  pipe.interval = endpoint.bInterval;
  uint16_t w = endpoint.wMaxPacketSize;
  bool periodic = pipe.type == UsbdPipeTypeIsochronous || pipe.type == UsbdPipeTypeInterrupt;
  // High-speed isochronous and interrupt endpoints carry extra transactions in bits 12..11.
  // Example: wMaxPacketSize 0x1400 gives 1 + 2 = 3 transactions of 0x400 bytes, so max_packet is
  // 3072; at full speed it stays 1024.
  uint32_t transactions = dev.speed == usbsim::Speed::High && periodic ? 1 + ((w >> 11) & 3) : 1;
  pipe.max_packet = (w & 0x7FFu) * transactions;
  // bInterval is clamped to 1..16 and used as an exponent: 1 gives a period of 1 (micro)frame, 4
  // gives 8, and 0 is treated as 1. This applies to every pipe type.
  pipe.period = 1u << (std::clamp<int>(endpoint.bInterval, 1, 16) - 1);
  return pipe;
}

// Opens the selected setting's pipes and fills its interface record; Length is lowered to
// what its pipes need.
void FillLocked(Device& dev, const Selection& s) {
  PUSBD_INTERFACE_INFORMATION info = s.info;
  info->Class = s.interface->bInterfaceClass;
  info->SubClass = s.interface->bInterfaceSubClass;
  info->Protocol = s.interface->bInterfaceProtocol;
  info->InterfaceHandle = NewHandle();
  info->NumberOfPipes = static_cast<ULONG>(s.endpoints);
  // Length drops to exactly what the pipes need, for example 72 bytes for two endpoints.
  info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(s.endpoints));
  PUSBD_PIPE_INFORMATION pipes = info->Pipes;
  EndpointWalk endpoints(dev.configuration.data(), dev.configuration.size(), s.interface);
  // The walk uses the same configuration and interface that Select counted against Length, so i
  // stays below s.endpoints and each pipes[i] lies inside the record.
  for (size_t i = 0; const USB_ENDPOINT_DESCRIPTOR* endpoint = endpoints.Next(); ++i) {
    Pipe pipe = MakePipe(dev, s.interface->bInterfaceNumber, *endpoint);
    pipes[i].MaximumPacketSize = static_cast<USHORT>(pipe.max_packet);
    pipes[i].EndpointAddress = pipe.endpoint;
    pipes[i].Interval = pipe.interval;
    pipes[i].PipeType = pipe.type;
    pipes[i].PipeHandle = pipe.handle;
    dev.pipes.push_back(std::move(pipe));
  }
}

}  // namespace

// A linear search. Returns nullptr for any handle not among the open pipes, including one retired
// by a later select request.
Pipe* BusCore::FindPipeLocked(Device& dev, USBD_PIPE_HANDLE handle) {
  auto it = std::find_if(dev.pipes.begin(), dev.pipes.end(), [handle](const Pipe& p) { return p.handle == handle; });
  return it == dev.pipes.end() ? nullptr : &*it;
}

// Closes the pipes of one interface (-1: all); their pending requests end cancelled.
void BusCore::RetirePipesLocked(Device& dev, int interface_number) {
  for (auto it = dev.pipes.begin(); it != dev.pipes.end();) {
    if (interface_number >= 0 && it->interface_number != interface_number) {
      ++it;
      continue;
    }
    // The pipe's queued and held requests are ended before the pipe is erased, so none of them is
    // left behind when it goes.
    DrainLocked(dev, it->queue, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    DrainHeldLocked(dev, it->handle, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    // erase returns the next element, so the loop neither skips nor revisits one.
    it = dev.pipes.erase(it);
  }
}

// --- Requests that change the configuration ----------------------------------------------

Ep0Outcome BusCore::RunSelectConfiguration(Device& dev, Pending& p) {
  auto& request = p.urb->UrbSelectConfiguration;
  std::vector<Selection> selections;
  // A NULL descriptor unconfigures the device: no records are checked, SET_CONFIGURATION goes out
  // with value 0, every pipe closes and the handle becomes nullptr.
  if (request.ConfigurationDescriptor) {
    USBD_STATUS status = SelectAll(dev.configuration, *p.urb, &selections);
    // A bad record fails the URB before anything reaches the device. The empty outcome completes
    // the request with no hold and no delay.
    if (USBD_ERROR(status)) {
      SetStatus(p, status, IrpStatusFor(status));
      return {};
    }
  }
  // Byte 5 of the configuration header is bConfigurationValue.
  uint8_t value = request.ConfigurationDescriptor ? dev.configuration[5] : 0;
  Ep0Outcome outcome = Conclude(p, Transact(dev, p, StandardRequest(0x00, USB_REQUEST_SET_CONFIGURATION, value, 0)));
  // A stalled, failed or held SET_CONFIGURATION leaves the pipes and the configuration handle as
  // they were.
  if (!Acked(outcome, p)) return outcome;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // Every old pipe closes first, so requests on handles of the previous configuration end
  // cancelled before the new pipes open.
  RetirePipesLocked(dev, -1);
  dev.configuration_handle = value ? NewHandle() : nullptr;
  request.ConfigurationHandle = dev.configuration_handle;
  for (const Selection& selection : selections) FillLocked(dev, selection);
  KeReleaseSpinLock(&lock_, irql);
  return outcome;
}

Ep0Outcome BusCore::RunSelectInterface(Device& dev, Pending& p) {
  auto& request = p.urb->UrbSelectInterface;
  Selection selection;
  USBD_STATUS status = USBD_STATUS_INVALID_PARAMETER;
  // The handle must be the one the last select configuration returned. After unconfiguring it is
  // nullptr, so every select interface then fails with INVALID_PARAMETER.
  if (request.ConfigurationHandle && request.ConfigurationHandle == dev.configuration_handle) {
    // The bytes of the URB from the interface record (offset 32) to its end.
    size_t room = p.urb->UrbHeader.Length - offsetof(struct _URB_SELECT_INTERFACE, Interface);
    status = Select(dev.configuration, &request.Interface, room, &selection);
  }
  if (USBD_ERROR(status)) {
    SetStatus(p, status, IrpStatusFor(status));
    return {};
  }
  uint8_t number = selection.interface->bInterfaceNumber;
  uint8_t alternate = selection.interface->bAlternateSetting;
  // bmRequestType 0x01 addresses an interface: wValue is the alternate setting and wIndex the
  // interface number.
  Ep0Outcome outcome = Conclude(p, Transact(dev, p, StandardRequest(0x01, USB_REQUEST_SET_INTERFACE, alternate, number)));
  if (!Acked(outcome, p)) return outcome;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // Only this interface's pipes close; other interfaces keep theirs.
  RetirePipesLocked(dev, number);
  FillLocked(dev, selection);
  KeReleaseSpinLock(&lock_, irql);
  return outcome;
}

Ep0Outcome BusCore::RunResetPipe(Device& dev, Pending& p) {
  KIRQL irql;
  // The lookup and the schedule reset happen under the spin lock. The lock is released before the
  // transfer, because the model is never called with it held.
  KeAcquireSpinLock(&lock_, &irql);
  Pipe* pipe = FindPipeLocked(dev, p.urb->UrbPipeRequest.PipeHandle);
  uint8_t endpoint = pipe ? pipe->endpoint : 0;
  // The schedule position returns to 0 before the transfer, so it stays reset even if
  // CLEAR_FEATURE fails.
  if (pipe) pipe->next_slot = 0;
  KeReleaseSpinLock(&lock_, irql);
  if (!pipe) {
    SetStatus(p, USBD_STATUS_INVALID_PIPE_HANDLE, IrpStatusFor(USBD_STATUS_INVALID_PIPE_HANDLE));
    return {};
  }
  // bmRequestType 0x02 addresses an endpoint, and wIndex carries the endpoint address with its
  // direction bit.
  return Conclude(p, Transact(dev, p, StandardRequest(0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, endpoint)));
}

}  // namespace harness::usb::detail
