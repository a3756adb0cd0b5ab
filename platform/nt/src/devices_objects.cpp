// Device objects and device stacks.
#include "nt_internal.h"

namespace {
constexpr CSHORT kIoTypeDevice = 3;
constexpr ULONG kDeviceTag = 'oveD';

// Follows AttachedDevice links upward from any device to the highest one on its stack. A device
// with nothing attached is its own top.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}
}  // namespace

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN, PDEVICE_OBJECT* DeviceObject) {
  ntk::Verify(KeGetCurrentIrql() == PASSIVE_LEVEL, "IoCreateDevice above PASSIVE_LEVEL");
  // The device extension shares this allocation and sits directly after the DEVICE_OBJECT, so the
  // single free in IoDeleteDevice releases both.
  size_t size = sizeof(DEVICE_OBJECT) + DeviceExtensionSize;
  auto* device = static_cast<PDEVICE_OBJECT>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kDeviceTag));
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(device, 0, size);
  device->Type = kIoTypeDevice;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT));
  device->DriverObject = DriverObject;
  device->DeviceType = DeviceType;
  device->Characteristics = DeviceCharacteristics;
  device->StackSize = 1;
  device->Flags = DO_DEVICE_INITIALIZING;
  // device + 1 points just past the object, where the extension bytes start. With a zero extension
  // size the field stays null.
  device->DeviceExtension = DeviceExtensionSize ? device + 1 : nullptr;
  // New devices are pushed onto the front of the driver's singly linked device list.
  device->NextDevice = DriverObject->DeviceObject;
  DriverObject->DeviceObject = device;
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  ntk::Verify(DeviceObject->AttachedDevice == nullptr, "IoDeleteDevice of a device that still has one attached");
  ntk::Verify(DeviceObject->AttachedTo == nullptr, "IoDeleteDevice of a device still attached to a stack");
  // Walks the list through a pointer to each link, so the matching entry can be unlinked in place
  // even when it is the head. A device that is not in the list leaves the list unchanged.
  PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
  while (*link && *link != DeviceObject) link = &(*link)->NextDevice;
  if (*link) *link = DeviceObject->NextDevice;
  ntk::ForgetDevice(DeviceObject);
  ExFreePoolWithTag(DeviceObject, kDeviceTag);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
  // The source is attached on top of the whole stack, not necessarily on TargetDevice itself, and
  // the returned device is the one it now sits on. StackSize grows by one per layer, giving 1, 2,
  // 3 for three devices.
  PDEVICE_OBJECT top = TopOfStack(TargetDevice);
  top->AttachedDevice = SourceDevice;
  SourceDevice->AttachedTo = top;
  SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  return top;
}

void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  // Only the link between TargetDevice and the device directly above it is cut. A device with
  // nothing attached is left as it is.
  PDEVICE_OBJECT attached = TargetDevice->AttachedDevice;
  if (!attached) return;
  attached->AttachedTo = nullptr;
  TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  PDEVICE_OBJECT top = TopOfStack(DeviceObject);
  ObReferenceObject(top);
  return top;
}
