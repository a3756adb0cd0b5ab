// Isochronous streaming through the simulated bus on the virtual clock: eight requests of
// 24 packets kept in flight on a high-speed pipe, as the camera driver streams.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include <usbdlib.h>

#include "nt_harness.h"
#include "scripted_device.h"
#include "usb_bus.h"

namespace {

constexpr ULONG kPackets = 24;
constexpr int kRequests = 8;

// Shared state between Submit and Completion: the pipe chosen at setup, eight reusable requests,
// and atomic counters that completions on the bus update while the benchmark thread waits on done.
struct Stream {
  struct Request {
    Stream* stream;
    PIRP irp;
    // Room for an isochronous URB with kPackets descriptors; aligned because Submit and Completion
    // reach it through a PURB cast.
    alignas(8) uint8_t urb[GET_ISO_URB_SIZE(kPackets)];
    std::vector<uint8_t> buffer;
  };
  PDEVICE_OBJECT pdo;
  USBD_PIPE_INFORMATION pipe;
  std::vector<std::unique_ptr<Request>> requests;
  KEVENT done;
  // remaining counts the completions still due in this iteration; in_flight counts the requests
  // not yet retired.
  std::atomic<int64_t> remaining{0};
  std::atomic<int> in_flight{0};
  std::atomic<uint64_t> bytes{0};

  // Completion reads TransferBufferLength back as the bytes moved, so each submit zeroes and
  // rebuilds the whole URB, including the full buffer length, before reusing the IRP.
  void Submit(Request& r) {
    auto* urb = reinterpret_cast<PURB>(r.urb);
    std::memset(r.urb, 0, sizeof(r.urb));
    auto& t = urb->UrbIsochronousTransfer;
    t.Hdr.Length = sizeof(r.urb);
    t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t.PipeHandle = pipe.PipeHandle;
    t.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN;
    t.TransferBuffer = r.buffer.data();
    t.TransferBufferLength = static_cast<ULONG>(r.buffer.size());
    t.NumberOfPackets = kPackets;
    PUSBD_ISO_PACKET_DESCRIPTOR packets = t.IsoPacket;
    // Packet i starts at i times the pipe's maximum packet size, so the kPackets packets tile the
    // buffer end to end.
    for (ULONG i = 0; i < kPackets; ++i) packets[i] = {i * pipe.MaximumPacketSize, pipe.MaximumPacketSize, 0};
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // The routine runs on success, error and cancel, and returns STATUS_MORE_PROCESSING_REQUIRED
    // so the IRP stays with this code for resubmission and IoFreeIrp.
    IoSetCompletionRoutine(r.irp, Completion, &r, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, r.irp);
  }

  static NTSTATUS Completion(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto& r = *static_cast<Request*>(context);
    Stream& s = *r.stream;
    s.bytes += reinterpret_cast<PURB>(r.urb)->UrbIsochronousTransfer.TransferBufferLength;
    // With remaining 800 and eight requests, completions that bring it to 799..8 resubmit (792
    // more, 800 submits in all); the last eight bring it to 7..0, and only the final one drops
    // in_flight to 0 and sets done.
    if (--s.remaining >= kRequests) {
      s.Submit(r);
    } else if (--s.in_flight == 0) {
      KeSetEvent(&s.done, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
};

void BM_IsoStreaming(benchmark::State& state) {
  harness::nt::Reset();
  // Interface 1's alternate setting 0 has no endpoint; the isochronous IN endpoint 0x81 is
  // declared after alternate setting 1, the setting selected below.
  auto config = harness::usb::ConfigurationBuilder()
                    .Interface(0, 0, 0x0E, 0x01)
                    .Interface(1, 0, 0x0E, 0x02)
                    .Interface(1, 1, 0x0E, 0x02)
                    .Endpoint(0x81, 0x05, 0x1400)
                    .Bytes();
  harness::usb::ScriptedDevice camera(harness::usb::DeviceDescriptor(0x1234, 0x5678), config);
  // Each packet carries two set bytes (12, then the frame number's low byte) and is reported at
  // the full max length.
  camera.OnIsochIn([](uint8_t, uint32_t frame, uint8_t* data, uint32_t max) {
    data[0] = 12;
    data[1] = static_cast<uint8_t>(frame);
    return usbsim::IsoPacketResult{max, false};
  });
  {
    // Scoped so the bus and stream are gone before CheckClean looks for leftover kernel state.
    harness::usb::Bus bus;
    Stream stream;
    stream.pdo = bus.Plug(camera);
    KeInitializeEvent(&stream.done, NotificationEvent, FALSE);

    // Configuration and the streaming setting, as the driver selects them.
    std::vector<uint8_t> descriptor(config);
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data());
    // The third entry stays zeroed and ends the interface list.
    USBD_INTERFACE_LIST_ENTRY list[3] = {};
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1);
    list[1].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 0, -1, -1, -1);
    PURB select = USBD_CreateConfigurationRequestEx(cd, list);
    // Sends one URB and blocks on its event until the bus completes it.
    auto send = [&](PURB urb) {
      KEVENT event;
      KeInitializeEvent(&event, NotificationEvent, FALSE);
      IO_STATUS_BLOCK iosb;
      PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, stream.pdo, nullptr, 0, nullptr, 0, TRUE,
                                               &event, &iosb);
      IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
      IoCallDriver(stream.pdo, irp);
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    };
    send(select);
    alignas(8) uint8_t si[sizeof(URB)] = {};  // the request is 80 bytes; the block holds any URB
    auto* urb = reinterpret_cast<PURB>(si);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbHeader.Length = static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
    // The configuration handle comes back in the select-configuration reply, so that request must
    // complete first and is freed only after this copy.
    urb->UrbSelectInterface.ConfigurationHandle = select->UrbSelectConfiguration.ConfigurationHandle;
    urb->UrbSelectInterface.Interface.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(1));
    urb->UrbSelectInterface.Interface.InterfaceNumber = 1;
    urb->UrbSelectInterface.Interface.AlternateSetting = 1;
    send(urb);
    ExFreePool(select);
    // The pipe handle and maximum packet size are read from the select-interface reply.
    stream.pipe = urb->UrbSelectInterface.Interface.Pipes[0];

    for (int i = 0; i < kRequests; ++i) {
      auto r = std::make_unique<Stream::Request>();
      r->stream = &stream;
      r->irp = IoAllocateIrp(static_cast<CCHAR>(stream.pdo->StackSize + 1), FALSE);
      r->buffer.resize(kPackets * stream.pipe.MaximumPacketSize);
      stream.requests.push_back(std::move(r));
    }
    const int64_t per_iteration = state.range(0);
    for (auto _ : state) {
      // A notification event stays signalled, so it is cleared before each round.
      KeClearEvent(&stream.done);
      stream.remaining = per_iteration;
      stream.in_flight = kRequests;
      for (auto& r : stream.requests) stream.Submit(*r);
      KeWaitForSingleObject(&stream.done, Executive, KernelMode, FALSE, nullptr);
    }
    // Items are completed requests; packets/s is iterations times 800 times 24, as a rate.
    state.SetItemsProcessed(state.iterations() * per_iteration);
    state.SetBytesProcessed(static_cast<int64_t>(stream.bytes.load()));
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * per_iteration * kPackets), benchmark::Counter::kIsRate);
    for (auto& r : stream.requests) IoFreeIrp(r->irp);
  }
  if (!harness::nt::CheckClean().empty()) state.SkipWithError("kernel state left behind");
}
// Real time is measured because the benchmark thread spends the round waiting on completions.
BENCHMARK(BM_IsoStreaming)->Arg(800)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
