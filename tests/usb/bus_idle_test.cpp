// Selective suspend: the idle notification, its callback, cancellation and refusals.
#include <thread>

#include "usb_test_support.h"

namespace usbtest {
namespace {

// Records the IRQL, thread and interrupt time at which the idle callback runs, and how many times
// it ran. info points the callback at this probe, so the probe must outlive any idle request that
// carries &info.
struct IdleProbe {
  KEVENT called;
  std::atomic<int> calls{0};
  KIRQL irql = 0;
  std::thread::id thread;
  int64_t time = 0;
  PDEVICE_OBJECT pdo = nullptr;
  USB_IDLE_CALLBACK_INFO info{};

  IdleProbe() {
    KeInitializeEvent(&called, NotificationEvent, FALSE);
    info = {Callback, this};
  }
  // As a driver does: suspend the device from the callback.
  static void Callback(PVOID context) {
    auto* self = static_cast<IdleProbe*>(context);
    self->irql = KeGetCurrentIrql();
    self->thread = std::this_thread::get_id();
    self->time = static_cast<int64_t>(KeQueryInterruptTime());
    POWER_STATE state;
    state.DeviceState = PowerDeviceD2;
    // Requests D2 for the pdo with no completion routine, the way a driver suspends its device
    // from this callback.
    PoRequestPowerIrp(self->pdo, IRP_MN_SET_POWER, state, nullptr, nullptr, nullptr);
    // The count is raised before the event is set, so a thread woken by Wait sees the new count.
    self->calls++;
    KeSetEvent(&self->called, IO_NO_INCREMENT, FALSE);
  }
  // The timeout is in 100 ns units and is negated into a relative wait (the default 10000000 is 1
  // s). Returns true only if the callback signalled within that time.
  bool Wait(int64_t timeout = 10000000) {
    LARGE_INTEGER t;
    t.QuadPart = -timeout;
    return KeWaitForSingleObject(&called, Executive, KernelMode, FALSE, &t) == STATUS_WAIT_0;
  }
};

class IdleTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    // The idle time is 100000 units (10 ms). Both the callback's timing check and the
    // PendingTransfersPutTheCallbackOff check expect exactly this distance.
    pdo = bus->Plug(*camera, {0, 100000});  // 10 ms without a pending URB
    ASSERT_NE(pdo, nullptr);
    probe.pdo = pdo;
  }
  IdleProbe probe;
};

// With no URB pending, the callback runs exactly 100000 units after the request on a thread other
// than the test's. The camera is suspended and the request stays pending for 5 s afterwards; only
// cancel ends it.
TEST_F(IdleTest, CallbackRunsOnTheBusThreadOnceIdleAndTheRequestWaitsForCancel) {
  AsyncIrp idle(pdo);
  int64_t start = harness::nt::InterruptTime();
  ASSERT_EQ(idle.Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &probe.info), STATUS_PENDING);
  ASSERT_TRUE(probe.Wait());
  EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
  EXPECT_NE(probe.thread, std::this_thread::get_id());
  EXPECT_EQ(probe.time - start, 100000);
  EXPECT_TRUE(camera->IsSuspended());
  EXPECT_FALSE(idle.Wait(50000000));  // stays pending while suspended
  EXPECT_TRUE(bus->IdleRequestPending(pdo));
  EXPECT_EQ(probe.calls.load(), 1);
  IoCancelIrp(idle.irp);
  ASSERT_TRUE(idle.Wait());
  EXPECT_EQ(idle.Status(), STATUS_CANCELLED);
  EXPECT_EQ(idle.completion_irql, DISPATCH_LEVEL);
  EXPECT_FALSE(bus->IdleRequestPending(pdo));
}

// A held transfer keeps the callback from running. The idle time counts from the moment the
// transfer is cancelled: the callback comes exactly 100000 units later.
TEST_F(IdleTest, PendingTransfersPutTheCallbackOff) {
  camera->Answer(0xA1, 0x81, 0x0200, 0x0100, {{}, usbsim::Handshake::Hold});
  uint8_t buffer[1];
  UrbBlock<> held;
  BuildClassRequest(held.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0200, 0x0100, buffer, 1);
  AsyncIrp transfer(pdo), idle(pdo);
  transfer.Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, held.urb());
  idle.Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &probe.info);
  EXPECT_FALSE(probe.Wait(10000000));
  int64_t cancelled = harness::nt::InterruptTime();
  IoCancelIrp(transfer.irp);
  ASSERT_TRUE(probe.Wait());
  EXPECT_EQ(probe.time - cancelled, 100000);
  IoCancelIrp(idle.irp);
  ASSERT_TRUE(idle.Wait());
}

// Only one idle request per device may be pending: a second gets STATUS_DEVICE_BUSY, and a
// USB_IDLE_CALLBACK_INFO with no callback gets STATUS_INVALID_PARAMETER. Unplugging ends the
// pending one with STATUS_DEVICE_NOT_CONNECTED without calling it back.
TEST_F(IdleTest, RefusedIdleRequests) {
  AsyncIrp first(pdo), second(pdo), empty(pdo);
  first.Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &probe.info);
  second.Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &probe.info);
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.Status(), STATUS_DEVICE_BUSY);
  USB_IDLE_CALLBACK_INFO none{};
  empty.Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &none);
  ASSERT_TRUE(empty.Wait());
  EXPECT_EQ(empty.Status(), STATUS_INVALID_PARAMETER);
  bus->Unplug(pdo);
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.Status(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(probe.calls.load(), 0);
}

}  // namespace
}  // namespace usbtest
