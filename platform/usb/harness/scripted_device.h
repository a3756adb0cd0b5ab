// A small device model for tests: descriptors from bytes, control answers from a table or
// a handler, isochronous data from a source function. It answers the standard requests
// (descriptors, SET_ADDRESS, SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE, GET_STATUS)
// itself and stalls whatever it has no answer for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "usb_device_model.h"

namespace harness::usb {

// An 18-byte device descriptor with one configuration.
std::vector<uint8_t> DeviceDescriptor(uint16_t vendor, uint16_t product, uint8_t device_class = 0xEF,
                                      uint8_t subclass = 0x02, uint8_t protocol = 0x01);

// Configuration descriptor bytes; Bytes() fills wTotalLength, bNumInterfaces and each
// interface's bNumEndpoints.
class ConfigurationBuilder {
 public:
  explicit ConfigurationBuilder(uint8_t configuration_value = 1);
  ConfigurationBuilder& Association(uint8_t first_interface, uint8_t count, uint8_t function_class);
  ConfigurationBuilder& Interface(uint8_t number, uint8_t alternate, uint8_t klass = 0x0E, uint8_t subclass = 0x01);
  ConfigurationBuilder& Endpoint(uint8_t address, uint8_t attributes, uint16_t max_packet, uint8_t interval = 1);
  ConfigurationBuilder& Raw(const std::vector<uint8_t>& descriptor);  // any descriptor, as given
  std::vector<uint8_t> Bytes() const;

 private:
  std::vector<uint8_t> bytes_;
  std::vector<size_t> interfaces_;  // offsets of the interface descriptors
};

class ScriptedDevice : public usbsim::DeviceModel {
 public:
  struct Reply {
    std::vector<uint8_t> data;  // device-to-host: the answer, cut to wLength
    usbsim::Handshake handshake = usbsim::Handshake::Ack;
    uint32_t delay_us = 0;
  };
  struct Request {
    usbsim::SetupPacket setup;
    std::vector<uint8_t> data;  // host-to-device: the data stage received
  };
  // Asked first for every control transfer; nullopt falls through to the table.
  using ControlHandler = std::function<std::optional<usbsim::ControlResult>(const usbsim::SetupPacket&, uint8_t* data)>;
  using IsoSource = std::function<usbsim::IsoPacketResult(uint8_t endpoint, uint32_t frame, uint8_t* data, uint32_t max_length)>;

  ScriptedDevice(std::vector<uint8_t> device_descriptor, std::vector<uint8_t> configuration,
                 usbsim::Speed speed = usbsim::Speed::High);

  void Answer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, Reply reply);
  void OnControl(ControlHandler handler);
  void OnIsochIn(IsoSource source);  // without one, packets are empty

  // What the device saw.
  std::vector<Request> Requests() const;
  uint8_t Address() const;
  uint8_t Configuration() const;
  uint8_t AlternateSetting(uint8_t interface) const;
  std::vector<uint8_t> ClearedHalts() const;  // endpoints, in order
  bool IsSuspended() const;
  uint64_t IsoPackets() const;

  usbsim::Speed BusSpeed() const override { return speed_; }
  usbsim::ControlResult Control(const usbsim::SetupPacket& setup, uint8_t* data) override;
  usbsim::IsoPacketResult IsochIn(uint8_t endpoint, uint32_t frame, uint8_t* data, uint32_t max_length) override;
  void Suspend(bool suspended) override;

 private:
  using Key = std::tuple<uint8_t, uint8_t, uint16_t, uint16_t>;
  std::optional<usbsim::ControlResult> Standard(const usbsim::SetupPacket& setup, uint8_t* data);
  usbsim::ControlResult Give(const usbsim::SetupPacket& setup, uint8_t* data, const std::vector<uint8_t>& bytes,
                             uint32_t delay_us = 0) const;

  const std::vector<uint8_t> device_descriptor_;
  const std::vector<uint8_t> configuration_;
  const usbsim::Speed speed_;
  mutable std::mutex mutex_;
  std::map<Key, Reply> table_;
  ControlHandler handler_;
  IsoSource iso_source_;
  std::vector<Request> requests_;
  uint8_t address_ = 0;
  uint8_t configuration_value_ = 0;
  std::map<uint8_t, uint8_t> alternate_;
  std::vector<uint8_t> cleared_halts_;
  bool suspended_ = false;
  uint64_t iso_packets_ = 0;
};

}  // namespace harness::usb
