/*
 * A scriptable test USB device, plus helpers that build device and configuration descriptor bytes.
 * Control logs each request, then tries the installed handler, then a reply table keyed by the
 * setup fields, then a few standard requests, and stalls otherwise. Standard requests update the
 * address, configuration, alternate settings and cleared halts, which tests read back through
 * locked getters. The control handler and the isochronous source are copied under the mutex and
 * called after it is released, so they may call back into the device.
 */
#include "scripted_device.h"

#include <algorithm>
#include <cstring>

namespace harness::usb {

using usbsim::ControlResult;
using usbsim::Handshake;
using usbsim::SetupPacket;

std::vector<uint8_t> DeviceDescriptor(uint16_t vendor, uint16_t product, uint8_t device_class, uint8_t subclass,
                                      uint8_t protocol) {
  // An 18-byte device descriptor with USB version 2.00, a 64-byte endpoint-0 packet size,
  // little-endian vendor and product IDs, device release 1.00, string indices 1 and 2, no serial
  // string, and one configuration.
  return {18, 1, 0x00, 0x02, device_class, subclass, protocol, 64, static_cast<uint8_t>(vendor),
          static_cast<uint8_t>(vendor >> 8), static_cast<uint8_t>(product), static_cast<uint8_t>(product >> 8),
          0x00, 0x01, 1, 2, 0, 1};
}

// --- ConfigurationBuilder ------------------------------------------------------------------

ConfigurationBuilder::ConfigurationBuilder(uint8_t configuration_value)
    : bytes_{9, 2, 0, 0, 0, configuration_value, 0, 0x80, 250} {}

ConfigurationBuilder& ConfigurationBuilder::Association(uint8_t first_interface, uint8_t count, uint8_t function_class) {
  // An interface association descriptor (type 0x0B) covering count interfaces from
  // first_interface.
  return Raw({8, 0x0B, first_interface, count, function_class, 0, 0, 0});
}

ConfigurationBuilder& ConfigurationBuilder::Interface(uint8_t number, uint8_t alternate, uint8_t klass, uint8_t subclass) {
  // Remembers where each interface descriptor starts, so Endpoint can bump its endpoint count and
  // Bytes can count distinct interface numbers.
  interfaces_.push_back(bytes_.size());
  return Raw({9, 4, number, alternate, 0, klass, subclass, 0, 0});
}

ConfigurationBuilder& ConfigurationBuilder::Endpoint(uint8_t address, uint8_t attributes, uint16_t max_packet,
                                                     uint8_t interval) {
  // Increments bNumEndpoints of the most recent interface. Endpoints added before any interface
  // are appended but counted nowhere.
  if (!interfaces_.empty()) bytes_[interfaces_.back() + 4]++;
  return Raw({7, 5, address, attributes, static_cast<uint8_t>(max_packet), static_cast<uint8_t>(max_packet >> 8), interval});
}

ConfigurationBuilder& ConfigurationBuilder::Raw(const std::vector<uint8_t>& descriptor) {
  bytes_.insert(bytes_.end(), descriptor.begin(), descriptor.end());
  return *this;
}

// Patches wTotalLength (bytes 2-3) and bNumInterfaces (byte 4) on a copy, so more descriptors can
// still be added. Alternate settings share a number and are counted once: interfaces 0/alt 0,
// 0/alt 1 and 1/alt 0 give 2.
std::vector<uint8_t> ConfigurationBuilder::Bytes() const {
  std::vector<uint8_t> bytes = bytes_;
  bytes[2] = static_cast<uint8_t>(bytes.size());
  bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
  std::vector<uint8_t> numbers;
  for (size_t at : interfaces_) numbers.push_back(bytes[at + 2]);
  std::sort(numbers.begin(), numbers.end());
  bytes[4] = static_cast<uint8_t>(std::unique(numbers.begin(), numbers.end()) - numbers.begin());
  return bytes;
}

// --- ScriptedDevice ---------------------------------------------------------------------------

ScriptedDevice::ScriptedDevice(std::vector<uint8_t> device_descriptor, std::vector<uint8_t> configuration,
                               usbsim::Speed speed)
    : device_descriptor_(std::move(device_descriptor)), configuration_(std::move(configuration)), speed_(speed) {}

void ScriptedDevice::Answer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The key omits wLength, and a later Answer for the same four fields replaces the earlier reply.
  table_[{bmRequestType, bRequest, wValue, wIndex}] = std::move(reply);
}

void ScriptedDevice::OnControl(ControlHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void ScriptedDevice::OnIsochIn(IsoSource source) {
  std::lock_guard<std::mutex> lock(mutex_);
  iso_source_ = std::move(source);
}

ControlResult ScriptedDevice::Give(const SetupPacket& setup, uint8_t* data, const std::vector<uint8_t>& bytes,
                                   uint32_t delay_us) const {
  // Host-to-device requests report the full wLength as accepted and copy nothing.
  if (!setup.DeviceToHost()) return {Handshake::Ack, setup.wLength, delay_us};
  // A 255-byte GET_DESCRIPTOR for an 18-byte descriptor returns 18 bytes.
  uint32_t length = std::min<uint32_t>(setup.wLength, static_cast<uint32_t>(bytes.size()));
  if (length) std::memcpy(data, bytes.data(), length);
  return {Handshake::Ack, length, delay_us};
}

// The standard requests; called with the mutex held.
std::optional<ControlResult> ScriptedDevice::Standard(const SetupPacket& setup, uint8_t* data) {
  // Only requests of the standard type (0) are handled here; anything returning nullopt ends in a
  // stall.
  if (setup.Type() != 0) return std::nullopt;
  uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
  switch (setup.bRequest) {
    case usbsim::kGetDescriptor:
      if (type == 1) return Give(setup, data, device_descriptor_);
      // Only configuration index 0 is answered.
      if (type == 2 && (setup.wValue & 0xFF) == 0) return Give(setup, data, configuration_);
      return std::nullopt;
    case usbsim::kSetAddress:
      address_ = static_cast<uint8_t>(setup.wValue);
      return usbsim::Ack();
    case usbsim::kSetConfiguration:
      configuration_value_ = static_cast<uint8_t>(setup.wValue);
      // Choosing a configuration resets every interface back to alternate setting 0, as
      // AlternateSetting reports.
      alternate_.clear();
      return usbsim::Ack();
    case usbsim::kSetInterface:
      alternate_[static_cast<uint8_t>(setup.wIndex)] = static_cast<uint8_t>(setup.wValue);
      return usbsim::Ack();
    case usbsim::kClearFeature:
      // Recipient 2 is an endpoint; the low byte of wIndex is its address.
      if (setup.Recipient() == 2) cleared_halts_.push_back(static_cast<uint8_t>(setup.wIndex));
      return usbsim::Ack();
    case usbsim::kGetStatus:
      // GET_STATUS answers two zero bytes, whatever the recipient.
      return Give(setup, data, {0, 0});
    default:
      return std::nullopt;
  }
}

ControlResult ScriptedDevice::Control(const SetupPacket& setup, uint8_t* data) {
  ControlHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Request request{setup, {}};
    // The OUT data stage is copied into the log before any answer, so stalled requests are logged
    // with their data too.
    if (!setup.DeviceToHost()) request.data.assign(data, data + setup.wLength);
    requests_.push_back(std::move(request));
    handler = handler_;
  }
  if (handler) {
    // A handler returning nullopt passes the request on to the table and the standard requests.
    if (auto result = handler(setup, data)) return *result;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = table_.find({setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex});
  if (it != table_.end()) {
    // A scripted non-Ack reply transfers nothing but still carries its delay.
    if (it->second.handshake != Handshake::Ack) return {it->second.handshake, 0, it->second.delay_us};
    return Give(setup, data, it->second.data, it->second.delay_us);
  }
  if (auto result = Standard(setup, data)) return *result;
  return usbsim::Stall();
}

usbsim::IsoPacketResult ScriptedDevice::IsochIn(uint8_t endpoint, uint32_t frame, uint8_t* data, uint32_t max_length) {
  IsoSource source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted even when no source is installed; without a source the packet result is
    // value-initialized.
    iso_packets_++;
    source = iso_source_;
  }
  return source ? source(endpoint, frame, data, max_length) : usbsim::IsoPacketResult{};
}

void ScriptedDevice::Suspend(bool suspended) {
  std::lock_guard<std::mutex> lock(mutex_);
  suspended_ = suspended;
}

std::vector<ScriptedDevice::Request> ScriptedDevice::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

uint8_t ScriptedDevice::Address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return address_;
}

uint8_t ScriptedDevice::Configuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_value_;
}

uint8_t ScriptedDevice::AlternateSetting(uint8_t interface) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = alternate_.find(interface);
  // Interfaces never set through SET_INTERFACE read as alternate 0.
  return it == alternate_.end() ? 0 : it->second;
}

std::vector<uint8_t> ScriptedDevice::ClearedHalts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cleared_halts_;
}

bool ScriptedDevice::IsSuspended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suspended_;
}

uint64_t ScriptedDevice::IsoPackets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return iso_packets_;
}

}  // namespace harness::usb
