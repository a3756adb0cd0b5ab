// The USB transport under the camera object: descriptors, configuration, alternate settings,
// synchronous submission with its time-out, the UVC retry rule, pipes, isochronous URBs and
// selective suspend.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "../support/driver_fixture.h"
#include "camera/virtual_camera.h"
#include "scripted_device.h"

namespace {

using usbsim::Handshake;

class UsbTransport : public DriverTest {
 protected:
  // Plugs the fixture's camera_model, runs the whole start, and keeps the driver's camera object
  // in camera for the test body.
  void Start() {
    ASSERT_EQ(machine->PlugAndStart(camera_model, &device), STATUS_SUCCESS);
    camera = Camera(device);
  }
  // Keeps only GET_DESCRIPTOR requests whose wValue is 0x0200: descriptor type 2 (configuration)
  // in the high byte, index 0 in the low byte. Tests clear the journal first, so only the reads
  // made by the call under test are counted.
  std::vector<harness::usb::TransferRecord> ConfigurationReads() {
    std::vector<harness::usb::TransferRecord> reads;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      if (t.setup.bRequest == usbsim::kGetDescriptor && t.setup.wValue == 0x0200) reads.push_back(t);
    }
    return reads;
  }
  camera::VirtualCamera camera_model;
  host::Device device;
  CUsbCamera* camera = nullptr;
};

// A configuration descriptor longer than 64 bytes takes two reads. The first asks for 64 bytes to
// learn wTotalLength, and the second asks for exactly wTotalLength.
TEST_F(UsbTransport, ALongConfigurationDescriptorIsReadTwice) {
  Start();
  // Dropped so that the reads made during the start are not counted with those of the call under
  // test.
  machine->Bus().GetJournal().Clear();
  ASSERT_EQ(camera->GetConfigurationDescriptors(), STATUS_SUCCESS);
  auto reads = ConfigurationReads();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].setup.wLength, 64);
  PUSB_CONFIGURATION_DESCRIPTOR config = camera->GetConfigurationDescriptor(0);
  ASSERT_NE(config, nullptr);
  EXPECT_GT(config->wTotalLength, 64);
  EXPECT_EQ(reads[1].setup.wLength, config->wTotalLength);
  // Only configuration 0 is stored, so asking for index 1 yields null rather than a descriptor.
  EXPECT_EQ(camera->GetConfigurationDescriptor(1), nullptr);
}

// The layout is 9 (configuration) + 9 + 7 + 9 + 9 + 7 = 50 bytes, which fits in the first 64-byte
// read, so no second read is made.
TEST_F(UsbTransport, AShortConfigurationDescriptorIsReadOnce) {
  harness::usb::ScriptedDevice small(harness::usb::DeviceDescriptor(0x0c45, 0x6366),
                                     harness::usb::ConfigurationBuilder()
                                         .Interface(0, 0)
                                         .Endpoint(0x83, 3, 16)
                                         .Interface(1, 0, 0x0E, 0x02)
                                         .Interface(1, 1, 0x0E, 0x02)
                                         .Endpoint(0x81, 5, 1024)
                                         .Bytes());
  // A bare device without the maker's chip: the start stops after configuring it, and the
  // camera object stays for the teardown.
  ASSERT_EQ(machine->Plug(small, &device), STATUS_SUCCESS);
  // The result is not checked: for this bare device the start is expected to end early, but the
  // configuration is already done.
  machine->Start(device);
  camera = Camera(device);
  ASSERT_NE(camera, nullptr);
  machine->Bus().GetJournal().Clear();
  ASSERT_EQ(camera->GetConfigurationDescriptors(), STATUS_SUCCESS);
  auto reads = ConfigurationReads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].setup.wLength, 64);
  // Interfaces 0 and 1 are counted, and interface 1 has alternate settings 0 and 1.
  EXPECT_EQ(camera->m_InterfaceCount, 2);
  EXPECT_EQ(camera->CountAlternateSettings(1), 2);
  EXPECT_TRUE(camera->m_bConfigured);
}

// A device that answers the long read with fewer bytes than its wTotalLength announced:
// the stored descriptor claims only the bytes received, so nothing past them (here a cut
// alternate setting whose first bytes arrived) is taken for the device's own.
TEST_F(UsbTransport, ALongConfigurationDescriptorAnsweredShortClaimsOnlyTheBytesReceived) {
  // The layout is 9 (configuration) + 4 interfaces x 9 + 3 endpoints x 7 = 66 bytes. Setting 2 of
  // interface 1 begins at offset 50.
  const std::vector<uint8_t> configuration = harness::usb::ConfigurationBuilder()
                                                 .Interface(0, 0)
                                                 .Endpoint(0x83, 3, 16)
                                                 .Interface(1, 0, 0x0E, 0x02)
                                                 .Interface(1, 1, 0x0E, 0x02)
                                                 .Endpoint(0x81, 5, 1024)
                                                 .Interface(1, 2, 0x0E, 0x02)
                                                 .Endpoint(0x81, 5, 0x0C00)
                                                 .Bytes();
  ASSERT_EQ(configuration.size(), 66u);
  const size_t kept = 54;  // up to the bInterfaceNumber and bAlternateSetting of setting 2
  // Offset 50 is the bLength of setting 2's interface descriptor, and offset 53 is its
  // bAlternateSetting, so the first 54 bytes end inside that descriptor.
  ASSERT_EQ(configuration[50], 9);
  ASSERT_EQ(configuration[53], 2);
  harness::usb::ScriptedDevice model(harness::usb::DeviceDescriptor(0x0c45, 0x6366), configuration);
  // The hook stays inert until cut is set, so the start reads the whole descriptor and sees three
  // settings.
  std::atomic<bool> cut{false};
  model.OnControl([&](const usbsim::SetupPacket& setup, uint8_t* data) -> std::optional<usbsim::ControlResult> {
    // Only the long read (wLength above 64) is shortened. The 64-byte first read and every other
    // request fall through to the scripted device by returning nullopt.
    if (!cut || setup.bRequest != usbsim::kGetDescriptor || setup.wValue != 0x0200 || setup.wLength <= 64) {
      return std::nullopt;
    }
    std::memcpy(data, configuration.data(), kept);
    // The device acknowledges with 54 bytes even though 66 were asked for.
    return usbsim::Ack(static_cast<uint32_t>(kept));
  });
  ASSERT_EQ(machine->Plug(model, &device), STATUS_SUCCESS);
  machine->Start(device);  // a bare device: the start ends after configuring it
  camera = Camera(device);
  ASSERT_NE(camera, nullptr);
  ASSERT_EQ(camera->CountAlternateSettings(1), 3);

  cut = true;
  machine->Bus().GetJournal().Clear();
  ASSERT_EQ(camera->GetConfigurationDescriptors(), STATUS_SUCCESS);
  auto reads = ConfigurationReads();
  ASSERT_EQ(reads.size(), 2u);
  // The second read still asks for the full announced length of 66; only the answer is short.
  EXPECT_EQ(reads[1].setup.wLength, 66);
  EXPECT_EQ(reads[1].data.size(), kept);  // what came over the wire
  PUSB_CONFIGURATION_DESCRIPTOR config = camera->GetConfigurationDescriptor(0);
  ASSERT_NE(config, nullptr);
  // The stored length is cut to the 54 bytes received. Setting 2, whose descriptor arrived
  // incomplete, is therefore not counted, leaving two settings.
  EXPECT_EQ(config->wTotalLength, kept);
  EXPECT_EQ(camera->CountAlternateSettings(1), 2);
}

// Each case plugs its own device, expects the start to fail with STATUS_INSUFFICIENT_RESOURCES,
// and checks that no interface record was filled. The device is then removed so the next case
// starts clean.
TEST_F(UsbTransport, DevicesThatDoNotFitTheRecordsAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> device;
    std::vector<uint8_t> configuration;
  };
  auto four = harness::usb::ConfigurationBuilder().Interface(0, 0).Interface(1, 0).Interface(2, 0).Interface(3, 0);
  auto two_configs = harness::usb::DeviceDescriptor(0x0c45, 0x6366);
  // Byte 17 is the last byte of the 18-byte standard device descriptor.
  two_configs[17] = 2;  // bNumConfigurations
  std::vector<Case> cases = {
      {"four interfaces", harness::usb::DeviceDescriptor(0x0c45, 0x6366), four.Bytes()},
      {"two configurations", two_configs, harness::usb::ConfigurationBuilder().Interface(0, 0).Bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness::usb::ScriptedDevice model(c.device, c.configuration);
    host::Device odd;
    ASSERT_EQ(machine->Plug(model, &odd), STATUS_SUCCESS);
    EXPECT_EQ(machine->Start(odd), STATUS_INSUFFICIENT_RESOURCES);
    CUsbCamera* odd_camera = Camera(odd);
    ASSERT_NE(odd_camera, nullptr);
    // The flag is set even when the start fails, so the check passes on either outcome.
    EXPECT_TRUE(odd_camera->m_bConfigured);  // set whatever the result
    EXPECT_EQ(odd_camera->m_pInterfaceInfo[0], nullptr);
    machine->Remove(odd);
  }
}

// In both cases the request is tried with eight delays between tries. Interrupt time counts 100 ns
// units, so 8 x 500000 is at least 8 x 50 ms = 400 ms. The caller's buffer is left untouched on
// failure.
TEST_F(UsbTransport, UvcRequestsRetryEightTimesWhileTheCameraIsBusyOrAsleep) {
  Start();
  struct Case {
    const char* what;
    bool suspend;
    NTSTATUS expected;
  };
  for (const Case& c : {Case{"transmission errors", false, STATUS_UNSUCCESSFUL},
                        Case{"device asleep", true, STATUS_POWER_STATE_INVALID}}) {
    SCOPED_TRACE(c.what);
    if (c.suspend) {
      // While the device is in D2, every request fails with STATUS_POWER_STATE_INVALID.
      ASSERT_EQ(machine->SetPower(device, PowerDeviceD2), STATUS_SUCCESS);
    } else {
      // The CRC fault has no count, so it hits every try and the retries run out.
      camera_model.AddRequestFault({.request = UVC_GET_CUR, .handshake = Handshake::Crc});
    }
    std::vector<uint8_t> buffer(2, 0xAB);
    uint64_t delays = harness::nt::DelayCount();
    int64_t start = harness::nt::InterruptTime();
    EXPECT_EQ(camera->UvcControlRequest(UVC_GET_CUR, 0x0200, 0x0200, buffer.data(), 2, TRUE), c.expected);
    EXPECT_EQ(harness::nt::DelayCount() - delays, 8u);
    EXPECT_GE(harness::nt::InterruptTime() - start, 8 * 500000);
    EXPECT_EQ(buffer, std::vector<uint8_t>(2, 0xAB));  // untouched
    // Faults are cleared and power is restored to D0 so that neither case leaks into the next.
    camera_model.ClearFaults();
    if (c.suspend) {
      ASSERT_EQ(machine->SetPower(device, PowerDeviceD0), STATUS_SUCCESS);
    }
  }
}

// A stall or a missing answer fails at once, with no delay and no second transfer, and the buffer
// is zeroed. The held request costs at least 30000000 x 100 ns = 3 s, which is the time-out.
TEST_F(UsbTransport, OtherFailuresZeroTheBufferAfterOneTry) {
  Start();
  struct Case {
    const char* what;
    Handshake handshake;
    NTSTATUS expected;
    int64_t at_least;
  };
  for (const Case& c : {Case{"stall", Handshake::Stall, static_cast<NTSTATUS>(USBD_STATUS_STALL_PID), 0},
                        Case{"no answer", Handshake::Hold, STATUS_IO_TIMEOUT, 30000000}}) {
    SCOPED_TRACE(c.what);
    camera_model.AddRequestFault({.request = UVC_GET_CUR, .handshake = c.handshake});
    std::vector<uint8_t> buffer(4, 0xAB);
    uint64_t delays = harness::nt::DelayCount();
    int64_t start = harness::nt::InterruptTime();
    size_t requests = machine->Bus().GetJournal().Transfers().size();
    EXPECT_EQ(camera->UvcControlRequest(UVC_GET_CUR, 0x0200, 0x0200, buffer.data(), 4, TRUE), c.expected);
    EXPECT_EQ(harness::nt::DelayCount(), delays);
    EXPECT_GE(harness::nt::InterruptTime() - start, c.at_least);
    EXPECT_EQ(buffer, std::vector<uint8_t>(4, 0));
    // At most one more transfer appears in the journal: the first try, and no retry.
    EXPECT_LE(machine->Bus().GetJournal().Transfers().size(), requests + 1);
    camera_model.ClearFaults();
  }
}

// The camera answers just after the 3 s time-out, while the waiting thread is between the
// time-out and its cancel: the completion must not be lost, or the untimed wait after the
// cancel never returns.
TEST_F(UsbTransport, AnAnswerBetweenTheTimeOutAndTheCancelIsNotLost) {
  // The delay of 3000500 us lands the answer 0.5 ms after the 3 s time-out. The count of 1 limits
  // the delay to this single request.
  Start();
  camera_model.AddRequestFault(
      {.request = UVC_GET_CUR, .handshake = Handshake::Ack, .delay_us = 3000500, .count = 1});
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  std::atomic<bool> hooked{false};
  NTSTATUS status = STATUS_PENDING;
  // The request runs on its own kernel thread so the main thread can bound its wait and bail out
  // if the request hangs.
  std::thread caller = harness::nt::StartKernelThread([&] {
    std::thread::id self = std::this_thread::get_id();
    // The hook reacts only on the caller's thread and only once, through the exchange, so no other
    // wait is slowed.
    harness::nt::SetTimeoutHook([&, self] {
      if (std::this_thread::get_id() != self || hooked.exchange(true)) return;
      // Sleep past the answer: the bus completes the request before this thread goes on.
      LARGE_INTEGER pause;
      // A negative value is a relative time in 100 ns units, so this is 1 ms. That is longer than
      // the 0.5 ms gap before the answer.
      pause.QuadPart = -10000;
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
    });
    UCHAR buffer[2] = {0xAB, 0xAB};
    status = camera->UvcControlRequest(UVC_GET_CUR, 0x0200, 0x0200, buffer, 2, TRUE);
    KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
  });
  LARGE_INTEGER limit;
  // -600000000 x 100 ns is a relative wait of 60 s.
  limit.QuadPart = -600000000;  // 60 s of virtual time: far past any answer
  if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
    ADD_FAILURE() << "the request never returned";
    std::fflush(nullptr);
    // The stuck thread cannot be joined, so the process exits directly after flushing output.
    std::_Exit(1);  // the caller is stuck in an untimed wait: nothing can be torn down
  }
  caller.join();
  harness::nt::SetTimeoutHook(nullptr);
  EXPECT_TRUE(hooked.load());
  // The late answer does not turn the result into success, and no URB stays pending at the bus.
  EXPECT_EQ(status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(machine->Bus().PendingUrbs(device.pdo), 0u);
}

TEST_F(UsbTransport, AFailingBusStatusNeverBecomesSuccess) {
  Start();
  // The IRP fails but the URB status claims success: the failure stands.
  machine->Bus().FailNthUrb(1, USBD_STATUS_SUCCESS, STATUS_UNSUCCESSFUL);
  UCHAR value = 0;
  EXPECT_EQ(camera->ControlTransfer(URB_FUNCTION_CLASS_INTERFACE, TRUE, UVC_GET_CUR, 0x0200, 0x0200, &value, 1),
            STATUS_UNSUCCESSFUL);
}

// Interface 3 has no record, so it gives STATUS_UNSUCCESSFUL. A null output pointer gives
// STATUS_INSUFFICIENT_RESOURCES. A pipe index interface 1 does not have (1, and 5 for the abort)
// gives STATUS_INVALID_PARAMETER. SelectAlternateSetting takes the setting first and then the
// interface.
TEST_F(UsbTransport, PipeInformationAndPipeRequestsNeedARecordAndAPipe) {
  Start();
  USBD_PIPE_INFORMATION pipe;
  EXPECT_EQ(camera->GetPipeInformation(3, 0, &pipe), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(camera->GetPipeInformation(1, 0, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(camera->GetPipeInformation(1, 1, &pipe), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(camera->AbortPipe(3, 0, TRUE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(camera->AbortPipe(1, 5, TRUE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(camera->SelectAlternateSetting(1, 3), STATUS_UNSUCCESSFUL);
}

// The last alternate setting of interface 1 is selected twice, once per value of m_bLargeTransfer.
// The flag only changes the pipe's MaximumTransferSize: 0x12000 when set, 24552 when clear.
TEST_F(UsbTransport, AlternateSettingsCarryTheirPipes) {
  Start();
  LONG settings = camera->CountAlternateSettings(1);
  ASSERT_GT(settings, 1);
  for (ULONG large : {0u, 1u}) {
    camera->m_bLargeTransfer = static_cast<BYTE>(large);
    ASSERT_EQ(camera->SelectAlternateSetting(static_cast<UCHAR>(settings - 1), 1), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION pipe;
    ASSERT_EQ(camera->GetPipeInformation(1, 0, &pipe), STATUS_SUCCESS);
    EXPECT_NE(pipe.PipeHandle, nullptr);
    EXPECT_EQ(pipe.PipeType, UsbdPipeTypeIsochronous);
    EXPECT_GT(pipe.MaximumPacketSize, 0);
    EXPECT_EQ(pipe.MaximumTransferSize, large ? 0x12000u : 24552u);
    EXPECT_EQ(camera->m_pInterfaceInfo[1]->AlternateSetting, settings - 1);
  }
  // Setting 0 carries no pipes, so the record's pipe count drops to zero.
  ASSERT_EQ(camera->SelectAlternateSetting(0, 1), STATUS_SUCCESS);
  EXPECT_EQ(camera->m_pInterfaceInfo[1]->NumberOfPipes, 0u);
  // A stalled select-interface URB makes the selection fail with STATUS_UNSUCCESSFUL.
  machine->Bus().FailNthUrb(1, USBD_STATUS_STALL_PID);
  EXPECT_EQ(camera->SelectAlternateSetting(1, 1), STATUS_UNSUCCESSFUL);
}

// An abort (third argument TRUE) on interface 2 signals m_SecondStreamEvent whether it succeeds,
// the bus stalls it, or its URB cannot be allocated. A reset (FALSE) leaves the event clear.
TEST_F(UsbTransport, AbortingTheSecondStreamWakesItsReaderEvenWhenTheAbortFails) {
  Start();
  ASSERT_GE(camera->CountAlternateSettings(2), 2) << "the built-in camera has a transport-stream interface";
  // Setting 1 of interface 2 is selected so the interface has a pipe 0 to abort.
  ASSERT_EQ(camera->SelectAlternateSetting(1, 2), STATUS_SUCCESS);
  enum class Failure { None, Bus, NoUrb };
  for (Failure fail : {Failure::None, Failure::Bus, Failure::NoUrb}) {
    SCOPED_TRACE(static_cast<int>(fail));
    KeClearEvent(&camera->m_SecondStreamEvent);
    if (fail == Failure::Bus) machine->Bus().FailNthUrb(1, USBD_STATUS_STALL_PID);
    if (fail == Failure::NoUrb) {
      // Only allocations tagged LUMACAP_TAG_USB fail, so the abort's URB cannot be allocated while
      // other pools still work.
      harness::nt::FailAllocationsWhere([](POOL_TYPE, ULONG tag, size_t) { return tag == LUMACAP_TAG_USB; });
    }
    NTSTATUS status = camera->AbortPipe(2, 0, TRUE);
    // The pool faults are cleared right after the call so later cases and the teardown can
    // allocate.
    harness::nt::ClearPoolFaults();
    EXPECT_EQ(NT_SUCCESS(status), fail == Failure::None);
    if (fail == Failure::NoUrb) {
      EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    }
    EXPECT_EQ(KeReadStateEvent(&camera->m_SecondStreamEvent), 1);
  }
  // A reset does not wake it.
  KeClearEvent(&camera->m_SecondStreamEvent);
  EXPECT_EQ(camera->AbortPipe(2, 0, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&camera->m_SecondStreamEvent), 0);
}

struct IsoCompletion {
  KEVENT done;
  NTSTATUS status;
};

// Records the IRP's final status and wakes the waiter. Returning STATUS_MORE_PROCESSING_REQUIRED
// stops the I/O manager's completion, so the test keeps the IRP and frees it itself.
NTSTATUS IsoComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* completion = static_cast<IsoCompletion*>(context);
  completion->status = irp->IoStatus.Status;
  KeSetEvent(&completion->done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(UsbTransport, IsochronousUrbsCoverTwentyFourPacketsOfThePipesSize) {
  Start();
  // Isochronous URBs are held at the bus, so the IRP stays pending while the URB the driver built
  // is inspected.
  machine->Bus().HoldUrbsWhere(
      [](const harness::usb::UrbInfo& info) { return info.function == URB_FUNCTION_ISOCH_TRANSFER; });
  USBD_PIPE_INFORMATION pipe = {};
  pipe.MaximumPacketSize = 3072;
  // The handle is never dereferenced: the URB is held and then cancelled.
  pipe.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x1234);
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(camera->m_pLowerDeviceObject->StackSize + 1), FALSE);
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, ISO_URB_SIZE, 'tseT'));
  std::vector<uint8_t> buffer(24 * 3072);
  IsoCompletion completion;
  KeInitializeEvent(&completion.done, NotificationEvent, FALSE);
  ASSERT_EQ(camera->SubmitIsoTransfer(irp, urb, &pipe, TRUE, buffer.data(), nullptr, 24 * 3072, IsoComplete, &completion),
            STATUS_SUCCESS);
  const struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
  EXPECT_EQ(iso.Hdr.Length, 440);
  EXPECT_EQ(iso.Hdr.Function, URB_FUNCTION_ISOCH_TRANSFER);
  EXPECT_EQ(iso.TransferFlags, 7u);
  // The buffer length is 24 packets x 3072 = 73728.
  EXPECT_EQ(iso.TransferBufferLength, 73728u);
  EXPECT_EQ(iso.NumberOfPackets, 24u);
  for (ULONG i = 0; i < 24; ++i) {
    // Packets sit back to back: packet 2, for example, starts at 2 x 3072 = 6144.
    EXPECT_EQ(iso.IsoPacket[i].Offset, i * 3072);
    EXPECT_EQ(iso.IsoPacket[i].Length, 3072u);
  }
  // Cancelling releases the held URB and runs IsoComplete with STATUS_CANCELLED. The IRP and URB
  // are freed only after that wait.
  IoCancelIrp(irp);
  KeWaitForSingleObject(&completion.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(completion.status, STATUS_CANCELLED);
  IoFreeIrp(irp);
  ExFreePool(urb);
}

TEST_F(UsbTransport, IsochronousSubmissionChecksItsArguments) {
  Start();
  USBD_PIPE_INFORMATION pipe = {};
  pipe.MaximumPacketSize = 1024;
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(camera->m_pLowerDeviceObject->StackSize + 1), FALSE);
  std::vector<uint8_t> urb(ISO_URB_SIZE), buffer(24 * 1024);
  const ULONG size = static_cast<ULONG>(buffer.size());
  int context = 0;
  PURB u = reinterpret_cast<PURB>(urb.data());
  // Each null argument (IRP, URB, pipe, buffer, completion routine, context) is refused with
  // STATUS_INVALID_PARAMETER.
  EXPECT_EQ(camera->SubmitIsoTransfer(nullptr, u, &pipe, TRUE, buffer.data(), nullptr, size, IsoComplete, &context),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(camera->SubmitIsoTransfer(irp, nullptr, &pipe, TRUE, buffer.data(), nullptr, size, IsoComplete, &context),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(camera->SubmitIsoTransfer(irp, u, nullptr, TRUE, buffer.data(), nullptr, size, IsoComplete, &context),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(camera->SubmitIsoTransfer(irp, u, &pipe, TRUE, nullptr, nullptr, size, IsoComplete, &context),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(camera->SubmitIsoTransfer(irp, u, &pipe, TRUE, buffer.data(), nullptr, size, nullptr, &context),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(camera->SubmitIsoTransfer(irp, u, &pipe, TRUE, buffer.data(), nullptr, size, IsoComplete, nullptr),
            STATUS_INVALID_PARAMETER);
  // The packets must fit the buffer, and a packet can be at most 3 x 1024 bytes.
  struct Case {
    USHORT packet;
    ULONG buffer;
  };
  // The cases are a buffer one byte short of 24 packets of 1024, a zero packet size, 3073 (one
  // byte over 3 x 1024), and 8188. Each is refused.
  for (const Case& c : {Case{1024, 24 * 1024 - 1}, Case{0, 24 * 1024}, Case{3073, 24 * 1024}, Case{8188, 24 * 1024}}) {
    SCOPED_TRACE(c.packet);
    pipe.MaximumPacketSize = c.packet;
    EXPECT_EQ(camera->SubmitIsoTransfer(irp, u, &pipe, TRUE, buffer.data(), nullptr, c.buffer, IsoComplete, &context),
              STATUS_INVALID_PARAMETER);
  }
  // The URB buffer is still all zeros, so none of the refused calls wrote into it.
  EXPECT_TRUE(std::all_of(urb.begin(), urb.end(), [](uint8_t b) { return b == 0; }));  // nothing went down
  IoFreeIrp(irp);
}

// An idle request is refused when the device is not in D0 or one is already outstanding. The
// logged state (3) is the value of PowerDeviceD2.
TEST_F(UsbTransport, AnIdleRequestNeedsTheDeviceInD0AndNoneOutstanding) {
  Start();
  PDEVICE_EXTENSION pDevExt = DevExt(device);
  pDevExt->DevicePowerState = PowerDeviceD2;
  harness::nt::ClearDebugLines();
  EXPECT_EQ(camera->SubmitIdleRequest(), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(harness::nt::HasDebugLine("Invalid device power state (3)"));
  EXPECT_EQ(camera->m_pIdleIrp, nullptr);
  EXPECT_EQ(pDevExt->DevicePowerState, PowerDeviceD2);

  pDevExt->DevicePowerState = PowerDeviceD0;
  // This keeps the callback from suspending the device.
  pDevExt->m_bIdleAllowed = FALSE;  // keeps the callback from suspending the device
  ASSERT_EQ(camera->SubmitIdleRequest(), STATUS_SUCCESS);
  // While an idle request is pending, DevicePowerState reads 0. The callback test below treats 0
  // as the idle-pending state.
  EXPECT_EQ(pDevExt->DevicePowerState, 0);
  EXPECT_EQ(camera->SubmitIdleRequest(), STATUS_UNSUCCESSFUL);  // one at a time
  EXPECT_EQ(camera->CancelIdleRequest(), STATUS_SUCCESS);
  EXPECT_EQ(camera->m_pIdleIrp, nullptr);
  // After the cancel, m_IdleTicks reads 1.
  EXPECT_EQ(camera->m_IdleTicks, 1u);
  EXPECT_FALSE(machine->Bus().IdleRequestPending(device.pdo));
  EXPECT_EQ(camera->CancelIdleRequest(), STATUS_SUCCESS);  // nothing pending: nothing to wait for
}

// IdleCallback is called directly under four setups. Only a started device with idle allowed and a
// power state of 0 is suspended, ending in D3 under legacy WDM and D2 otherwise. Every other case
// leaves the state as set.
TEST_F(UsbTransport, TheIdleCallbackSuspendsOnlyAStartedIdleDevice) {
  Start();
  PDEVICE_EXTENSION pDevExt = DevExt(device);
  struct Case {
    const char* what;
    UCHAR started, allowed;
    LONG power;
    bool suspends;
  };
  for (const Case& c : {Case{"not started", 0, 1, 0, false}, Case{"idle not allowed", 1, 0, 0, false},
                        Case{"not pending", 1, 1, PowerDeviceD0, false}, Case{"idle", 1, 1, 0, true}}) {
    SCOPED_TRACE(c.what);
    pDevExt->m_bStartDone = c.started;
    pDevExt->m_bIdleAllowed = c.allowed;
    pDevExt->DevicePowerState = c.power;
    CUsbDevice::IdleCallback(camera);
    EXPECT_EQ(machine->Bus().Suspended(device.pdo), c.suspends);
    EXPECT_EQ(pDevExt->DevicePowerState, c.suspends ? (IsLegacyWdm() ? PowerDeviceD3 : PowerDeviceD2) : c.power);
  }
  // The last case suspends the device, so it is brought back to D0 before the teardown.
  ASSERT_EQ(machine->SetPower(device, PowerDeviceD0), STATUS_SUCCESS);
}

}  // namespace
