// The virtual UVC camera: a usbsim::DeviceModel that the simulated bus plugs in.
//
//   camera::Profile p = camera::DefaultProfile();          // or camera::LoadProfile("cam.json")
//   camera::VirtualCamera cam(p);                          // throws if a source file is unreadable
//   bus.Plug(cam);                                         // the bus calls Control / IsochIn
//
// What it answers, as a UVC 1.1 camera with the maker's chip would:
//  - standard requests: GET_DESCRIPTOR (device, configuration, string, device qualifier),
//    SET_ADDRESS, SET/GET_CONFIGURATION, SET/GET_INTERFACE, GET_STATUS, CLEAR/SET_FEATURE;
//  - class requests on the camera terminal, the processing unit and extension units
//    (GET_CUR/MIN/MAX/RES/DEF/LEN/INFO, SET_CUR); a request the unit cannot serve is
//    stalled and the request error code control (video-control interface, selector 2)
//    tells why;
//  - on each streaming interface: probe and commit, still probe, still commit and still
//    trigger (method 2: the next frame is the still image, marked with the still bit);
//  - the maker's extension unit: chip registers (selector 3), commands (selector 6) and the
//    exposure value (selector 9); vendor requests for registers, the sector-table address
//    and the ROM identity;
//  - isochronous IN packets of the alternate setting's size, each with a 12-byte payload
//    header (FID toggling per frame, EOF on a frame's last packet, PTS, SCR). Frames are
//    timed by the bus frame numbers given to IsochIn: a new frame every frame interval
//    (interval / 125 us on high speed, / 1 ms on full speed); when the bandwidth does not
//    carry a frame in time the next one starts at once and missed ones are skipped.
//
// The harness face (tests and tools only) injects faults and reads state. Every call is
// safe from any thread: one mutex guards the camera.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "camera/descriptor_builder.h"
#include "camera/profile.h"
#include "usb_device_model.h"

namespace camera {

class Stream;
struct Layout;

// A control transfer that goes wrong on purpose. Empty match fields match anything.
struct RequestFault {
  std::optional<uint8_t> request_type;  // bmRequestType
  std::optional<uint8_t> request;       // bRequest
  std::optional<uint16_t> value;        // wValue
  std::optional<uint16_t> index;        // wIndex
  // Stall, Crc or Hold: the request is not carried out. Ack: carried out, answered late.
  usbsim::Handshake handshake = usbsim::Handshake::Stall;
  uint32_t delay_us = 0;                // added to the answer (slow device)
  uint8_t error_code = 0xFF;            // what the request error code control reports after a stall
  int32_t count = -1;                   // how many matching requests it hits; -1: all
};

enum class PacketFault : uint8_t {
  Drop,     // the packet's data is lost: an empty packet goes out instead
  Corrupt,  // payload bytes are flipped (the header stays intact)
  Error,    // the packet goes out flagged as damaged on the wire
};

struct CameraStatus {
  uint8_t configuration = 0;
  bool suspended = false;
  uint32_t suspend_count = 0;
  uint8_t last_error = 0;    // the request error code control's value
  uint32_t frames_sent = 0;  // video frames completed with EOF, all streaming interfaces
  uint32_t stills_sent = 0;
};

class VirtualCamera : public usbsim::DeviceModel {
 public:
  explicit VirtualCamera(Profile profile = DefaultProfile());
  ~VirtualCamera() override;
  VirtualCamera(const VirtualCamera&) = delete;
  VirtualCamera& operator=(const VirtualCamera&) = delete;

  usbsim::Speed BusSpeed() const override;
  usbsim::ControlResult Control(const usbsim::SetupPacket& setup, uint8_t* data) override;
  usbsim::IsoPacketResult IsochIn(uint8_t endpoint, uint32_t frame, uint8_t* data, uint32_t max_length) override;
  void Suspend(bool suspended) override;

  // --- harness face ---
  const Profile& profile() const { return profile_; }
  const DeviceDescriptors& descriptors() const { return descriptors_; }

  // Back to the state of the same camera just plugged in: controls, chip, streams, faults
  // and counters as the profile makes them (the profile and descriptors are kept).
  void Reset();

  void AddRequestFault(const RequestFault& fault);
  // The next `count` non-empty packets after `skip` more of them get `kind`.
  void AddPacketFault(PacketFault kind, uint32_t count, uint32_t skip = 0);
  // The next `frames` MJPEG frames are cut to their first `keep_bytes` bytes.
  void CutJpeg(uint32_t keep_bytes, uint32_t frames = 1);
  void ClearFaults();

  // The sensor's exposure value (extension-unit selector 9), as in a darker or lighter scene.
  void SetExposureValue(uint16_t value);
  // A control's current value, one number per field; empty when the unit lacks it.
  std::vector<int64_t> ControlValue(uint8_t unit, uint8_t selector) const;
  uint16_t ChipCommandValue(uint8_t command) const;
  uint8_t ChipRegister(uint16_t address) const;
  CameraStatus Status() const;

 private:
  struct State;

  usbsim::ControlResult Dispatch(const usbsim::SetupPacket& setup, uint8_t* data);
  usbsim::ControlResult Standard(const usbsim::SetupPacket& setup, uint8_t* data);
  usbsim::ControlResult Class(const usbsim::SetupPacket& setup, uint8_t* data);
  usbsim::ControlResult Vendor(const usbsim::SetupPacket& setup, uint8_t* data);
  usbsim::ControlResult GetDescriptor(const usbsim::SetupPacket& setup, uint8_t* data);
  usbsim::ControlResult ControlInterface(const usbsim::SetupPacket& setup, uint8_t* data);
  void SetConfiguration(uint8_t value);
  void FollowScene(const Stream& stream);
  std::unique_ptr<State> FreshState() const;

  Profile profile_;
  DeviceDescriptors descriptors_;
  std::unique_ptr<const Layout> layout_;  // what the descriptors declare, parsed
  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
};

}  // namespace camera
