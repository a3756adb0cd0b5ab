// Arbitrary bytes as the configuration descriptor of a device on the simulated bus. The bus
// enumerates the device (the header, then wTotalLength bytes) and, when the configuration has
// interface associations, shows the client only one function's part of it, as the composite
// driver does. The client then reads the configuration it is shown, selects it with every
// interface at setting 0, and selects each interface's first alternate settings. Every read
// must stay inside what the device sent, and once the device is unplugged the bus must have
// given back every pool block the input took.
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include <usbdlib.h>

#include "nt_harness.h"
#include "scripted_device.h"
#include "usb_bus.h"

namespace {

constexpr ULONG kPipes = 32;      // room for every endpoint an interface can have
constexpr UCHAR kAlternates = 4;  // alternate settings tried per interface

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  __builtin_trap();
}

NTSTATUS SendUrb(PDEVICE_OBJECT pdo, PURB urb) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  if (IoCallDriver(pdo, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return iosb.Status;
}

// The configuration as the bus shows it to the client; empty when it cannot be read whole.
std::vector<uint8_t> ReadConfiguration(PDEVICE_OBJECT pdo) {
  std::vector<uint8_t> bytes(0xFFFF);
  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0,
                               0, bytes.data(), nullptr, static_cast<ULONG>(bytes.size()), nullptr);
  if (!NT_SUCCESS(SendUrb(pdo, &urb))) return {};
  bytes.resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
  if (bytes.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return {};
  auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
  if (config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || config->wTotalLength > bytes.size()) return {};
  bytes.resize(config->wTotalLength);
  return bytes;
}

void SelectInterface(PDEVICE_OBJECT pdo, USBD_CONFIGURATION_HANDLE handle, UCHAR number, UCHAR alternate) {
  alignas(8) std::array<uint8_t, GET_SELECT_INTERFACE_REQUEST_SIZE(kPipes)> block{};
  auto* urb = reinterpret_cast<PURB>(block.data());
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
  urb->UrbHeader.Length = static_cast<USHORT>(block.size());
  urb->UrbSelectInterface.ConfigurationHandle = handle;
  urb->UrbSelectInterface.Interface.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(kPipes));
  urb->UrbSelectInterface.Interface.InterfaceNumber = number;
  urb->UrbSelectInterface.Interface.AlternateSetting = alternate;
  urb->UrbSelectInterface.Interface.NumberOfPipes = kPipes;
  SendUrb(pdo, urb);
}

// Selects the configuration with each interface the client finds at setting 0, then tries
// the alternate settings of those interfaces.
void SelectAll(PDEVICE_OBJECT pdo, std::vector<uint8_t>& bytes) {
  auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
  std::vector<USBD_INTERFACE_LIST_ENTRY> list(config->bNumInterfaces + 1u);
  size_t found = 0;
  for (LONG i = 0; i < config->bNumInterfaces; ++i) {
    PUSB_INTERFACE_DESCRIPTOR interface = USBD_ParseConfigurationDescriptorEx(config, config, i, 0, -1, -1, -1);
    if (!interface) break;
    list[found++].InterfaceDescriptor = interface;
  }
  PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
  if (!urb) return;
  NTSTATUS status = SendUrb(pdo, urb);
  USBD_CONFIGURATION_HANDLE handle = urb->UrbSelectConfiguration.ConfigurationHandle;
  ExFreePool(urb);
  if (!NT_SUCCESS(status)) return;
  for (size_t i = 0; i < found; ++i) {
    for (UCHAR alternate = 0; alternate < kAlternates; ++alternate) {
      SelectInterface(pdo, handle, list[i].InterfaceDescriptor->bInterfaceNumber, alternate);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static harness::usb::Bus* bus = new harness::usb::Bus;  // one bus, its thread kept for every input
  const uint64_t mark = harness::nt::PoolAllocationCount();
  harness::usb::ScriptedDevice device(harness::usb::DeviceDescriptor(0x1234, 0x5678),
                                      std::vector<uint8_t>(data, data + size));
  PDEVICE_OBJECT pdo = bus->Plug(device);
  if (pdo) {
    std::vector<uint8_t> configuration = ReadConfiguration(pdo);
    if (!configuration.empty()) SelectAll(pdo, configuration);
    bus->Unplug(pdo);
    if (!bus->Forget(pdo)) Finding("the bus kept an unplugged device with nothing in flight");
  }
  for (const harness::nt::PoolBlock& block : harness::nt::LivePool()) {
    if (block.serial > mark) Finding("pool block left behind");
  }
  bus->GetJournal().Clear();
  return 0;
}
