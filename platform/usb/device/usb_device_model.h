// The far side of the simulated USB bus: what a device model (the virtual camera, or a
// scripted device in tests) implements. The bus turns the driver's URBs into these calls:
// standard, class and vendor requests arrive as control transfers with their setup
// packet; isochronous IN pipes are served one packet per service interval.
#pragma once

#include <cstdint>

namespace usbsim {

struct SetupPacket {
  uint8_t bmRequestType;  // bit 7: device-to-host; bits 6..5: 0 standard, 1 class, 2 vendor;
                          // bits 4..0: 0 device, 1 interface, 2 endpoint
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;

  bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }
  uint8_t Type() const { return (bmRequestType >> 5) & 3; }
  uint8_t Recipient() const { return bmRequestType & 0x1F; }
};

// Standard requests (bRequest with Type() == 0).
enum : uint8_t {
  kGetStatus = 0x00,
  kClearFeature = 0x01,
  kSetFeature = 0x03,
  kSetAddress = 0x05,
  kGetDescriptor = 0x06,
  kGetConfiguration = 0x08,
  kSetConfiguration = 0x09,
  kGetInterface = 0x0A,
  kSetInterface = 0x0B,
};

enum class Speed { Full, High };

// How a control transfer ends.
enum class Handshake {
  Ack,    // done; for device-to-host `length` bytes were written into the data buffer
  Stall,  // the request is not supported (the bus reports USBD_STATUS_STALL_PID)
  Crc,    // a transmission error (the bus reports USBD_STATUS_CRC)
  Hold,   // no answer at all: the request stays pending until it is cancelled
};

struct ControlResult {
  Handshake handshake = Handshake::Ack;
  uint32_t length = 0;      // bytes of the data stage actually transferred
  uint32_t delay_us = 0;    // the answer takes this long on the bus clock
};

inline ControlResult Ack(uint32_t length = 0) { return {Handshake::Ack, length, 0}; }
inline ControlResult Stall() { return {Handshake::Stall, 0, 0}; }

// One isochronous IN packet's outcome.
struct IsoPacketResult {
  uint32_t length = 0;  // bytes written into the packet buffer (0: an empty packet)
  bool error = false;   // the packet was damaged on the wire (reported with a USBD error)
};

class DeviceModel {
 public:
  virtual ~DeviceModel() = default;

  virtual Speed BusSpeed() const { return Speed::High; }

  // A control transfer on endpoint 0. For device-to-host the model writes at most
  // setup.wLength bytes into `data`; for host-to-device `data` holds setup.wLength bytes.
  // Standard requests (descriptors, SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE)
  // arrive here too.
  virtual ControlResult Control(const SetupPacket& setup, uint8_t* data) = 0;

  // One isochronous IN packet on `endpoint` (address with bit 7 set) in the (micro)frame
  // `frame`: write at most `max_length` bytes into `data`.
  virtual IsoPacketResult IsochIn(uint8_t endpoint, uint32_t frame, uint8_t* data, uint32_t max_length) = 0;

  // The bus suspended (selective suspend, D2/D3) or resumed the device.
  virtual void Suspend(bool suspended) { (void)suspended; }
};

}  // namespace usbsim
