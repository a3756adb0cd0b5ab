// The driver against a camera that answers with the fuzzer's bytes. A FuzzedCamera is the
// virtual camera with the answers of one kind of request (or its isochronous packets) taken
// from the input instead; RunCamera plugs it into a machine with the Windows 10 driver build,
// starts it, streams a few frames from the capture pin's first range, and removes it. Any
// memory fault or a pool block left behind is a finding.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "camera/virtual_camera.h"
#include "host/machine.h"
#include "ks_harness.h"
#include "nt_harness.h"

namespace fuzzdevice {

// The input as a stream of answers: each answer is a length byte and that many bytes; the
// input runs out into empty answers.
class Answers {
 public:
  Answers(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint32_t Next(uint8_t* out, uint32_t room) {
    if (at_ >= size_) return 0;
    uint32_t want = data_[at_++];
    if (want == 0xFF && at_ + 1 < size_) {  // a long answer: 16-bit length follows
      want = uint32_t{data_[at_]} | (uint32_t{data_[at_ + 1]} << 8);
      at_ += 2;
    }
    uint32_t n = want < room ? want : room;
    if (n > size_ - at_) n = static_cast<uint32_t>(size_ - at_);
    std::memcpy(out, data_ + at_, n);
    at_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Which answers come from the input.
enum class Fuzzed {
  Descriptors,     // GET_DESCRIPTOR answers after enumeration (the driver's two-step reads)
  VideoControl,    // class requests to the video control interface (units, GET_MIN/MAX/...)
  ExtensionUnit,   // class requests to extension units only
  Vendor,          // vendor requests (chip registers, ROM, capability sectors)
  Streaming,       // class requests to streaming interfaces (probe, commit, still)
  IsoPackets,      // the isochronous packets
};

class FuzzedCamera : public usbsim::DeviceModel {
 public:
  FuzzedCamera(const camera::Profile& profile, Fuzzed kind, const uint8_t* data, size_t size)
      : real_(profile), kind_(kind), answers_(data, size) {}

  void Enumerated() { enumerated_ = true; }

  usbsim::ControlResult Control(const usbsim::SetupPacket& s, uint8_t* data) override {
    usbsim::ControlResult r = real_.Control(s, data);
    if (!s.DeviceToHost() || !Matches(s)) return r;
    r.handshake = usbsim::Handshake::Ack;
    r.length = answers_.Next(data, s.wLength);
    return r;
  }

  usbsim::IsoPacketResult IsochIn(uint8_t endpoint, uint32_t frame, uint8_t* data, uint32_t max_length) override {
    if (kind_ != Fuzzed::IsoPackets) return real_.IsochIn(endpoint, frame, data, max_length);
    return {answers_.Next(data, max_length), false};
  }

 private:
  bool Matches(const usbsim::SetupPacket& s) const {
    const uint8_t interface = static_cast<uint8_t>(s.wIndex & 0xFF);
    const uint8_t unit = static_cast<uint8_t>(s.wIndex >> 8);
    switch (kind_) {
      case Fuzzed::Descriptors: return enumerated_ && s.Type() == 0 && s.bRequest == usbsim::kGetDescriptor;
      case Fuzzed::VideoControl: return s.Type() == 1 && interface == 0;
      case Fuzzed::ExtensionUnit: return s.Type() == 1 && interface == 0 && unit >= 3;
      case Fuzzed::Vendor: return s.Type() == 2;
      case Fuzzed::Streaming: return s.Type() == 1 && interface != 0;
      case Fuzzed::IsoPackets: return false;
    }
    return false;
  }

  camera::VirtualCamera real_;
  Fuzzed kind_;
  Answers answers_;
  bool enumerated_ = false;
};

inline std::filesystem::path StateFolder() {
  return std::filesystem::temp_directory_path() / ("lumacap-fuzz-" + std::to_string(getpid()));
}

// Streams up to `frames` frames from the capture pin's first data range; failures end it.
inline void StreamFrames(host::Device& device, int frames) {
  auto factories = harness::ks::FilterFactories(harness::ks::DeviceOf(device.top));
  if (factories.empty()) return;
  const KSPIN_DESCRIPTOR& pin_descriptor = factories[0].descriptor->PinDescriptors[0].PinDescriptor;
  if (pin_descriptor.DataRangesCount == 0) return;
  harness::ks::FilterHandle filter = nullptr;
  if (!NT_SUCCESS(harness::ks::OpenFilter(device.top, u"GLOBAL", &filter))) return;
  std::vector<uint8_t> format;
  const KSDATARANGE* ranges[] = {pin_descriptor.DataRanges[0]};
  harness::ks::PinHandle pin = nullptr;
  NTSTATUS status = harness::ks::Intersect(filter, 0, ranges, &format);
  if (NT_SUCCESS(status)) {
    status = harness::ks::CreatePin(filter, 0, reinterpret_cast<const KSDATAFORMAT*>(format.data()),
                                    static_cast<ULONG>(format.size()), &pin);
  }
  if (NT_SUCCESS(status)) status = harness::ks::SetPinState(pin, KSSTATE_RUN);
  if (NT_SUCCESS(status)) {
    const ULONG size = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())
                           ->VideoInfoHeader.bmiHeader.biSizeImage;
    for (int i = 0; i < 2; ++i) harness::ks::QueueBuffer(pin, size);
    for (int i = 0; i < frames; ++i) {
      harness::ks::Frame frame;
      if (harness::ks::WaitFrame(pin, 2000000, &frame) == STATUS_TIMEOUT) break;  // 200 ms of bus time
      harness::ks::QueueBuffer(pin, size);
    }
  }
  if (pin) {
    harness::ks::SetPinState(pin, KSSTATE_STOP);
    harness::ks::ClosePin(pin);
  }
  harness::ks::CloseFilter(filter);
}

// One whole life of the camera on a fresh machine; a pool block left behind is a finding.
inline void RunCamera(usbsim::DeviceModel& model, int frames, void (*after_plug)(usbsim::DeviceModel&) = nullptr) {
  harness::nt::Reset();
  {
    host::MachineOptions options;
    options.state_folder = StateFolder();
    host::Machine machine(options);
    if (!NT_SUCCESS(machine.LoadDriver(host::DriverBuild::Win10))) __builtin_trap();
    host::Device device;
    NTSTATUS status = machine.Plug(model, &device);
    if (after_plug) after_plug(model);
    if (NT_SUCCESS(status)) status = machine.Start(device);
    if (NT_SUCCESS(status)) StreamFrames(device, frames);
  }  // the machine removes the device and unloads the driver
  if (!harness::nt::CheckClean().empty()) __builtin_trap();
}

}  // namespace fuzzdevice
