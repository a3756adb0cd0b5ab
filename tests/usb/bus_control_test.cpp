// Control transfers through the bus: setup packets, data-stage lengths, handshakes, bus
// time, held requests and cancellation, injected faults and surprise removal.
#include "usb_test_support.h"

namespace usbtest {
namespace {

using usbsim::ControlResult;
using usbsim::Handshake;
using usbsim::SetupPacket;

// Fixture for control-transfer tests. SetUp plugs the camera and clears the bus journal, so each
// test's journal holds only its own transfers. camera->Requests() is not cleared, so the counts
// below include five requests from enumeration (see the 1u + 5u and 5u + 2u checks).
class ControlTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    ASSERT_NE(Plug(), nullptr);
    bus->GetJournal().Clear();
  }
  // Sends a class-to-interface IN request with wValue 0x0200 and wIndex 0x0100, matching the
  // camera->Answer(0xA1, request, 0x0200, 0x0100, ...) registrations. It waits for the result and
  // returns the NTSTATUS; the URB's Hdr.Status and TransferBufferLength stay in urb for the caller
  // to check.
  NTSTATUS ClassIn(PURB urb, uint8_t* buffer, ULONG length, UCHAR request = 0x81) {
    BuildClassRequest(urb, URB_FUNCTION_CLASS_INTERFACE, true, request, 0x0200, 0x0100, buffer, length);
    return SendUrb(pdo, urb);
  }
};

// bmRequestType is built from three parts: the direction bit (0x80 for IN), the type (class 0x20,
// vendor 0x40) and the recipient (device 0, interface 1, endpoint 2). For example,
// vendor-interface IN is 0x80 | 0x40 | 0x01 = 0xC1, and class-endpoint IN is 0x80 | 0x20 | 0x02 =
// 0xA2.
TEST_F(ControlTest, RequestTypeFollowsFunctionAndDirection) {
  struct Case {
    USHORT function;
    bool in;
    uint8_t bmRequestType;
  };
  const Case cases[] = {
      {URB_FUNCTION_CLASS_INTERFACE, true, 0xA1},  {URB_FUNCTION_CLASS_INTERFACE, false, 0x21},
      {URB_FUNCTION_VENDOR_INTERFACE, true, 0xC1}, {URB_FUNCTION_VENDOR_INTERFACE, false, 0x41},
      {URB_FUNCTION_VENDOR_DEVICE, true, 0xC0},    {URB_FUNCTION_CLASS_DEVICE, false, 0x20},
      {URB_FUNCTION_CLASS_ENDPOINT, true, 0xA2},   {URB_FUNCTION_VENDOR_ENDPOINT, false, 0x42},
  };
  // Acks every class or vendor request with its full wLength. It returns nullopt for standard
  // requests (type 0), so this handler gives no answer to those.
  camera->OnControl([](const SetupPacket& setup, uint8_t*) -> std::optional<ControlResult> {
    if (setup.Type() == 0) return std::nullopt;
    return usbsim::Ack(setup.wLength);
  });
  for (const Case& c : cases) {
    uint8_t buffer[2] = {};
    UrbBlock<> block;
    BuildClassRequest(block.urb(), c.function, c.in, 0x42, 0x1234, 0x5678, buffer, 2);
    EXPECT_EQ(SendUrb(pdo, block.urb()), STATUS_SUCCESS);
    // The last request the device saw is the setup packet produced by this case's URB.
    SetupPacket seen = camera->Requests().back().setup;
    EXPECT_EQ(seen.bmRequestType, c.bmRequestType) << std::hex << c.function;
    EXPECT_EQ(seen.bRequest, 0x42);
    EXPECT_EQ(seen.wValue, 0x1234);
    EXPECT_EQ(seen.wIndex, 0x5678);
    EXPECT_EQ(seen.wLength, 2);
  }
  // One journal entry per case, because SetUp cleared the entries from enumeration.
  EXPECT_EQ(bus->GetJournal().Transfers().size(), std::size(cases));
}

// Request 0x81 answers 2 bytes and 0x82 answers 8 bytes; both are read into 4 bytes of a 6-byte
// buffer. The reported length is the smaller of the answer and the requested length (2, then 4),
// and the 0xEE sentinel survives just past that point.
TEST_F(ControlTest, TransferBufferLengthIsWhatTheDataStageCarried) {
  camera->Answer(0xA1, 0x81, 0x0200, 0x0100, {{1, 2}});
  camera->Answer(0xA1, 0x82, 0x0200, 0x0100, {{1, 2, 3, 4, 5, 6, 7, 8}});
  uint8_t buffer[6];
  UrbBlock<> block;
  // 0xEE marks bytes the data stage must leave alone; buffer[4] lies inside the array but past the
  // requested 4 bytes.
  std::memset(buffer, 0xEE, sizeof(buffer));
  ASSERT_EQ(ClassIn(block.urb(), buffer, 4, 0x81), STATUS_SUCCESS);
  EXPECT_EQ(block.urb()->UrbControlVendorClassRequest.TransferBufferLength, 2u);  // a short answer is success
  EXPECT_EQ(buffer[1], 2);
  EXPECT_EQ(buffer[2], 0xEE);
  std::memset(buffer, 0xEE, sizeof(buffer));
  ASSERT_EQ(ClassIn(block.urb(), buffer, 4, 0x82), STATUS_SUCCESS);
  EXPECT_EQ(block.urb()->UrbControlVendorClassRequest.TransferBufferLength, 4u);  // never past the buffer
  EXPECT_EQ(buffer[3], 4);
  EXPECT_EQ(buffer[4], 0xEE);

  // OUT direction: the empty answer only acknowledges, and TransferBufferLength reports all 3
  // bytes as sent. Both the device and the journal receive the exact bytes.
  uint8_t out[3] = {9, 8, 7};
  camera->Answer(0x21, 0x01, 0x0200, 0x0100, {});
  BuildClassRequest(block.urb(), URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x0200, 0x0100, out, 3);
  ASSERT_EQ(SendUrb(pdo, block.urb()), STATUS_SUCCESS);
  EXPECT_EQ(block.urb()->UrbControlVendorClassRequest.TransferBufferLength, 3u);
  EXPECT_EQ(camera->Requests().back().data, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(bus->GetJournal().Transfers().back().data, (std::vector<uint8_t>{9, 8, 7}));
}

// TransferBuffer is null, so the bus can reach the data only through the MDL's StartVa. Only
// StartVa and ByteCount are filled in.
TEST_F(ControlTest, BufferMayComeAsAnMdl) {
  camera->Answer(0xA1, 0x81, 0x0200, 0x0100, {{5, 6, 7}});
  uint8_t buffer[3] = {};
  MDL mdl{};
  mdl.StartVa = buffer;
  mdl.ByteCount = 3;
  UrbBlock<> block;
  BuildClassRequest(block.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0200, 0x0100, nullptr, 3);
  block.urb()->UrbControlVendorClassRequest.TransferBufferMDL = &mdl;
  ASSERT_EQ(SendUrb(pdo, block.urb()), STATUS_SUCCESS);
  EXPECT_EQ(buffer[2], 7);
}

// A raw URB_FUNCTION_CONTROL_TRANSFER sends the 8 setup bytes as they are, except for wLength. The
// device sees 12, the TransferBufferLength, rather than the packet's 64, and the reported length
// stays 12.
TEST_F(ControlTest, RawControlTransferSendsTheSetupPacketAsGiven) {
  uint8_t buffer[18] = {};
  UrbBlock<> block;
  auto& t = block.urb()->UrbControlTransfer;
  t.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
  t.Hdr.Length = sizeof(t);
  t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_DEFAULT_PIPE_TRANSFER;
  t.TransferBuffer = buffer;
  t.TransferBufferLength = 12;
  const UCHAR setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00};  // wLength 64 > the buffer
  std::memcpy(t.SetupPacket, setup, 8);
  ASSERT_EQ(SendUrb(pdo, block.urb()), STATUS_SUCCESS);
  EXPECT_EQ(t.TransferBufferLength, 12u);
  EXPECT_EQ(camera->Requests().back().setup.wLength, 12);
  EXPECT_EQ(buffer[1], 1);

  // Setting a PipeHandle the bus never issued makes the same URB fail, even though
  // USBD_DEFAULT_PIPE_TRANSFER is still set.
  t.PipeHandle = reinterpret_cast<PVOID>(0x40);
  EXPECT_EQ(SendUrb(pdo, block.urb()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(t.Hdr.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

// A non-Ack handshake fails the request even when the answer carries data. Stall maps to
// USBD_STATUS_STALL_PID and Crc to USBD_STATUS_CRC, the NTSTATUS is STATUS_UNSUCCESSFUL, the
// length is 0, the buffer is untouched, and the journal records the same USBD status.
TEST_F(ControlTest, HandshakesBecomeUsbdStatuses) {
  struct Case {
    Handshake handshake;
    USBD_STATUS usbd;
  };
  const Case cases[] = {{Handshake::Stall, USBD_STATUS_STALL_PID}, {Handshake::Crc, USBD_STATUS_CRC}};
  for (const Case& c : cases) {
    camera->Answer(0xA1, 0x81, 0x0200, 0x0100, {{1, 2, 3, 4}, c.handshake});
    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    UrbBlock<> block;
    EXPECT_EQ(ClassIn(block.urb(), buffer, 4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(block.urb()->UrbHeader.Status, c.usbd);
    EXPECT_EQ(block.urb()->UrbControlVendorClassRequest.TransferBufferLength, 0u);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(bus->GetJournal().Transfers().back().status, c.usbd);
  }
}

// Each case is refused before any data stage: an unsupported function code, a class request with a
// header length of 100, and an abort with no pipe handle. The device's request count is unchanged
// afterwards.
TEST_F(ControlTest, RefusedUrbsCompleteWithoutReachingTheDevice) {
  struct Case {
    USHORT function;
    USHORT length;
    NTSTATUS status;
    USBD_STATUS usbd;
  };
  const Case cases[] = {
      {0x0009 /* bulk or interrupt */, 128, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION},
      {URB_FUNCTION_CLASS_INTERFACE, 100, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
      {URB_FUNCTION_ABORT_PIPE, 40, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
  };
  size_t before = camera->Requests().size();
  for (const Case& c : cases) {
    UrbBlock<> block;
    block.urb()->UrbHeader.Function = c.function;
    block.urb()->UrbHeader.Length = c.length;
    EXPECT_EQ(SendUrb(pdo, block.urb()), c.status) << c.function;
    EXPECT_EQ(block.urb()->UrbHeader.Status, c.usbd) << c.function;
  }
  EXPECT_EQ(camera->Requests().size(), before);
}

// Request 0x81 is answered after a delay of 3000, which shows up as 30000 units of interrupt time.
// Request 0x82 has no delay but queues behind it on the default pipe. The total elapsed time is
// exactly 30000, so the waiting request added no bus time of its own.
TEST_F(ControlTest, AnswerDelayTakesBusTimeAndTheDefaultPipeServesOneAtATime) {
  camera->Answer(0xA1, 0x81, 0x0200, 0x0100, {{1}, Handshake::Ack, 3000});
  camera->Answer(0xA1, 0x82, 0x0200, 0x0100, {{2}});
  uint8_t first[1], second[1];
  UrbBlock<> a, b;
  BuildClassRequest(a.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0200, 0x0100, first, 1);
  BuildClassRequest(b.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x82, 0x0200, 0x0100, second, 1);
  AsyncIrp slow(pdo), quick(pdo);
  int64_t start = harness::nt::InterruptTime();
  EXPECT_EQ(slow.Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, a.urb()), STATUS_PENDING);
  EXPECT_EQ(quick.Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, b.urb()), STATUS_PENDING);
  ASSERT_TRUE(quick.Wait());
  // A state of 1 means slow.done is already signalled by the time quick has finished.
  EXPECT_EQ(KeReadStateEvent(&slow.done), 1);  // the slow one finished first
  EXPECT_EQ(harness::nt::InterruptTime() - start, 30000);
  auto transfers = bus->GetJournal().Transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].setup.bRequest, 0x81);
  EXPECT_EQ(transfers[0].completed - transfers[0].submitted, 30000);
}

// An idle default pipe answers a caller at PASSIVE_LEVEL on the caller's thread, before its
// call returns (no trip through the bus thread); a caller at DISPATCH_LEVEL, which may hold a
// spin lock its completion routine takes, is answered by the bus thread. Either way the
// completion runs at DISPATCH_LEVEL and the transfer is journalled.
TEST_F(ControlTest, IdlePipeAnswersAPassiveCallerOnItsOwnThread) {
  camera->Answer(0xA1, 0x81, 0x0200, 0x0100, {{5}});
  // The journal is cleared on each pass, so the size check at the end counts only this pass's
  // transfer.
  for (KIRQL caller : {KIRQL(PASSIVE_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
    SCOPED_TRACE(int(caller));
    bus->GetJournal().Clear();
    uint8_t answer = 0;
    UrbBlock<> block;
    BuildClassRequest(block.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0200, 0x0100, &answer, 1);
    AsyncIrp irp(pdo);
    KIRQL old;
    KeRaiseIrql(caller, &old);
    EXPECT_EQ(irp.Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, block.urb()), STATUS_PENDING);
    // This is read while still at the caller's IRQL. Only the PASSIVE_LEVEL pass asserts that it
    // is already signalled, because at DISPATCH_LEVEL the answer comes from the bus thread at some
    // later point.
    LONG doneOnReturn = KeReadStateEvent(&irp.done);
    KeLowerIrql(old);
    if (caller == PASSIVE_LEVEL) {
      EXPECT_EQ(doneOnReturn, 1);
    }
    ASSERT_TRUE(irp.Wait());
    // The completion ran on the test thread exactly when the caller was at PASSIVE_LEVEL.
    EXPECT_EQ(irp.completion_thread == KeGetCurrentThread(), caller == PASSIVE_LEVEL);
    EXPECT_EQ(irp.Status(), STATUS_SUCCESS);
    EXPECT_EQ(answer, 5);
    EXPECT_EQ(irp.completion_irql, DISPATCH_LEVEL);
    EXPECT_EQ(bus->GetJournal().Transfers().size(), 1u);
  }
}

// A Hold answer leaves the URB pending for any amount of bus time, and a second request on the
// same pipe still succeeds meanwhile. Only IoCancelIrp ends it, with STATUS_CANCELLED and
// USBD_STATUS_CANCELED. The journal records it as cancelled, and the pending count drops back to
// 0.
TEST_F(ControlTest, HeldRequestStaysPendingUntilCancelled) {
  camera->Answer(0xA1, 0x81, 0x0200, 0x0100, {{}, Handshake::Hold});
  camera->Answer(0xA1, 0x82, 0x0200, 0x0100, {{7}});
  uint8_t buffer[2];
  UrbBlock<> held, next;
  BuildClassRequest(held.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0200, 0x0100, buffer, 2);
  AsyncIrp irp(pdo);
  ASSERT_EQ(irp.Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, held.urb()), STATUS_PENDING);
  EXPECT_FALSE(irp.Wait(30000000));  // 3 s of bus time
  EXPECT_EQ(bus->PendingUrbs(pdo), 1u);
  EXPECT_EQ(ClassIn(next.urb(), buffer + 1, 1, 0x82), STATUS_SUCCESS);  // it does not block the pipe
  EXPECT_TRUE(IoCancelIrp(irp.irp));
  ASSERT_TRUE(irp.Wait());
  EXPECT_EQ(irp.Status(), STATUS_CANCELLED);
  EXPECT_EQ(held.urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(irp.completion_irql, DISPATCH_LEVEL);
  EXPECT_EQ(bus->PendingUrbs(pdo), 0u);
  auto last = bus->GetJournal().Transfers().back();
  EXPECT_EQ(last.setup.bRequest, 0x81);
  EXPECT_EQ(last.status, USBD_STATUS_CANCELED);
}

// The first request takes a delay of 10000 (100000 units of bus time). first.Wait(10000) returns
// while it is still running, so the second is still queued behind it when cancelled. The second
// completes as cancelled without ever reaching the device: the count is 5 enumeration requests
// plus the first.
TEST_F(ControlTest, CancelOfARequestWaitingForTheDefaultPipe) {
  camera->Answer(0xA1, 0x81, 0x0200, 0x0100, {{1}, Handshake::Ack, 10000});
  uint8_t buffer[2];
  UrbBlock<> a, b;
  BuildClassRequest(a.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0200, 0x0100, buffer, 1);
  BuildClassRequest(b.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0200, 0x0100, buffer + 1, 1);
  AsyncIrp first(pdo), second(pdo);
  // The Send return values are not checked here; the outcome is judged by the waits below.
  first.Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, a.urb());
  second.Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, b.urb());
  EXPECT_FALSE(first.Wait(10000));
  EXPECT_TRUE(IoCancelIrp(second.irp));
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.Status(), STATUS_CANCELLED);
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.Status(), STATUS_SUCCESS);
  EXPECT_EQ(camera->Requests().back().setup.bRequest, 0x81);
  EXPECT_EQ(camera->Requests().size(), 1u + 5u);  // enumeration, then only the first
}

// FailNthUrb(2, ...) fails only the second URB sent after it is armed, with STATUS_UNSUCCESSFUL
// and the given USBD status. The first and third ClassIn calls succeed.
TEST_F(ControlTest, InjectedFaults) {
  camera->Answer(0xA1, 0x81, 0x0200, 0x0100, {{1}});
  uint8_t buffer[1];
  UrbBlock<> block;
  bus->FailNthUrb(2, USBD_STATUS_CRC);
  EXPECT_EQ(ClassIn(block.urb(), buffer, 1), STATUS_SUCCESS);
  EXPECT_EQ(ClassIn(block.urb(), buffer, 1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(block.urb()->UrbHeader.Status, USBD_STATUS_CRC);
  EXPECT_EQ(ClassIn(block.urb(), buffer, 1), STATUS_SUCCESS);

  // Every class-interface URB now fails with both of the given statuses until ClearFaults removes
  // the rule.
  bus->FailUrbsWhere([](const harness::usb::UrbInfo& info) { return info.function == URB_FUNCTION_CLASS_INTERFACE; },
                     USBD_STATUS_DEV_NOT_RESPONDING, STATUS_POWER_STATE_INVALID);
  EXPECT_EQ(ClassIn(block.urb(), buffer, 1), STATUS_POWER_STATE_INVALID);
  EXPECT_EQ(block.urb()->UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
  bus->ClearFaults();

  // URBs matching the predicate are held by the bus before reaching the device, and are ended here
  // by cancelling. The device saw only the two successful ClassIn calls beyond enumeration: 5 + 2.
  bus->HoldUrbsWhere([](const harness::usb::UrbInfo& info) { return info.urb->UrbControlVendorClassRequest.Request == 0x81; });
  BuildClassRequest(block.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0200, 0x0100, buffer, 1);
  AsyncIrp held(pdo);
  held.Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, block.urb());
  EXPECT_FALSE(held.Wait(30000000));
  IoCancelIrp(held.irp);
  ASSERT_TRUE(held.Wait());
  EXPECT_EQ(held.Status(), STATUS_CANCELLED);
  EXPECT_EQ(camera->Requests().size(), 5u + 2u);  // the failed and held ones never reached it
}

// Unplugging completes the held URB with STATUS_DEVICE_NOT_CONNECTED and USBD_STATUS_DEVICE_GONE,
// and refuses later URBs the same way without calling the device. Resetting camera afterwards
// relies on the bus keeping no call to it pending.
TEST_F(ControlTest, UnplugFailsPendingAndLaterRequests) {
  camera->Answer(0xA1, 0x81, 0x0200, 0x0100, {{}, Handshake::Hold});
  uint8_t buffer[1];
  UrbBlock<> held, later;
  BuildClassRequest(held.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0200, 0x0100, buffer, 1);
  AsyncIrp irp(pdo);
  irp.Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, held.urb());
  EXPECT_FALSE(irp.Wait(10000));
  size_t seen = camera->Requests().size();
  bus->Unplug(pdo);
  ASSERT_TRUE(irp.Wait());
  EXPECT_EQ(irp.Status(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(held.urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(ClassIn(later.urb(), buffer, 1), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(later.urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(camera->Requests().size(), seen);
  camera.reset();  // the bus no longer calls it
  EXPECT_EQ(bus->PendingUrbs(pdo), 0u);
}

}  // namespace
}  // namespace usbtest
