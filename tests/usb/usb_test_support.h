// Shared by the bus tests: a bus with a scripted camera-like device, and URB senders that
// wait with kernel waits so the virtual clock can move.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include <usbdlib.h>

#include "nt_harness.h"
#include "scripted_device.h"
#include "usb_bus.h"

namespace usbtest {

using harness::usb::Bus;
using harness::usb::ConfigurationBuilder;
using harness::usb::ScriptedDevice;

constexpr uint8_t kStatusEndpoint = 0x83;
constexpr uint8_t kVideoEndpoint = 0x81;

// Interface 0: video control with an interrupt endpoint. Interface 1: alt 0 without
// endpoints, alt 1 with an isochronous endpoint of `packet` (wMaxPacketSize encoding).
inline std::vector<uint8_t> CameraConfiguration(uint16_t packet = 0x1400, uint8_t interval = 1) {
  // Endpoint attributes 0x03 and 0x05 make the status endpoint interrupt and the video endpoint
  // isochronous; only alternate 1 of interface 1 has a streaming endpoint.
  return ConfigurationBuilder()
      .Interface(0, 0, 0x0E, 0x01)
      .Endpoint(kStatusEndpoint, 0x03, 16, 6)
      .Interface(1, 0, 0x0E, 0x02)
      .Interface(1, 1, 0x0E, 0x02)
      .Endpoint(kVideoEndpoint, 0x05, packet, interval)
      .Bytes();
}

inline std::unique_ptr<ScriptedDevice> MakeCamera(usbsim::Speed speed = usbsim::Speed::High, uint16_t packet = 0x1400) {
  // Each call builds a new device, so tests never share device state.
  return std::make_unique<ScriptedDevice>(harness::usb::DeviceDescriptor(0x1234, 0x5678), CameraConfiguration(packet), speed);
}

// A URB in its own 8-byte aligned block.
template <size_t N = 512>
struct UrbBlock {
  // Zero-initialised, so fields a builder leaves unset read as zero.
  alignas(8) std::array<uint8_t, N> bytes{};
  PURB urb() { return reinterpret_cast<PURB>(bytes.data()); }
};

// Sends an IRP_MJ_INTERNAL_DEVICE_CONTROL request and waits for it.
inline NTSTATUS SendIoctl(PDEVICE_OBJECT pdo, ULONG code, PVOID argument) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // Built as an internal device control request (the TRUE argument), which signals `done` and
  // fills `iosb` when it completes.
  PIRP irp = IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
  NTSTATUS status = IoCallDriver(pdo, irp);
  // These senders expect every request to pend; the result is then read from iosb after the wait.
  EXPECT_EQ(status, STATUS_PENDING);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return iosb.Status;
}

inline NTSTATUS SendUrb(PDEVICE_OBJECT pdo, PURB urb) { return SendIoctl(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, urb); }

// An IRP the test owns, sent with a completion routine: for requests that stay pending.
struct AsyncIrp {
  PIRP irp = nullptr;
  KEVENT done;
  KIRQL completion_irql = 0;
  PKTHREAD completion_thread = nullptr;
  AsyncIrp(PDEVICE_OBJECT pdo) {
    // Allocated with the PDO's stack size; Send fills the next stack location before each call.
    irp = IoAllocateIrp(pdo->StackSize, FALSE);
    KeInitializeEvent(&done, NotificationEvent, FALSE);
  }
  ~AsyncIrp() { IoFreeIrp(irp); }
  // Records the IRQL and the thread the routine ran on, so tests can check where completion
  // happened, then signals done.
  static NTSTATUS Completion(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* self = static_cast<AsyncIrp*>(context);
    self->completion_irql = KeGetCurrentIrql();
    self->completion_thread = KeGetCurrentThread();
    KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
    // Keeps the IRP for the test: Status() reads it after completion and the destructor frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  NTSTATUS Send(PDEVICE_OBJECT pdo, ULONG code, PVOID argument) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    // URB submissions pass the URB in Argument1; other codes get the argument as Type3InputBuffer.
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
      next->Parameters.Others.Argument1 = argument;
    } else {
      next->Parameters.DeviceIoControl.Type3InputBuffer = argument;
    }
    IoSetCompletionRoutine(irp, Completion, this, TRUE, TRUE, TRUE);
    return IoCallDriver(pdo, irp);
  }
  // Waits up to `timeout` of bus time (100 ns units); true when it completed.
  bool Wait(int64_t timeout = 30000000) {
    LARGE_INTEGER t;
    // A negative value means a relative wait, 3 s by default.
    t.QuadPart = -timeout;
    return KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &t) == STATUS_WAIT_0;
  }
  NTSTATUS Status() const { return irp->IoStatus.Status; }
};

inline void BuildClassRequest(PURB urb, USHORT function, bool in, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                              ULONG length) {
  // Zeroed first, so nothing from earlier use of the block carries into the new request.
  std::memset(urb, 0, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
  UsbBuildVendorRequest(urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        in ? USBD_TRANSFER_DIRECTION_IN : 0, 0, request, value, index, buffer, nullptr, length, nullptr);
}

// Selects the configuration the device describes (every interface at alternate setting 0).
struct Configured {
  USBD_CONFIGURATION_HANDLE handle = nullptr;
  std::vector<uint8_t> descriptor;
  std::vector<std::vector<uint8_t>> interfaces;  // the returned interface records
};

inline Configured SelectConfiguration(PDEVICE_OBJECT pdo) {
  Configured result;
  UrbBlock<> get;
  // Room for up to 512 bytes; it is trimmed below to the length the device returned.
  result.descriptor.resize(512);
  UsbBuildGetDescriptorRequest(get.urb(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                               0, 0, result.descriptor.data(), nullptr, 512, nullptr);
  EXPECT_EQ(SendUrb(pdo, get.urb()), STATUS_SUCCESS);
  result.descriptor.resize(get.urb()->UrbControlDescriptorRequest.TransferBufferLength);
  auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(result.descriptor.data());
  // One extra value-initialised entry ends the list for USBD_CreateConfigurationRequestEx.
  std::vector<USBD_INTERFACE_LIST_ENTRY> list(config->bNumInterfaces + 1);
  for (LONG i = 0; i < config->bNumInterfaces; ++i) {
    // Alternate setting 0 of each interface, with any class, subclass and protocol.
    list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, i, 0, -1, -1, -1);
  }
  // The URB is taken from pool, and each list entry's Interface is set to a record inside that
  // URB.
  PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
  EXPECT_EQ(SendUrb(pdo, urb), STATUS_SUCCESS);
  result.handle = urb->UrbSelectConfiguration.ConfigurationHandle;
  // The records point into the URB, so each is copied (Length bytes, pipes included) before the
  // URB is freed.
  for (LONG i = 0; i < config->bNumInterfaces; ++i) {
    auto* info = reinterpret_cast<uint8_t*>(list[i].Interface);
    result.interfaces.emplace_back(info, info + list[i].Interface->Length);
  }
  // Freed here, so the leak check in TearDown finds nothing left.
  ExFreePool(urb);
  return result;
}

// Selects an alternate setting of an interface with one pipe; returns that pipe.
inline USBD_PIPE_INFORMATION SelectAlternate(PDEVICE_OBJECT pdo, USBD_CONFIGURATION_HANDLE handle, UCHAR interface,
                                             UCHAR alternate, NTSTATUS* status = nullptr) {
  UrbBlock<> block;
  PURB urb = block.urb();
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
  urb->UrbHeader.Length = static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
  urb->UrbSelectInterface.ConfigurationHandle = handle;
  urb->UrbSelectInterface.Interface.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(1));
  urb->UrbSelectInterface.Interface.InterfaceNumber = interface;
  urb->UrbSelectInterface.Interface.AlternateSetting = alternate;
  urb->UrbSelectInterface.Interface.NumberOfPipes = 1;
  // The maximum transfer size asked for the one pipe.
  urb->UrbSelectInterface.Interface.Pipes[0].MaximumTransferSize = 0x12000;
  NTSTATUS s = SendUrb(pdo, urb);
  if (status) *status = s;
  // Returns the pipe record even when the request failed; callers who care pass `status`.
  return urb->UrbSelectInterface.Interface.Pipes[0];
}

// Sends a PnP request to the PDO and returns its status.
inline NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES caps = nullptr) {
  PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // PnP IRPs start at STATUS_NOT_SUPPORTED, so a minor code no one handles reports that status.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minor;
  next->Parameters.DeviceCapabilities.Capabilities = caps;
  IoSetCompletionRoutine(
      irp, [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
        KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
        // Keeps the IRP, so its status can be read and the IRP freed below.
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      &done, TRUE, TRUE, TRUE);
  IoCallDriver(pdo, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets the NT harness, so each test starts with no leftover objects or allocations.
    harness::nt::Reset();
    bus = std::make_unique<Bus>();
    camera = MakeCamera();
  }
  void TearDown() override {
    // The bus is destroyed first and releases what it holds, so CheckClean sees only what the test
    // itself leaked; an empty report means nothing was found.
    bus.reset();
    EXPECT_EQ(harness::nt::CheckClean(), "");
  }
  PDEVICE_OBJECT Plug() {
    // Plugs the camera and keeps its PDO for later calls; null means plugging failed.
    pdo = bus->Plug(*camera);
    return pdo;
  }

  std::unique_ptr<Bus> bus;
  std::unique_ptr<ScriptedDevice> camera;
  PDEVICE_OBJECT pdo = nullptr;
};

}  // namespace usbtest
