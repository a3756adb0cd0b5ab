// The bus under load from several threads: control requests to two devices while both
// stream, with requests held and cancelled on the side. Runs under TSan.
#include <thread>

#include "usb_iso_support.h"

namespace usbtest {
namespace {

constexpr int kWorkers = 4;
constexpr int kRequestsPerWorker = 40;

struct Rig {
  std::unique_ptr<ScriptedDevice> camera = MakeCamera();
  PDEVICE_OBJECT pdo = nullptr;
  USBD_PIPE_INFORMATION pipe{};
  std::unique_ptr<IsoStream> stream;
};

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::nt::Reset();
    bus = std::make_unique<Bus>();
    // The count starts at 0 and its limit, kWorkers + 1, matches the threads that each release it
    // once at their end: the four request workers and the one that holds and cancels.
    KeInitializeSemaphore(&finished, 0, kWorkers + 1);
    for (Rig& rig : rigs) {
      // Only requests with Type() 1 are answered here; any other type returns nullopt. Request
      // 0x90 gets Hold, so it never completes on its own and can only end by cancel. Every other
      // class request echoes the low byte of wValue in one byte, and values divisible by 3 carry
      // 250 in the third field, so some requests take longer than their neighbours.
      rig.camera->OnControl([](const usbsim::SetupPacket& setup, uint8_t* data) -> std::optional<usbsim::ControlResult> {
        if (setup.Type() != 1) return std::nullopt;
        if (setup.bRequest == 0x90) return usbsim::ControlResult{usbsim::Handshake::Hold, 0, 0};
        data[0] = static_cast<uint8_t>(setup.wValue);
        return usbsim::ControlResult{usbsim::Handshake::Ack, 1, setup.wValue % 3 == 0 ? 250u : 0u};
      });
      rig.pdo = bus->Plug(*rig.camera);
      ASSERT_NE(rig.pdo, nullptr);
      Configured configured = SelectConfiguration(rig.pdo);
      rig.pipe = SelectAlternate(rig.pdo, configured.handle, 1, 1);
      // Each rig streams alternate setting 1 of interface 1 with 8 requests, which is why
      // completions are later checked against k % 8.
      rig.stream = std::make_unique<IsoStream>(rig.pdo, rig.pipe, 8);
    }
  }
  void TearDown() override {
    // Streams are released before the bus, and CheckClean must then report nothing left over from
    // either.
    for (Rig& rig : rigs) rig.stream.reset();
    bus.reset();
    EXPECT_EQ(harness::nt::CheckClean(), "");
  }
  // Waits for the workers with a kernel wait, so the virtual clock keeps moving.
  void JoinAll(std::vector<std::thread>& threads) {
    // Each thread releases the semaphore once, so these threads.size() waits return only after
    // every thread has left its loop; join then just reaps them.
    for (size_t i = 0; i < threads.size(); ++i) KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, nullptr);
    for (std::thread& t : threads) t.join();
  }

  std::unique_ptr<Bus> bus;
  Rig rigs[2];
  KSEMAPHORE finished;
};

TEST_F(ConcurrencyTest, ControlRequestsFromManyThreadsWhileStreaming) {
  for (Rig& rig : rigs) rig.stream->Start(400);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.push_back(harness::nt::StartKernelThread([&, w] {
      for (int i = 0; i < kRequestsPerWorker; ++i) {
        // Worker w alternates devices with (w + i) % 2. Its value w * 64 + i is unique per request
        // because i stays below 40, and it is at most 3 * 64 + 39 = 231, so the one echoed byte
        // equals the whole value.
        Rig& rig = rigs[(w + i) % 2];
        uint8_t answer = 0;
        UrbBlock<> block;
        auto value = static_cast<USHORT>(w * 64 + i);
        BuildClassRequest(block.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x81, value, 0x0100, &answer, 1);
        if (SendUrb(rig.pdo, block.urb()) != STATUS_SUCCESS || answer != static_cast<uint8_t>(value)) failures++;
      }
      KeReleaseSemaphore(&finished, IO_NO_INCREMENT, 1, FALSE);
    }));
  }
  threads.push_back(harness::nt::StartKernelThread([&] {
    for (int i = 0; i < 20; ++i) {
      Rig& rig = rigs[i % 2];
      uint8_t answer = 0;
      UrbBlock<> block;
      BuildClassRequest(block.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x90, 0, 0x0100, &answer, 1);
      // The timed wait is expected to run out with the held request still pending; only the cancel
      // ends it, and it must then end with STATUS_CANCELLED.
      AsyncIrp held(rig.pdo);
      held.Send(rig.pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, block.urb());
      held.Wait(2000);
      IoCancelIrp(held.irp);
      if (!held.Wait() || held.Status() != STATUS_CANCELLED) failures++;
    }
    KeReleaseSemaphore(&finished, IO_NO_INCREMENT, 1, FALSE);
  }));
  JoinAll(threads);
  EXPECT_EQ(failures.load(), 0);
  for (Rig& rig : rigs) {
    // With control traffic and cancels running beside it, each stream must still finish all 400
    // requests in ring order, each starting 3 frames after the previous one, with no overlaps and
    // no URB left pending.
    ASSERT_TRUE(rig.stream->Wait());
    auto done = rig.stream->Completions();
    ASSERT_EQ(done.size(), 400u);
    for (size_t k = 0; k < done.size(); ++k) {
      EXPECT_EQ(done[k].request, static_cast<int>(k % 8));
      EXPECT_EQ(done[k].status, STATUS_SUCCESS);
      if (k) {
        EXPECT_EQ(done[k].start_frame, done[k - 1].start_frame + 3);
      }
    }
    EXPECT_EQ(rig.stream->Overlaps(), 0);
    EXPECT_EQ(bus->PendingUrbs(rig.pdo), 0u);
  }
}

TEST_F(ConcurrencyTest, UnplugWhileStreamingAndRequesting) {
  // A million requests keep both streams running until something ends them. The delay of -200000
  // is relative and in 100 ns units, so the unplug comes 20 ms in.
  for (Rig& rig : rigs) rig.stream->Start(1000000);
  std::vector<std::thread> threads;
  std::atomic<int> unexpected{0};
  for (int w = 0; w < kWorkers; ++w) {
    threads.push_back(harness::nt::StartKernelThread([&, w] {
      for (int i = 0; i < kRequestsPerWorker; ++i) {
        uint8_t answer = 0;
        UrbBlock<> block;
        BuildClassRequest(block.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x81, static_cast<USHORT>(i), 0x0100, &answer, 1);
        NTSTATUS status = SendUrb(rigs[w % 2].pdo, block.urb());
        // Either status passes, because a request to rig 0 may land before or after the unplug.
        if (status != STATUS_SUCCESS && status != STATUS_DEVICE_NOT_CONNECTED) unexpected++;
      }
      KeReleaseSemaphore(&finished, IO_NO_INCREMENT, 1, FALSE);
    }));
  }
  LARGE_INTEGER delay;
  delay.QuadPart = -200000;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  bus->Unplug(rigs[0].pdo);
  JoinAll(threads);
  EXPECT_EQ(unexpected.load(), 0);
  ASSERT_TRUE(rigs[0].stream->Wait());
  EXPECT_EQ(rigs[0].stream->Completions().back().status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(rigs[0].stream->Overlaps(), 0);
  // Rig 1 is still plugged, so its long stream ends only when the pipe is aborted, and its last
  // completion must show the cancel.
  UrbBlock<> abort;
  abort.urb()->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
  abort.urb()->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  abort.urb()->UrbPipeRequest.PipeHandle = rigs[1].pipe.PipeHandle;
  EXPECT_EQ(SendUrb(rigs[1].pdo, abort.urb()), STATUS_SUCCESS);
  ASSERT_TRUE(rigs[1].stream->Wait());
  EXPECT_EQ(rigs[1].stream->Completions().back().status, STATUS_CANCELLED);
}

}  // namespace
}  // namespace usbtest
