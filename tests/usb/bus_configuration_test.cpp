// Plugging a device: enumeration, the composite split, configuration and interface
// selection with their pipe records, PnP and device power.
#include "usb_test_support.h"

namespace usbtest {
namespace {

using harness::usb::TransferType;

TEST_F(BusTest, PlugEnumeratesAsAHubDoes) {
  ASSERT_NE(Plug(), nullptr);
  EXPECT_EQ(bus->Address(pdo), 1);
  EXPECT_EQ(camera->Address(), 1);
  auto transfers = bus->GetJournal().Transfers();
  struct Expected {
    uint8_t address, bmRequestType, bRequest;
    uint16_t wValue, wLength;
  };
  // Enumeration as a hub runs it: the 64-byte device-descriptor read at address 0, SET_ADDRESS
  // (0x05) to 1, then at address 1 the full 18-byte device descriptor, the 9-byte configuration
  // header, and the whole configuration at its wTotalLength.
  const uint16_t total = static_cast<uint16_t>(CameraConfiguration().size());
  const Expected expected[] = {
      {0, 0x80, 0x06, 0x0100, 64}, {0, 0x00, 0x05, 1, 0}, {1, 0x80, 0x06, 0x0100, 18},
      {1, 0x80, 0x06, 0x0200, 9},  {1, 0x80, 0x06, 0x0200, total},
  };
  ASSERT_EQ(transfers.size(), std::size(expected));
  for (size_t i = 0; i < transfers.size(); ++i) {
    EXPECT_EQ(transfers[i].function, harness::usb::kBusRequest);
    EXPECT_EQ(transfers[i].pdo, pdo);
    EXPECT_EQ(transfers[i].address, expected[i].address) << i;
    EXPECT_EQ(transfers[i].setup.bmRequestType, expected[i].bmRequestType) << i;
    EXPECT_EQ(transfers[i].setup.bRequest, expected[i].bRequest) << i;
    EXPECT_EQ(transfers[i].setup.wValue, expected[i].wValue) << i;
    EXPECT_EQ(transfers[i].setup.wLength, expected[i].wLength) << i;
    EXPECT_EQ(transfers[i].status, USBD_STATUS_SUCCESS) << i;
  }
  EXPECT_EQ(transfers.back().data, CameraConfiguration());

  // A second device plugged while the first is still there gets the next address, 2.
  auto second = MakeCamera();
  PDEVICE_OBJECT other = bus->Plug(*second);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(bus->Address(other), 2);
}

// A device unplugged and idle can be dropped with its PDO (a host plugging device after device
// keeps the list short); a plugged one, or one already dropped, cannot.
TEST_F(BusTest, ForgetDropsOnlyAnUnpluggedDeviceWithItsPdo) {
  ASSERT_NE(Plug(), nullptr);
  EXPECT_FALSE(bus->Forget(pdo));
  // The pool size is taken before the unplug, so the later check shows that Forget itself freed
  // blocks.
  const size_t blocks = harness::nt::LivePool().size();
  bus->Unplug(pdo);
  EXPECT_TRUE(bus->Forget(pdo));
  EXPECT_LT(harness::nt::LivePool().size(), blocks);
  EXPECT_FALSE(bus->Forget(pdo));
  auto second = MakeCamera();
  PDEVICE_OBJECT again = bus->Plug(*second);
  ASSERT_NE(again, nullptr);
  // Once the first device is forgotten, its address 1 is handed out again.
  EXPECT_EQ(bus->Address(again), 1);
  bus->Unplug(again);
}

TEST_F(BusTest, PlugFailsForADeviceThatCannotBeEnumerated) {
  struct Case {
    const char* what;
    std::vector<uint8_t> device;
    std::vector<uint8_t> configuration;
  };
  auto config = CameraConfiguration();
  auto cut = config;
  // Byte 2 is the low byte of wTotalLength, so the header now claims 10 bytes more than the device
  // will send.
  cut[2] = static_cast<uint8_t>(cut.size() + 10);  // wTotalLength past what the device sends
  const Case cases[] = {
      {"short device descriptor", {18, 1, 0, 2}, config},
      {"wrong descriptor type", {18, 2, 0, 2, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, config},
      {"configuration shorter than wTotalLength", harness::usb::DeviceDescriptor(1, 2), cut},
      {"no configuration", harness::usb::DeviceDescriptor(1, 2), {}},
  };
  for (const Case& c : cases) {
    ScriptedDevice device(c.device, c.configuration);
    EXPECT_EQ(bus->Plug(device), nullptr) << c.what;
  }
  // A refused plug must leave no pool block behind.
  EXPECT_TRUE(harness::nt::LivePool().empty());
}

TEST_F(BusTest, CompositeDeviceShowsOnlyItsVideoFunction) {
  // Two functions are described: video (class 0x0E) on interfaces 0 and 1, with the isochronous
  // endpoint on interface 1's alternate 1, and audio (class 0x01) on interfaces 2 and 3.
  auto config = ConfigurationBuilder()
                    .Association(0, 2, 0x0E)
                    .Interface(0, 0, 0x0E, 0x01)
                    .Interface(1, 0, 0x0E, 0x02)
                    .Interface(1, 1, 0x0E, 0x02)
                    .Endpoint(kVideoEndpoint, 0x05, 0x0400)
                    .Association(2, 2, 0x01)
                    .Interface(2, 0, 0x01, 0x01)
                    .Interface(3, 0, 0x01, 0x02)
                    .Interface(3, 1, 0x01, 0x02)
                    .Endpoint(0x84, 0x05, 0x00C0)
                    .Bytes();
  ScriptedDevice device(harness::usb::DeviceDescriptor(1, 2), config);
  pdo = bus->Plug(device);
  ASSERT_NE(pdo, nullptr);
  Configured configured = SelectConfiguration(pdo);
  const std::vector<uint8_t>& seen = configured.descriptor;
  // The client sees only the video function's 9+8+9+9+9+7 = 51 bytes: header, association, three
  // interface descriptors and one endpoint. The header is patched to wTotalLength 51 and
  // bNumInterfaces 2, while the device itself is still set to configuration 1.
  std::vector<uint8_t> expected(config.begin(), config.begin() + 9 + 8 + 9 + 9 + 9 + 7);
  expected[2] = static_cast<uint8_t>(expected.size());
  expected[4] = 2;
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(configured.interfaces.size(), 2u);
  EXPECT_EQ(device.Configuration(), 1);
}

TEST_F(BusTest, SelectConfigurationOpensTheFirstSettingsPipes) {
  Plug();
  Configured configured = SelectConfiguration(pdo);
  EXPECT_NE(configured.handle, nullptr);
  EXPECT_EQ(camera->Configuration(), 1);
  ASSERT_EQ(configured.interfaces.size(), 2u);
  // A record Length of 48 holds one pipe entry. The streaming interface's alternate 0 has no
  // endpoint, so its record is 24 bytes with no pipes.
  auto* control = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(configured.interfaces[0].data());
  EXPECT_EQ(control->Length, 48);
  EXPECT_EQ(control->Class, 0x0E);
  EXPECT_EQ(control->SubClass, 0x01);
  EXPECT_NE(control->InterfaceHandle, nullptr);
  ASSERT_EQ(control->NumberOfPipes, 1u);
  EXPECT_EQ(control->Pipes[0].EndpointAddress, kStatusEndpoint);
  EXPECT_EQ(control->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
  EXPECT_EQ(control->Pipes[0].MaximumPacketSize, 16);
  EXPECT_EQ(control->Pipes[0].Interval, 6);
  EXPECT_EQ(control->Pipes[0].MaximumTransferSize, ULONG{USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE});
  EXPECT_NE(control->Pipes[0].PipeHandle, nullptr);
  auto* streaming = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(configured.interfaces[1].data());
  EXPECT_EQ(streaming->Length, 24);
  EXPECT_EQ(streaming->NumberOfPipes, 0u);
}

TEST_F(BusTest, SelectInterfaceReportsTheSettingsPacketSize) {
  struct Case {
    usbsim::Speed speed;
    uint16_t wMaxPacketSize;
    USHORT expected;
  };
  // In wMaxPacketSize, bits 0-10 give the size and, at high speed, bits 11-12 give extra
  // transactions per microframe. So 0x1400 is 1024 × 3 = 3072, 0x0C00 is 1024 × 2 = 2048, and
  // 0x0B20 is 800 × 2 = 1600. At full speed the extra bits are ignored, so 0x1400 gives 1024.
  const Case cases[] = {
      {usbsim::Speed::High, 0x1400, 3072}, {usbsim::Speed::High, 0x0C00, 2048}, {usbsim::Speed::High, 0x0B20, 1600},
      {usbsim::Speed::High, 0x0200, 512},  {usbsim::Speed::Full, 0x03FF, 1023}, {usbsim::Speed::Full, 0x1400, 1024},
  };
  for (const Case& c : cases) {
    auto device = MakeCamera(c.speed, c.wMaxPacketSize);
    PDEVICE_OBJECT p = bus->Plug(*device);
    ASSERT_NE(p, nullptr);
    Configured configured = SelectConfiguration(p);
    NTSTATUS status;
    USBD_PIPE_INFORMATION pipe = SelectAlternate(p, configured.handle, 1, 1, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(pipe.MaximumPacketSize, c.expected) << std::hex << c.wMaxPacketSize;
    EXPECT_EQ(pipe.EndpointAddress, kVideoEndpoint);
    EXPECT_EQ(pipe.PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(pipe.MaximumTransferSize, 0x12000u);
    EXPECT_EQ(device->AlternateSetting(1), 1);
    bus->Unplug(p);
  }
}

TEST_F(BusTest, SelectInterfaceRefusesWhatDoesNotFit) {
  Plug();
  Configured configured = SelectConfiguration(pdo);
  struct Case {
    const char* what;
    USBD_CONFIGURATION_HANDLE handle;
    UCHAR interface, alternate;
    USHORT length;
    USBD_STATUS status;
  };
  // Alternate 1 has one pipe, so a 24-byte record cannot hold it. A 72-byte record is longer than
  // a one-interface select URB.
  const Case cases[] = {
      {"unknown configuration handle", reinterpret_cast<PVOID>(0x10), 1, 1, 48, USBD_STATUS_INVALID_PARAMETER},
      {"no such alternate setting", configured.handle, 1, 5, 48, USBD_STATUS_INTERFACE_NOT_FOUND},
      {"no such interface", configured.handle, 7, 0, 48, USBD_STATUS_INTERFACE_NOT_FOUND},
      {"record too small for the pipe", configured.handle, 1, 1, 24, USBD_STATUS_BUFFER_TOO_SMALL},
      {"record longer than the URB", configured.handle, 1, 1, 72, USBD_STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    UrbBlock<> block;
    PURB urb = block.urb();
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbHeader.Length = static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
    urb->UrbSelectInterface.ConfigurationHandle = c.handle;
    urb->UrbSelectInterface.Interface.Length = c.length;
    urb->UrbSelectInterface.Interface.InterfaceNumber = c.interface;
    urb->UrbSelectInterface.Interface.AlternateSetting = c.alternate;
    NTSTATUS status = SendUrb(pdo, urb);
    EXPECT_EQ(urb->UrbHeader.Status, c.status) << c.what;
    EXPECT_FALSE(NT_SUCCESS(status)) << c.what;
  }
  // No refused select may change interface 1 from alternate setting 0.
  EXPECT_EQ(camera->AlternateSetting(1), 0);
}

TEST_F(BusTest, UnconfigureClosesThePipes) {
  Plug();
  Configured configured = SelectConfiguration(pdo);
  USBD_PIPE_INFORMATION pipe = SelectAlternate(pdo, configured.handle, 1, 1);
  UrbBlock<> block;
  // This select-configuration request names no configuration of its own. It puts the camera in
  // configuration 0 and returns a null handle, after which the old pipe handle no longer resolves.
  block.urb()->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  block.urb()->UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
  ASSERT_EQ(SendUrb(pdo, block.urb()), STATUS_SUCCESS);
  EXPECT_EQ(camera->Configuration(), 0);
  EXPECT_EQ(block.urb()->UrbSelectConfiguration.ConfigurationHandle, nullptr);
  UrbBlock<> reset;
  reset.urb()->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  reset.urb()->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  reset.urb()->UrbPipeRequest.PipeHandle = pipe.PipeHandle;
  EXPECT_EQ(SendUrb(pdo, reset.urb()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(reset.urb()->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(BusTest, ResetPipeClearsTheEndpointHalt) {
  Plug();
  Configured configured = SelectConfiguration(pdo);
  USBD_PIPE_INFORMATION pipe = SelectAlternate(pdo, configured.handle, 1, 1);
  UrbBlock<> reset;
  reset.urb()->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  reset.urb()->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  reset.urb()->UrbPipeRequest.PipeHandle = pipe.PipeHandle;
  EXPECT_EQ(SendUrb(pdo, reset.urb()), STATUS_SUCCESS);
  EXPECT_EQ(camera->ClearedHalts(), std::vector<uint8_t>{kVideoEndpoint});
  auto last = bus->GetJournal().Transfers().back();
  EXPECT_EQ(last.function, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
  // 0x02 is a host-to-device standard request to an endpoint, and CLEAR_FEATURE with wIndex set to
  // the endpoint clears that endpoint's halt.
  EXPECT_EQ(last.setup.bmRequestType, 0x02);
  EXPECT_EQ(last.setup.bRequest, USB_REQUEST_CLEAR_FEATURE);
  EXPECT_EQ(last.setup.wIndex, kVideoEndpoint);
}

// --- PnP and power ------------------------------------------------------------------------------

TEST_F(BusTest, PnpRequestsSucceedAndCapabilitiesArePlausible) {
  Plug();
  for (UCHAR minor : {IRP_MN_START_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}) {
    EXPECT_EQ(SendPnp(pdo, minor), STATUS_SUCCESS) << int(minor);
  }
  EXPECT_EQ(SendPnp(pdo, 0x13 /* a query the bus does not answer */), STATUS_NOT_SUPPORTED);
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof(caps);
  caps.Version = 1;
  ASSERT_EQ(SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES, &caps), STATUS_SUCCESS);
  EXPECT_TRUE(caps.Removable);
  EXPECT_TRUE(caps.SurpriseRemovalOK);
  EXPECT_TRUE(caps.DeviceD2);
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  EXPECT_EQ(caps.DeviceState[PowerSystemHibernate], PowerDeviceD3);
  // The capabilities' Address is the bus address given at enumeration.
  EXPECT_EQ(caps.Address, 1u);
}

struct PowerWait {
  KEVENT done;
  IO_STATUS_BLOCK status;
  // The completion copies the final status block and signals the event that RequestPower waits on.
  static void Complete(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io) {
    auto* self = static_cast<PowerWait*>(context);
    self->status = *io;
    KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
  }
};

NTSTATUS RequestPower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
  PowerWait wait{};
  KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
  POWER_STATE power;
  power.DeviceState = state;
  NTSTATUS status = PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, power, PowerWait::Complete, &wait, nullptr);
  // Only a pending request takes its result from the completion callback; any other return is the
  // result as it stands.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
    status = wait.status.Status;
  }
  return status;
}

TEST_F(BusTest, DevicePowerSuspendsAndResumesTheDevice) {
  Plug();
  uint8_t buffer[4] = {};
  UrbBlock<> block;
  camera->Answer(0xA1, 0x81, 0x0200, 0x0100, {{1, 2, 3, 4}});
  // D2 and D3 both suspend the device, and while suspended a class request fails without reaching
  // it. Back at D0, the canned four-byte answer must come through again, checked by its last byte.
  for (DEVICE_POWER_STATE state : {PowerDeviceD2, PowerDeviceD3}) {
    ASSERT_EQ(RequestPower(pdo, state), STATUS_SUCCESS);
    EXPECT_TRUE(camera->IsSuspended());
    EXPECT_TRUE(bus->Suspended(pdo));
    BuildClassRequest(block.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0200, 0x0100, buffer, 4);
    EXPECT_EQ(SendUrb(pdo, block.urb()), STATUS_POWER_STATE_INVALID);
    EXPECT_EQ(block.urb()->UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
    ASSERT_EQ(RequestPower(pdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_FALSE(camera->IsSuspended());
    BuildClassRequest(block.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0200, 0x0100, buffer, 4);
    EXPECT_EQ(SendUrb(pdo, block.urb()), STATUS_SUCCESS);
    EXPECT_EQ(buffer[3], 4);
  }
}

}  // namespace
}  // namespace usbtest
