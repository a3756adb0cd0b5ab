// Control-transfer URBs: the setup packet each one makes, the transfer through the device
// model, and the statuses it ends with.
#include "urb_control.h"

#include <algorithm>

#include "bus_core.h"

namespace harness::usb::detail {

using usbsim::ControlResult;
using usbsim::Handshake;
using usbsim::SetupPacket;

namespace {

// Shape selects which URB union member supplies the request's fields.
enum class Shape { Descriptor, VendorClass, Feature, Raw };

// Values for the type field, bits 5-6 of bmRequestType.
enum : uint8_t { kStandard = 0, kClass = 1, kVendor = 2 };
// Values for the recipient field, the low bits of bmRequestType.
enum : uint8_t { kDevice = 0, kInterface = 1, kEndpoint = 2 };

// For Raw routes, type, recipient and request are unused because the whole setup packet comes from
// the URB.
struct ControlRoute {
  USHORT function;
  Shape shape;
  uint8_t type;
  uint8_t recipient;
  uint8_t request;  // features: SET_FEATURE or CLEAR_FEATURE
};

// IsControlFunction accepts exactly the functions listed here. RunControl dereferences
// ControlRouteOf, so it must only see these functions.
constexpr ControlRoute kControlRoutes[] = {
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, Shape::Descriptor, kStandard, kDevice, USB_REQUEST_GET_DESCRIPTOR},
    {URB_FUNCTION_CONTROL_TRANSFER, Shape::Raw, 0, 0, 0},
    {URB_FUNCTION_SET_FEATURE_TO_DEVICE, Shape::Feature, kStandard, kDevice, USB_REQUEST_SET_FEATURE},
    {URB_FUNCTION_SET_FEATURE_TO_INTERFACE, Shape::Feature, kStandard, kInterface, USB_REQUEST_SET_FEATURE},
    {URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, Shape::Feature, kStandard, kEndpoint, USB_REQUEST_SET_FEATURE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, Shape::Feature, kStandard, kDevice, USB_REQUEST_CLEAR_FEATURE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE, Shape::Feature, kStandard, kInterface, USB_REQUEST_CLEAR_FEATURE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, Shape::Feature, kStandard, kEndpoint, USB_REQUEST_CLEAR_FEATURE},
    {URB_FUNCTION_VENDOR_DEVICE, Shape::VendorClass, kVendor, kDevice, 0},
    {URB_FUNCTION_VENDOR_INTERFACE, Shape::VendorClass, kVendor, kInterface, 0},
    {URB_FUNCTION_VENDOR_ENDPOINT, Shape::VendorClass, kVendor, kEndpoint, 0},
    {URB_FUNCTION_CLASS_DEVICE, Shape::VendorClass, kClass, kDevice, 0},
    {URB_FUNCTION_CLASS_INTERFACE, Shape::VendorClass, kClass, kInterface, 0},
    {URB_FUNCTION_CLASS_ENDPOINT, Shape::VendorClass, kClass, kEndpoint, 0},
};

const ControlRoute* ControlRouteOf(USHORT function) {
  for (const ControlRoute& route : kControlRoutes) {
    if (route.function == function) return &route;
  }
  return nullptr;
}

struct StatusPair {
  USBD_STATUS usbd;
  NTSTATUS irp;
};

// Statuses not listed, including stall and CRC errors, become STATUS_UNSUCCESSFUL.
constexpr StatusPair kIrpStatuses[] = {
    {USBD_STATUS_SUCCESS, STATUS_SUCCESS},
    {USBD_STATUS_CANCELED, STATUS_CANCELLED},
    {USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED},
    {USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
};

struct HandshakeEntry {
  Handshake handshake;
  USBD_STATUS status;
};

// Hold is not listed because Conclude handles it before any lookup. Any other handshake maps to
// USBD_STATUS_DEV_NOT_RESPONDING.
constexpr HandshakeEntry kHandshakes[] = {
    {Handshake::Ack, USBD_STATUS_SUCCESS},
    {Handshake::Stall, USBD_STATUS_STALL_PID},
    {Handshake::Crc, USBD_STATUS_CRC},
};

// The setup packet and data stage of a control-transfer URB.
struct ControlPlan {
  // A status other than success here means the request is refused before reaching the device.
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  SetupPacket setup{};
  uint8_t* buffer = nullptr;
  // Null for requests without a data stage, so RunControl then writes no length back.
  ULONG* length = nullptr;  // the URB's TransferBufferLength
};

ControlPlan WithData(ControlPlan plan, PVOID buffer, PMDL mdl, ULONG* length) {
  plan.length = length;
  plan.buffer = TransferBuffer(buffer, mdl);
  // wLength has only 16 bits, so 0x10000 bytes is refused rather than silently cut. A non-zero
  // length also needs a buffer from either the pointer or the MDL.
  if (*length > 0xFFFF || (*length && !plan.buffer)) plan.status = USBD_STATUS_INVALID_PARAMETER;
  plan.setup.wLength = static_cast<uint16_t>(*length);
  return plan;
}

uint8_t RequestType(bool in, uint8_t type, uint8_t recipient) {
  // IN, class, interface gives 0x80 | 0x20 | 0x01 = 0xA1.
  return static_cast<uint8_t>((in ? 0x80 : 0x00) | (type << 5) | recipient);
}

ControlPlan PlanControl(URB& urb, const ControlRoute& route) {
  ControlPlan plan;
  switch (route.shape) {
    case Shape::Descriptor: {
      auto& r = urb.UrbControlDescriptorRequest;
      plan.setup = {RequestType(true, route.type, route.recipient), route.request,
                    static_cast<uint16_t>((r.DescriptorType << 8) | r.Index), r.LanguageId, 0};
      return WithData(plan, r.TransferBuffer, r.TransferBufferMDL, &r.TransferBufferLength);
    }
    case Shape::VendorClass: {
      auto& r = urb.UrbControlVendorClassRequest;
      bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
      plan.setup = {RequestType(in, route.type, route.recipient), r.Request, r.Value, r.Index, 0};
      return WithData(plan, r.TransferBuffer, r.TransferBufferMDL, &r.TransferBufferLength);
    }
    case Shape::Feature: {
      auto& r = urb.UrbControlFeatureRequest;
      // Feature requests are host-to-device with no data stage, so wLength stays 0 and no buffer
      // is checked.
      plan.setup = {RequestType(false, route.type, route.recipient), route.request, r.FeatureSelector, r.Index, 0};
      return plan;
    }
    case Shape::Raw: {
      auto& r = urb.UrbControlTransfer;
      const UCHAR* s = r.SetupPacket;
      // wValue and wIndex are read little-endian. The URB's own wLength bytes 6-7 are ignored;
      // WithData takes wLength from TransferBufferLength.
      plan.setup = {s[0], s[1], static_cast<uint16_t>(s[2] | (s[3] << 8)), static_cast<uint16_t>(s[4] | (s[5] << 8)), 0};
      plan = WithData(plan, r.TransferBuffer, r.TransferBufferMDL, &r.TransferBufferLength);
      if (r.PipeHandle) plan.status = USBD_STATUS_INVALID_PIPE_HANDLE;  // only the default pipe is a control pipe
      return plan;
    }
  }
  return plan;
}

}  // namespace

bool IsControlFunction(USHORT function) { return ControlRouteOf(function) != nullptr; }

USBD_STATUS HandshakeStatus(Handshake handshake) {
  for (const HandshakeEntry& entry : kHandshakes) {
    if (entry.handshake == handshake) return entry.status;
  }
  return USBD_STATUS_DEV_NOT_RESPONDING;
}

NTSTATUS IrpStatusFor(USBD_STATUS status) {
  for (const StatusPair& pair : kIrpStatuses) {
    if (pair.usbd == status) return pair.irp;
  }
  return STATUS_UNSUCCESSFUL;
}

uint8_t* TransferBuffer(PVOID buffer, PMDL mdl) {
  // The direct buffer wins over the MDL. For an MDL, the mapped system address is preferred over
  // StartVa plus ByteOffset.
  if (buffer) return static_cast<uint8_t*>(buffer);
  if (!mdl) return nullptr;
  if (mdl->MappedSystemVa) return static_cast<uint8_t*>(mdl->MappedSystemVa);
  return mdl->StartVa ? static_cast<uint8_t*>(mdl->StartVa) + mdl->ByteOffset : nullptr;
}

void SetupBytes(const SetupPacket& setup, uint8_t out[8]) {
  // The 8 setup bytes in wire order, with the 16-bit fields low byte first.
  const uint8_t bytes[8] = {setup.bmRequestType, setup.bRequest,
                            static_cast<uint8_t>(setup.wValue), static_cast<uint8_t>(setup.wValue >> 8),
                            static_cast<uint8_t>(setup.wIndex), static_cast<uint8_t>(setup.wIndex >> 8),
                            static_cast<uint8_t>(setup.wLength), static_cast<uint8_t>(setup.wLength >> 8)};
  std::copy(bytes, bytes + 8, out);
}

SetupPacket StandardRequest(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength) {
  return {bmRequestType, bRequest, wValue, wIndex, wLength};
}

// --- Transfers through the model ---------------------------------------------------------------

std::optional<ControlResult> BusCore::CallModel(Device& dev, const SetupPacket& setup, uint8_t* data) {
  // The model mutex is held for the whole model call. A device with no model yields nullopt, which
  // callers treat as device gone.
  std::lock_guard<std::mutex> lock(dev.model_mutex);
  if (!dev.model) return std::nullopt;
  // Intercepts only an exact standard device-to-host GET_DESCRIPTOR for configuration index 0 with
  // language 0 on a composite device. It returns dev.configuration in place of the model's answer.
  bool function_configuration = dev.composite && setup.bmRequestType == 0x80 &&
                                setup.bRequest == USB_REQUEST_GET_DESCRIPTOR &&
                                setup.wValue == (USB_CONFIGURATION_DESCRIPTOR_TYPE << 8);
  if (!function_configuration) return dev.model->Control(setup, data);
  // The composite driver answers with the function's part of the configuration.
  uint32_t length = std::min<uint32_t>(setup.wLength, static_cast<uint32_t>(dev.configuration.size()));
  std::copy_n(dev.configuration.begin(), length, data);
  return usbsim::Ack(length);
}

// One control transfer: the model sees a copy of the data stage, made in the record's own
// data; `buffer` receives at most wLength bytes. The record gets the setup packet and the data
// as transferred (none when the device did not acknowledge).
std::optional<ControlResult> BusCore::Transact(Device& dev, const SetupPacket& setup, uint8_t* buffer,
                                               TransferRecord& record, uint64_t id) {
  bool in = setup.DeviceToHost();
  std::vector<uint8_t>& data = record.data;
  // The model always works on this copy. OUT data is copied in first, and IN data is copied back
  // to the caller's buffer only after an Ack.
  data.assign(setup.wLength, 0);
  if (!in && setup.wLength) std::copy_n(buffer, setup.wLength, data.begin());
  record.type = TransferType::Control;
  record.has_setup = true;
  record.setup = setup;
  if (pcap_.IsOpen()) {
    usbsim::detail::UsbmonEvent event;
    event.id = id;
    event.endpoint = in ? 0x80 : 0x00;
    event.device = record.address;
    event.has_setup = true;
    SetupBytes(setup, event.setup);
    // The submission status comes from the errno table, giving -EINPROGRESS. Only OUT submissions
    // carry data.
    event.status = usbsim::detail::PcapWriter::Errno(USBD_STATUS_PENDING);
    event.length = setup.wLength;
    event.data = in ? nullptr : data.data();
    event.captured = in ? 0 : setup.wLength;
    event.time = Now();
    pcap_.Write(event);
  }
  std::optional<ControlResult> result = CallModel(dev, setup, data.data());
  if (result && result->handshake == Handshake::Ack) {
    // For IN, the device's length is capped at wLength: 300 reported against 255 gives 255. For
    // OUT, the full wLength counts as sent whatever the model reports.
    uint32_t transferred = in ? std::min<uint32_t>(result->length, setup.wLength) : setup.wLength;
    if (in) std::copy_n(data.begin(), transferred, buffer);
    data.resize(transferred);
  } else {
    // Assigning an empty vector frees the capacity, which clear() would keep.
    data = std::vector<uint8_t>();  // nothing was transferred; its room goes too
  }
  return result;
}

std::optional<ControlResult> BusCore::Transact(Device& dev, Pending& p, const SetupPacket& setup, uint8_t* buffer) {
  p.record = NewRecord(dev, p, TransferType::Control, 0);
  p.recorded = true;
  p.on_wire = true;
  // The URB address serves as the capture id, so the submission and completion events share it.
  return Transact(dev, setup, buffer, p.record, reinterpret_cast<uint64_t>(p.urb));
}

// A transfer the bus makes on its own (enumeration), recorded at once.
std::optional<ControlResult> BusCore::BusRequest(Device& dev, const SetupPacket& setup, uint8_t* buffer) {
  TransferRecord record;
  record.pdo = dev.pdo;
  record.address = dev.address;
  record.submitted = Now();
  // The same id goes on both the submission and the completion event of this request.
  uint64_t id = next_bus_request_++;
  std::optional<ControlResult> result = Transact(dev, setup, buffer, record, id);
  // No result means the model was gone.
  record.status = result ? HandshakeStatus(result->handshake) : USBD_STATUS_DEVICE_GONE;
  record.irp_status = IrpStatusFor(record.status);
  record.completed = Now();
  if (pcap_.IsOpen()) WriteCompletionEvent(dev, id, record);
  journal_.Record(std::move(record));
  return result;
}

// nullopt completes the URB as device gone. Hold returns at once, setting no status and leaving
// the URB waiting. Otherwise delay_us becomes 100 ns units, so 250 µs gives 2500.
Ep0Outcome BusCore::Conclude(Pending& p, const std::optional<ControlResult>& result) {
  if (!result) {
    SetStatus(p, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    return {};
  }
  if (result->handshake == Handshake::Hold) return {true, 0};
  USBD_STATUS status = HandshakeStatus(result->handshake);
  SetStatus(p, status, IrpStatusFor(status));
  return {false, static_cast<int64_t>(result->delay_us) * 10};
}

Ep0Outcome BusCore::RunControl(Device& dev, Pending& p) {
  // The function must be one of kControlRoutes, or the null route is dereferenced.
  ControlPlan plan = PlanControl(*p.urb, *ControlRouteOf(p.urb->UrbHeader.Function));
  if (USBD_ERROR(plan.status)) {
    SetStatus(p, plan.status, IrpStatusFor(plan.status));
    return {};
  }
  Ep0Outcome outcome = Conclude(p, Transact(dev, p, plan.setup, plan.buffer));
  // The length is written back only once the URB is complete, and is 0 on failure. An IN request
  // for 64 bytes answered with 18 reports 18.
  if (!outcome.hold && plan.length) {
    *plan.length = USBD_SUCCESS(p.urb->UrbHeader.Status) ? static_cast<ULONG>(p.record.data.size()) : 0;
  }
  return outcome;
}

// Isochronous completions carry no data. Control completions carry the received bytes only for IN,
// and the transfer type stays at its control default.
void BusCore::WriteCompletionEvent(const Device&, uint64_t id, const TransferRecord& record) {
  usbsim::detail::UsbmonEvent event;
  event.id = id;
  event.kind = 'C';
  event.device = record.address;
  event.status = usbsim::detail::PcapWriter::Errno(record.status);
  event.time = record.completed;
  // For isochronous records the length and captured fields stay 0.
  if (record.type == TransferType::Isochronous) {
    event.transfer_type = usbsim::detail::kUsbmonIso;
    event.endpoint = record.endpoint;
  } else {
    bool in = record.setup.DeviceToHost();
    event.endpoint = in ? 0x80 : 0x00;
    event.length = static_cast<uint32_t>(record.data.size());
    event.data = in ? record.data.data() : nullptr;
    event.captured = in ? event.length : 0;
  }
  pcap_.Write(event);
}

}  // namespace harness::usb::detail
