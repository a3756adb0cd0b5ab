// The driver against a camera that answers with the fuzzer's bytes. A FuzzedCamera is the
// virtual camera with the answers of one kind of request (or its isochronous packets) taken
// from the input instead.
//
// One machine with the Windows 10 driver build loaded serves every input of a fuzzer (the
// Rig). How much of a camera's life an input replays depends on when the driver reads what it
// fuzzes:
//  - RunCamera: answers the driver reads while it starts the device (descriptors, chip and
//    vendor reads, control ranges) need a fresh device: the camera is plugged, started,
//    streamed from and removed for each input.
//  - RunStream: answers the driver reads only while a stream runs (probe and commit, the
//    isochronous packets) are fed to one camera plugged and started once; each input opens
//    the capture pin, streams and closes it.
// After each input every pool block allocated during it must be freed again and every system
// thread it started must have ended; the registry is put back as it was before the input, and
// the debug lines and the registry, file and bus journals are emptied. At exit the machine is
// shut down (the driver unloaded) and must leave nothing behind. Any memory fault, a block left behind or a
// thread still running is a finding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>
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

  bool Spent() const { return at_ >= size_; }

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
  // The real camera's answers until Restart or Feed. One camera serves every input.
  FuzzedCamera(const camera::Profile& profile, Fuzzed kind) : real_(profile), kind_(kind), answers_(nullptr, 0) {}

  // A camera just plugged in, whose answers come from `data` (one camera life per input).
  void Restart(const uint8_t* data, size_t size) {
    real_.Reset();
    enumerated_ = false;
    Feed(data, size);
  }
  void Enumerated() { enumerated_ = true; }
  // From now on the answers come from `data`; nullptr: from the real camera again.
  void Feed(const uint8_t* data, size_t size) {
    answers_ = Answers(data, size);
    fuzzing_ = data != nullptr;
  }

  usbsim::ControlResult Control(const usbsim::SetupPacket& s, uint8_t* data) override {
    usbsim::ControlResult r = real_.Control(s, data);
    if (!fuzzing_ || !s.DeviceToHost() || !Matches(s)) return r;
    r.handshake = usbsim::Handshake::Ack;
    r.length = answers_.Next(data, s.wLength);
    return r;
  }

  // Every isochronous packet of the input has been sent: from now on the camera sends empty
  // packets, which carry no payload header and so can neither start nor end a frame.
  bool PacketsSpent() const { return fuzzing_ && kind_ == Fuzzed::IsoPackets && answers_.Spent(); }

  usbsim::IsoPacketResult IsochIn(uint8_t endpoint, uint32_t frame, uint8_t* data, uint32_t max_length) override {
    if (!fuzzing_ || kind_ != Fuzzed::IsoPackets) return real_.IsochIn(endpoint, frame, data, max_length);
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
  bool fuzzing_ = false;
  bool enumerated_ = false;
};

inline std::filesystem::path StateFolder() {
  return std::filesystem::temp_directory_path() / ("lumacap-fuzz-" + std::to_string(getpid()));
}

[[noreturn]] inline void Finding(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  __builtin_trap();
}

// The machine every input runs on, made at the first input and shut down at exit.
class Rig {
 public:
  static Rig& Get() {
    static Rig* rig = new Rig;
    // Shut down at exit by the thread that made it, before that thread's records in the
    // kernel stand-in (made in the constructor) are destroyed.
    struct AtExit {
      ~AtExit() { rig->ShutDown(); }
    };
    static thread_local AtExit at_exit;
    (void)at_exit;
    return *rig;
  }

  host::Machine& machine() { return *machine_; }

  // The state every input starts from: the pool as it is now (blocks allocated from now on
  // are the input's), the system threads and the registry.
  void Mark() {
    pool_mark_ = harness::nt::PoolAllocationCount();
    threads_ = harness::nt::LiveSystemThreads();
    registry_ = harness::nt::RegistryExport();
  }

  // Checks that the input gave back what it took, and forgets what it left in the journals.
  // `kept` is the serial of a block the input may leave: the device object of a device the
  // bus could not forget yet (it keeps it until it ends).
  void EndInput(uint64_t kept = 0) {
    for (const harness::nt::PoolBlock& block : harness::nt::LivePool()) {
      if (block.serial > pool_mark_ && block.serial != kept) {
        Finding("pool block left behind: tag '" + harness::nt::TagText(block.tag) + "' size " +
                std::to_string(block.size));
      }
    }
    if (harness::nt::LiveSystemThreads() != threads_) Finding("a system thread outlived the input");
    harness::nt::WaitForEndedSystemThreads();
    if (!harness::nt::RegistryImport(registry_, nullptr)) Finding("registry snapshot refused");
    harness::nt::ClearDebugLines();
    harness::nt::ClearRegistryJournal();
    harness::nt::ClearFileJournal();
    machine_->Bus().GetJournal().Clear();
    pool_mark_ = harness::nt::PoolAllocationCount();
  }

 private:
  Rig() {
    harness::nt::SetPoolRecycling(true);  // the driver's frame buffers are made once, not per input
    host::MachineOptions options;
    options.state_folder = StateFolder();
    machine_ = std::make_unique<host::Machine>(options);
    if (!NT_SUCCESS(machine_->LoadDriver(host::DriverBuild::Win10))) Finding("the driver did not load");
    // The stand-in makes a thread's list of held spin locks at its first spin lock.
    KSPIN_LOCK lock = 0;
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    KeReleaseSpinLock(&lock, irql);
    Mark();
  }

  void ShutDown() {
    machine_.reset();  // removes what is plugged and unloads the driver
    harness::nt::SetPoolRecycling(false);
    std::string left = harness::nt::CheckClean();
    if (size_t workers = harness::ks::PinWorkerThreads()) {
      left += "pin worker threads still running: " + std::to_string(workers) + "\n";
    }
    std::error_code ignored;
    std::filesystem::remove_all(StateFolder(), ignored);
    if (!left.empty()) Finding("left behind at unload:\n" + left);
  }

  std::unique_ptr<host::Machine> machine_;
  uint64_t pool_mark_ = 0;
  size_t threads_ = 0;
  std::string registry_;
};

// Waits up to 200 ms of bus time for the next frame; with `spent`, in 10 ms steps, and once
// it says no frame can come any more, one step without a frame ends the wait.
inline NTSTATUS NextFrame(harness::ks::PinHandle pin, const FuzzedCamera* spent) {
  constexpr ULONGLONG kStep = 100000;  // 10 ms
  harness::ks::Frame frame;
  std::span<const uint8_t> bytes;  // the buffers go round: no copy, no new buffer
  if (!spent) return harness::ks::WaitFrameInPlace(pin, 20 * kStep, &frame, &bytes);
  NTSTATUS status = STATUS_TIMEOUT;
  for (int step = 0; step < 20 && status == STATUS_TIMEOUT; ++step) {
    const bool last = spent->PacketsSpent();
    status = harness::ks::WaitFrameInPlace(pin, kStep, &frame, &bytes);
    if (last) break;
  }
  return status;
}

// Streams up to `frames` frames from the capture pin's first data range; failures end it.
inline void StreamFrames(host::Device& device, int frames, const FuzzedCamera* spent = nullptr) {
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
      if (NextFrame(pin, spent) == STATUS_TIMEOUT) break;
      harness::ks::RequeueBuffer(pin);
    }
  }
  if (pin) {
    harness::ks::SetPinState(pin, KSSTATE_STOP);
    harness::ks::ClosePin(pin);
  }
  harness::ks::CloseFilter(filter);
}

// One whole life of the camera for one input: plugged, started, streamed from, removed. The
// model outlives the input (the bus may keep the device a moment after it is unplugged).
inline void RunCamera(usbsim::DeviceModel& model, int frames, void (*after_plug)(usbsim::DeviceModel&) = nullptr) {
  Rig& rig = Rig::Get();
  host::Machine& machine = rig.machine();
  host::Device device;
  // The bus's device object is its first allocation when it enumerates the device.
  const uint64_t device_object = harness::nt::PoolAllocationCount() + 1;
  NTSTATUS status = machine.Plug(model, &device);
  if (NT_SUCCESS(status)) {
    if (after_plug) after_plug(model);
    if (NT_SUCCESS(machine.Start(device))) StreamFrames(device, frames);
    machine.Remove(device);
  }
  bool kept = false;
  if (device.pdo) {  // the model goes with the input; the bus forgets the device when it is idle
    machine.Bus().Unplug(device.pdo);
    kept = !machine.Bus().Forget(device.pdo);
  }
  rig.EndInput(kept ? device_object : 0);
}

// A camera of the default profile plugged and started once, with one stream run on real
// answers (what the driver keeps for the device's life, such as its frame buffers, exists
// before the first input); each input then runs one stream on the input's answers.
class StartedCamera {
 public:
  explicit StartedCamera(Fuzzed kind) : camera_(camera::DefaultProfile(), kind) {
    Rig& rig = Rig::Get();
    if (!NT_SUCCESS(rig.machine().PlugAndStart(camera_, &device_))) Finding("the default camera did not start");
    StreamFrames(device_, 1);
    rig.Mark();
  }

  void RunStream(const uint8_t* data, size_t size, int frames) {
    camera_.Feed(data, size);
    StreamFrames(device_, frames, &camera_);
    camera_.Feed(nullptr, 0);
    Rig::Get().EndInput();
  }

 private:
  FuzzedCamera camera_;
  host::Device device_;
};

}  // namespace fuzzdevice

// libFuzzer's own leak check runs an input again and scans the whole heap whenever the input
// made more heap blocks than it freed, which every input here does (a system thread's records
// are freed a moment after it ends): it would double each input and then some. The rig checks
// each input's pool blocks and threads itself, and the leak check at exit still runs, so the
// per-input check is off unless the command line asks for it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  for (int i = 0; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-detect_leaks=", 14) == 0) return 0;
    args.push_back((*argv)[i]);
  }
  static char off[] = "-detect_leaks=0";
  args.push_back(off);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}
