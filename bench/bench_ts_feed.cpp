// The transport-stream pin's path in bytes per second, beside memcpy of the same bytes:
//  - pass-through: the completion routine's append of the camera's transport stream to the
//    ring, then the pin's read out of it;
//  - multiplexer on: an H.264 frame handed to the multiplexer thread through a frame slot,
//    packed into transport packets in the ring, then read out by the pin.
// A started camera on the virtual clock supplies the driver's objects; the camera itself does
// not stream (the benchmark feeds the frames).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "camera/virtual_camera.h"
#include "capture_device.h"
#include "host/machine.h"
#include "ks_harness.h"
#include "ts_mux.h"

namespace {

std::vector<UCHAR> Bytes(size_t size) {
  std::vector<UCHAR> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<UCHAR>(i * 131 + 7);
  return bytes;
}

// One machine with a started camera whose transport-stream interface carries H.264.
class Rig {
 public:
  explicit Rig(bool mux) {
    host::MachineOptions options;
    options.state_folder = std::filesystem::temp_directory_path() / "lumacap-bench" / "ts";
    machine_ = std::make_unique<host::Machine>(options);
    machine_->LoadDriver(host::DriverBuild::Win10);
    camera::Profile profile = camera::DefaultProfile();
    profile.descriptors.transport_stream->payload = mux ? camera::TsPayload::H264 : camera::TsPayload::Mpeg2Ts;
    model_ = std::make_unique<camera::VirtualCamera>(profile);
    machine_->Plug(*model_, &device_);
    harness::nt::RegistrySetDword(host::Machine::DriverKeyPath(device_.instance) + u"\\DefaultSettings",
                                  u"TSMuxEnable", mux ? 1 : 0);
    machine_->Start(device_);
    pDevExt_ = DeviceExtensionOf(harness::ks::DeviceOf(device_.top));
    camera_ = pDevExt_->m_pUsbCamera;
    camera_->AllocateFrameBuffers();
    tsPin_ = static_cast<ULONG>(pDevExt_->m_TsPinIndex);
    if (mux) {
      camera_->StartTsMuxThread();
      TS_Reset();
    }
  }
  ~Rig() {
    camera_->StopStreaming(tsPin_);
    machine_.reset();
  }

  CUsbCamera* camera() { return camera_; }

  void SetReadSize(ULONG size) { WriteRelease(reinterpret_cast<LONG*>(&camera_->m_ReadSize[tsPin_]), static_cast<LONG>(size)); }

  // Reads while a whole read is in the ring; returns the bytes read.
  size_t Drain(PUCHAR out, ULONG readSize) {
    size_t total = 0;
    while (static_cast<ULONG>(ReadAcquire(&camera_->m_TsFill)) >= readSize) {
      camera_->ReadFrame(out, nullptr, FALSE);
      total += camera_->m_TsBytesDelivered;
    }
    return total;
  }

  // Hands one frame to the multiplexer thread and waits until it has let the slot go.
  void Feed(const std::vector<UCHAR>& frame) {
    PFRAME_SLOT slot = camera_->AcquireFrameSlot(FRAME_SLOT_FILL, FRAME_STREAM_SECOND);
    std::memcpy(slot->Buffer, frame.data(), frame.size());
    slot->Length = static_cast<ULONG>(frame.size());
    camera_->ReleaseFrameSlot(FRAME_SLOT_FILL, FRAME_STREAM_SECOND);
    while (ReadAcquire(&camera_->m_FrameSlots[2].State) != SLOT_FREE ||
           ReadAcquire(&camera_->m_FrameSlots[3].State) != SLOT_FREE) {
      std::this_thread::yield();
    }
  }

 private:
  std::unique_ptr<host::Machine> machine_;
  std::unique_ptr<camera::VirtualCamera> model_;
  host::Device device_;
  PDEVICE_EXTENSION pDevExt_ = nullptr;
  CUsbCamera* camera_ = nullptr;
  ULONG tsPin_ = 0;
};

constexpr ULONG kReadSize = 64 * TS_PACKET_SIZE;

// The camera's own transport stream: one completion's payload (24 packets) into the ring,
// then the reads that take it out.
void BM_TsPassThrough(benchmark::State& state) {
  Rig rig(false);
  const std::vector<UCHAR> payload = Bytes(static_cast<size_t>(state.range(0)));
  std::vector<UCHAR> out(kReadSize);
  rig.SetReadSize(kReadSize);
  size_t bytes = 0;
  for (auto _ : state) {
    rig.camera()->AppendTsRing(payload.data(), static_cast<ULONG>(payload.size()));
    InterlockedAdd(&rig.camera()->m_TsFill, static_cast<LONG>(payload.size()));
    bytes += rig.Drain(out.data(), kReadSize);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TsPassThrough)->Arg(24 * 1012)->Arg(24 * 3060);

// H.264 frames through the multiplexer thread into the ring, then the reads.
void BM_TsMultiplexed(benchmark::State& state) {
  Rig rig(true);
  const std::vector<UCHAR> frame = Bytes(static_cast<size_t>(state.range(0)));
  std::vector<UCHAR> out(kReadSize);
  rig.SetReadSize(kReadSize);
  for (auto _ : state) {
    rig.Feed(frame);
    rig.Drain(out.data(), kReadSize);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TsMultiplexed)->Arg(20 * 1024)->Arg(200 * 1024)->Arg(1024 * 1024)->UseRealTime();

// memcpy of the same bytes, for scale.
void BM_Memcpy(benchmark::State& state) {
  const std::vector<UCHAR> source = Bytes(static_cast<size_t>(state.range(0)));
  std::vector<UCHAR> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(24 * 1012)->Arg(24 * 3060)->Arg(20 * 1024)->Arg(200 * 1024)->Arg(1024 * 1024);

}  // namespace

BENCHMARK_MAIN();
