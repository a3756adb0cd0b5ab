// Isochronous IN streaming through the bus: scheduling, packet filling, completion order
// and IRQL, resubmission from the completion routine, errors, cancellation and aborts.
#include <algorithm>
#include <functional>

#include "usb_iso_support.h"

namespace usbtest {
namespace {

class IsoTest : public BusTest {
 protected:
  // A wMaxPacketSize of 0x1400 encodes 1024 bytes with 2 additional transactions per microframe
  // (bits 11 to 12 = 2), so the pipe's MaximumPacketSize is 3 × 1024 = 3072. Full speed with
  // 0x03FF gives 1023.
  void StartCamera(usbsim::Speed speed = usbsim::Speed::High, uint16_t packet = 0x1400) {
    camera = MakeCamera(speed, packet);
    ASSERT_NE(Plug(), nullptr);
    Configured configured = SelectConfiguration(pdo);
    configuration = configured.handle;
    // The first pipe of the first interface in the configuration; the malformed-request and abort
    // tests use it as a non-isochronous pipe.
    interrupt_pipe = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(configured.interfaces[0].data())->Pipes[0];
    pipe = SelectAlternate(pdo, configured.handle, 1, 1);
    // Each packet carries its frame number and is 100 + frame % 7 bytes long.
    camera->OnIsochIn([this](uint8_t endpoint, uint32_t frame, uint8_t* data, uint32_t max) {
      EXPECT_EQ(endpoint, kVideoEndpoint);
      frames.push_back(frame);
      maxima.push_back(max);
      // For example, frame 10 yields min(max, 100 + 3) = 103 bytes, with the frame number in the
      // first four bytes.
      uint32_t length = std::min<uint32_t>(max, 100 + frame % 7);
      std::memcpy(data, &frame, sizeof(frame));
      // A packet is marked damaged only when error_every is nonzero and divides the frame number;
      // 0 leaves every packet intact.
      return usbsim::IsoPacketResult{length, error_every && frame % error_every == 0};
    });
  }

  NTSTATUS Abort(USBD_PIPE_HANDLE handle) {
    UrbBlock<> block;
    block.urb()->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    block.urb()->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    block.urb()->UrbPipeRequest.PipeHandle = handle;
    return SendUrb(pdo, block.urb());
  }

  USBD_CONFIGURATION_HANDLE configuration = nullptr;
  USBD_PIPE_INFORMATION pipe{};
  USBD_PIPE_INFORMATION interrupt_pipe{};
  std::vector<uint32_t> frames;  // written on the bus thread; read after the stream has stopped
  std::vector<uint32_t> maxima;
  uint32_t error_every = 0;
};

// Eight requests of 24 packets keep the pipe busy until 40 have completed, and complete in
// submission order (k % 8). At high speed, 24 packets fill 24 microframes, which is 3 frames.
// Request k starts at frame 1 + 3k and ends when its last packet does: for k = 0, microframes 8 to
// 31, completing at (1 + 3) × 10000.
TEST_F(IsoTest, StreamRunsBackToBackInSubmissionOrder) {
  StartCamera();
  ASSERT_EQ(pipe.MaximumPacketSize, 3072);
  IsoStream stream(pdo, pipe, 8);
  stream.Start(40);
  ASSERT_TRUE(stream.Wait());
  auto done = stream.Completions();
  ASSERT_EQ(done.size(), 40u);
  for (size_t k = 0; k < done.size(); ++k) {
    const IsoCompletion& c = done[k];
    EXPECT_EQ(c.request, static_cast<int>(k % 8));
    EXPECT_EQ(c.irql, DISPATCH_LEVEL);
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_EQ(c.usbd, USBD_STATUS_SUCCESS);
    EXPECT_EQ(c.error_count, 0u);
    EXPECT_EQ(c.start_frame, 1 + 3 * k);  // 24 microframes = 3 frames each, from the next frame
    EXPECT_EQ(c.time, static_cast<int64_t>(c.start_frame + 3) * 10000);  // when its last packet ends
    uint32_t sum = 0;
    for (ULONG i = 0; i < IsoStream::kPackets; ++i) {
      uint32_t frame = c.start_frame * 8 + i;
      EXPECT_EQ(c.packets[i].Offset, i * 3072);
      EXPECT_EQ(c.packets[i].Length, 100 + frame % 7);
      EXPECT_EQ(c.packets[i].Status, USBD_STATUS_SUCCESS);
      sum += c.packets[i].Length;
    }
    EXPECT_EQ(c.transferred, sum);
  }
  ASSERT_EQ(frames.size(), 40u * 24u);
  // Consecutive frame numbers across all 960 packets show that no microframe was skipped between
  // requests.
  for (size_t i = 1; i < frames.size(); ++i) ASSERT_EQ(frames[i], frames[i - 1] + 1);
  EXPECT_EQ(*std::max_element(maxima.begin(), maxima.end()), 3072u);
  uint32_t last_frame;
  // The 40th completion (k = 39) is request 39 % 8 = 7. The bytes at its last packet's offset hold
  // the last frame number served.
  std::memcpy(&last_frame, stream.Buffer(7) + 23 * 3072, sizeof(last_frame));
  EXPECT_EQ(last_frame, frames.back());
  auto counters = bus->GetJournal().Iso(pdo, kVideoEndpoint);
  EXPECT_EQ(counters.requests, 40u);
  EXPECT_EQ(counters.packets, 960u);
  EXPECT_EQ(counters.failed_requests, 0u);
}

// On the real clock only ordering, counts and non-overlap are checked. Each start frame must be at
// least 3 past the previous one, and each completion time at least the end of its own frames.
TEST_F(IsoTest, StreamsOnTheRealClockToo) {
  StartCamera();
  harness::nt::SetClockMode(harness::nt::ClockMode::Real);
  IsoStream stream(pdo, pipe, 2);
  stream.Start(6);
  ASSERT_TRUE(stream.Wait());
  // A busy machine may submit or resubmit a request late, and the bus then starts it at a later
  // frame, even after the other request's resubmission: only the counts, the completions in the
  // order of their frames and that no two requests share a frame hold on the real clock (the
  // back-to-back schedule is checked on the virtual clock above).
  auto done = stream.Completions();
  ASSERT_EQ(done.size(), 6u);
  for (size_t k = 0; k < done.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(done[k].status, STATUS_SUCCESS);
    EXPECT_EQ(done[k].error_count, 0u);
    EXPECT_GE(done[k].time, static_cast<int64_t>(done[k].start_frame + 3) * 10000);
    if (k > 0) {
      EXPECT_GE(done[k].start_frame, done[k - 1].start_frame + 3);
    }
  }
  EXPECT_EQ(stream.Overlaps(), 0);
  ASSERT_EQ(frames.size(), 6u * 24u);
  for (size_t i = 1; i < frames.size(); ++i) ASSERT_GT(frames[i], frames[i - 1]);
}

// At full speed each of the 24 packets takes a whole frame. Request k starts at 1 + 24k and
// completes 24 frames later, so 4 requests cover frames 1 to 96.
TEST_F(IsoTest, FullSpeedServesOnePacketPerFrame) {
  StartCamera(usbsim::Speed::Full, 0x03FF);
  ASSERT_EQ(pipe.MaximumPacketSize, 1023);
  IsoStream stream(pdo, pipe, 2);
  stream.Start(4);
  ASSERT_TRUE(stream.Wait());
  auto done = stream.Completions();
  ASSERT_EQ(done.size(), 4u);
  for (size_t k = 0; k < done.size(); ++k) {
    EXPECT_EQ(done[k].start_frame, 1 + 24 * k);
    EXPECT_EQ(done[k].time, static_cast<int64_t>(done[k].start_frame + 24) * 10000);
  }
  EXPECT_EQ(frames.front(), 1u);
  EXPECT_EQ(frames.back(), 96u);
}

// With error_every = 3, the microframes of start frame 1 (8 to 31) contain 8 multiples of 3 (9,
// 12, …, 30). Damaged packets get USBD_STATUS_CRC and length 0, but the request still succeeds.
// When every packet is damaged, the whole request fails, and the journal counts it.
TEST_F(IsoTest, DamagedPacketsAreCountedAndAllDamagedFailsTheRequest) {
  StartCamera();
  error_every = 3;
  IsoStream some(pdo, pipe, 1);
  some.Start(1, false);
  ASSERT_TRUE(some.Wait());
  IsoCompletion c = some.Completions()[0];
  EXPECT_EQ(c.status, STATUS_SUCCESS);
  EXPECT_EQ(c.error_count, 8u);  // microframes 8..31: every third
  for (ULONG i = 0; i < IsoStream::kPackets; ++i) {
    bool damaged = (c.start_frame * 8 + i) % 3 == 0;
    EXPECT_EQ(c.packets[i].Status, damaged ? USBD_STATUS_CRC : USBD_STATUS_SUCCESS);
    if (damaged) {
      EXPECT_EQ(c.packets[i].Length, 0u);
    }
  }
  error_every = 1;
  IsoStream all(pdo, pipe, 1);
  all.Start(1, false);
  ASSERT_TRUE(all.Wait());
  c = all.Completions()[0];
  EXPECT_EQ(c.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(c.usbd, USBD_STATUS_ISOCH_REQUEST_FAILED);
  EXPECT_EQ(c.error_count, 24u);
  EXPECT_EQ(bus->GetJournal().Iso(pdo, kVideoEndpoint).failed_requests, 1u);
}

TEST_F(IsoTest, AbortCancelsThePendingRequestsInOrder) {
  StartCamera();
  IsoStream stream(pdo, pipe, 8);
  stream.Start(8, false);
  // Let the first request complete (at 4 ms), then abort the rest.
  LARGE_INTEGER delay;
  // The delay is 4.5 ms: past the first request's completion at (1 + 3) × 10000, but before the
  // second's at 70000.
  delay.QuadPart = -45000;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  // Abort completes all remaining requests as cancelled, in submission order, before it returns,
  // so the check of all 8 completions below needs no wait.
  ASSERT_EQ(Abort(pipe.PipeHandle), STATUS_SUCCESS);
  auto done = stream.Completions();
  ASSERT_EQ(done.size(), 8u);  // all of them before the abort returned
  EXPECT_EQ(done[0].status, STATUS_SUCCESS);
  for (size_t k = 1; k < done.size(); ++k) {
    EXPECT_EQ(done[k].request, static_cast<int>(k));
    EXPECT_EQ(done[k].status, STATUS_CANCELLED);
    EXPECT_EQ(done[k].usbd, USBD_STATUS_CANCELED);
    EXPECT_EQ(done[k].irql, DISPATCH_LEVEL);
    EXPECT_EQ(done[k].transferred, 0u);
  }
  ASSERT_TRUE(stream.Wait(0));
  EXPECT_EQ(bus->PendingUrbs(pdo), 0u);
  EXPECT_EQ(Abort(interrupt_pipe.PipeHandle), STATUS_SUCCESS);  // nothing pending there

  // The pipe starts afresh at the next frame.
  IsoStream again(pdo, pipe, 1);
  // After an abort, ASAP scheduling begins at the frame after the current one rather than
  // continuing the old schedule.
  uint32_t now_frame = Bus::CurrentFrame();
  again.Start(1, false);
  ASSERT_TRUE(again.Wait());
  EXPECT_EQ(again.Completions()[0].start_frame, now_frame + 1);
}

// Requests the device never answers still end: with their pipe's abort, when another
// alternate setting closes their pipe, and when the device is removed.
TEST_F(IsoTest, HeldRequestsEndWithTheirPipeAndWithTheDevice) {
  // Isochronous URBs are held by the bus, so none complete until one of the three endings. Each
  // ending must complete all three held URBs with the case's statuses and leave none pending.
  StartCamera();
  bus->HoldUrbsWhere([](const harness::usb::UrbInfo& info) { return info.function == URB_FUNCTION_ISOCH_TRANSFER; });
  struct Case {
    const char* what;
    std::function<void()> end;
    NTSTATUS status;
    USBD_STATUS usbd;
  };
  std::vector<Case> cases = {
      {"pipe abort", [&] { EXPECT_EQ(Abort(pipe.PipeHandle), STATUS_SUCCESS); }, STATUS_CANCELLED,
       USBD_STATUS_CANCELED},
      {"alternate setting 0", [&] { SelectAlternate(pdo, configuration, 1, 0); }, STATUS_CANCELLED,
       USBD_STATUS_CANCELED},
      {"removal", [&] { EXPECT_EQ(SendPnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS); },
       STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each pass selects alternate 1 again for a fresh pipe, because the previous case's ending
    // closed or aborted it.
    pipe = SelectAlternate(pdo, configuration, 1, 1);
    IsoStream stream(pdo, pipe, 3);
    stream.Start(3, false);
    LARGE_INTEGER delay;
    delay.QuadPart = -200000;  // 20 ms: long past when they would have completed
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    EXPECT_TRUE(stream.Completions().empty());
    EXPECT_EQ(bus->PendingUrbs(pdo), 3u);
    c.end();
    ASSERT_TRUE(stream.Wait());
    auto done = stream.Completions();
    ASSERT_EQ(done.size(), 3u);
    for (const IsoCompletion& completion : done) {
      EXPECT_EQ(completion.status, c.status);
      EXPECT_EQ(completion.usbd, c.usbd);
      EXPECT_EQ(completion.transferred, 0u);
    }
    EXPECT_EQ(bus->PendingUrbs(pdo), 0u);
  }
}

// The cancelled request 1 completes first. Request 0 keeps its frames, request 2 still starts 6
// frames after request 0, and request 1's 3 frames go unserved.
TEST_F(IsoTest, CancellingOneRequestLeavesTheOthers) {
  StartCamera();
  IsoStream stream(pdo, pipe, 3);
  stream.Start(3, false);
  EXPECT_TRUE(IoCancelIrp(stream.Irp(1)));
  ASSERT_TRUE(stream.Wait());
  auto done = stream.Completions();
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].request, 1);
  EXPECT_EQ(done[0].status, STATUS_CANCELLED);
  EXPECT_EQ(done[1].status, STATUS_SUCCESS);
  EXPECT_EQ(done[2].status, STATUS_SUCCESS);
  EXPECT_EQ(done[2].start_frame, done[1].start_frame + 6);  // its slot stays unused
}

TEST_F(IsoTest, ReselectingTheInterfaceCancelsItsRequests) {
  StartCamera();
  IsoStream stream(pdo, pipe, 2);
  stream.Start(2, false);
  // Selecting a configuration again cancels both pending requests. A request on the old pipe
  // handle afterwards fails with USBD_STATUS_INVALID_PIPE_HANDLE.
  Configured configured = SelectConfiguration(pdo);
  ASSERT_TRUE(stream.Wait());
  for (const IsoCompletion& c : stream.Completions()) EXPECT_EQ(c.status, STATUS_CANCELLED);
  IsoStream stale(pdo, pipe, 1);
  stale.Start(1, false);
  ASSERT_TRUE(stale.Wait());
  EXPECT_EQ(stale.Completions()[0].usbd, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(IsoTest, MalformedRequestsAreRefused) {
  StartCamera();
  struct Case {
    const char* what;
    void (*spoil)(PURB urb, const USBD_PIPE_INFORMATION& interrupt_pipe);
    USBD_STATUS status;
  };
  const Case cases[] = {
      {"interrupt pipe", [](PURB u, const USBD_PIPE_INFORMATION& p) { u->UrbIsochronousTransfer.PipeHandle = p.PipeHandle; },
       USBD_STATUS_INVALID_PIPE_HANDLE},
      {"no packets", [](PURB u, const USBD_PIPE_INFORMATION&) { u->UrbIsochronousTransfer.NumberOfPackets = 0; },
       USBD_STATUS_INVALID_PARAMETER},
      {"URB too short for its packets", [](PURB u, const USBD_PIPE_INFORMATION&) { u->UrbHeader.Length = 300; },
       USBD_STATUS_INVALID_PARAMETER},
      {"offsets out of order",
       [](PURB u, const USBD_PIPE_INFORMATION&) { u->UrbIsochronousTransfer.IsoPacket[3].Offset = 0; },
       USBD_STATUS_INVALID_PARAMETER},
      {"offset past the buffer",
       [](PURB u, const USBD_PIPE_INFORMATION&) { u->UrbIsochronousTransfer.TransferBufferLength = 3072; },
       USBD_STATUS_INVALID_PARAMETER},
      {"no buffer", [](PURB u, const USBD_PIPE_INFORMATION&) { u->UrbIsochronousTransfer.TransferBuffer = nullptr; },
       USBD_STATUS_INVALID_PARAMETER},
      {"packet longer than the pipe's maximum",
       [](PURB u, const USBD_PIPE_INFORMATION&) { u->UrbIsochronousTransfer.IsoPacket[5].Length = 3073; },
       USBD_STATUS_INVALID_PARAMETER},
      {"last packet ends past the buffer",
       [](PURB u, const USBD_PIPE_INFORMATION&) { u->UrbIsochronousTransfer.TransferBufferLength -= 1; },
       USBD_STATUS_INVALID_PARAMETER},
      {"packets of a larger pipe in a smaller buffer",
       [](PURB u, const USBD_PIPE_INFORMATION&) { u->UrbIsochronousTransfer.TransferBufferLength = 24 * 1024 + 40; },
       USBD_STATUS_INVALID_PARAMETER},
      {"start frame in the past",
       [](PURB u, const USBD_PIPE_INFORMATION&) {
         u->UrbIsochronousTransfer.TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP;
         u->UrbIsochronousTransfer.StartFrame = 0;
       },
       USBD_STATUS_BAD_START_FRAME},
  };
  for (const Case& c : cases) {
    // The baseline is a valid URB: 24 packets of 3072 bytes at offsets i × 3072, in a buffer of
    // exactly 24 × 3072 bytes. Each case spoils one field of it.
    std::vector<uint8_t> buffer(24 * 3072);
    UrbBlock<GET_ISO_URB_SIZE(24)> block;
    auto& t = block.urb()->UrbIsochronousTransfer;
    t.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(24));
    t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t.PipeHandle = pipe.PipeHandle;
    t.TransferFlags = 7;
    t.TransferBuffer = buffer.data();
    t.TransferBufferLength = static_cast<ULONG>(buffer.size());
    t.NumberOfPackets = 24;
    PUSBD_ISO_PACKET_DESCRIPTOR packets = t.IsoPacket;
    for (ULONG i = 0; i < 24; ++i) packets[i] = {i * 3072, 3072, 0};
    c.spoil(block.urb(), interrupt_pipe);
    // The 0xA5 fill, together with frames staying empty at the end, shows that a refused URB
    // neither asks the device for data nor writes to the buffer.
    std::fill(buffer.begin(), buffer.end(), 0xA5);
    NTSTATUS status = SendUrb(pdo, block.urb());
    EXPECT_FALSE(NT_SUCCESS(status)) << c.what;
    // Only parameter errors are also checked for STATUS_INVALID_PARAMETER; the other cases need
    // only some failing NTSTATUS.
    if (c.status == USBD_STATUS_INVALID_PARAMETER) {
      EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << c.what;
    }
    EXPECT_EQ(t.Hdr.Status, c.status) << c.what;
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xA5; })) << c.what;
  }
  EXPECT_TRUE(frames.empty());
}

// A packet's room is the distance to the next packet's offset (to the buffer's end for the last
// packet), capped at the pipe's 3072: 50, then min(3950, 3072), then min(6000, 3072). Packet 0's
// answer of 100 or more is cut to 50, and the reported total is the sum of the three lengths.
TEST_F(IsoTest, PacketRoomIsBoundedByTheNextOffsetAndThePacketSize) {
  StartCamera();
  std::vector<uint8_t> buffer(10000);
  UrbBlock<GET_ISO_URB_SIZE(3)> block;
  auto& t = block.urb()->UrbIsochronousTransfer;
  t.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(3));
  t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  t.PipeHandle = pipe.PipeHandle;
  t.TransferFlags = 7;
  t.TransferBuffer = buffer.data();
  t.TransferBufferLength = static_cast<ULONG>(buffer.size());
  t.NumberOfPackets = 3;
  PUSBD_ISO_PACKET_DESCRIPTOR packets = t.IsoPacket;
  packets[0].Offset = 0;
  packets[1].Offset = 50;    // room 50 for packet 0
  packets[2].Offset = 4000;  // room 3950 for packet 1, bounded to 3072; packet 2: 6000 -> 3072
  ASSERT_EQ(SendUrb(pdo, block.urb()), STATUS_SUCCESS);
  EXPECT_EQ(maxima, (std::vector<uint32_t>{50, 3072, 3072}));
  EXPECT_EQ(packets[0].Length, 50u);
  EXPECT_EQ(t.TransferBufferLength, 50 + packets[1].Length + packets[2].Length);
}

}  // namespace
}  // namespace usbtest
