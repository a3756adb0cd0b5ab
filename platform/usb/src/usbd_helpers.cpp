// USBD_ParseConfigurationDescriptorEx and USBD_CreateConfigurationRequestEx.
#include <usbdlib.h>

#include "descriptor_walk.h"

namespace {

constexpr ULONG kUsbdTag = 'DBSU';  // "USBD" in pool listings

}  // namespace

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol) {
  // Both pointers are required, and a null one returns nullptr before any bytes are read.
  if (!ConfigurationDescriptor || !StartPosition) return nullptr;
  auto* blob = reinterpret_cast<const uint8_t*>(ConfigurationDescriptor);
  auto* start = static_cast<const uint8_t*>(StartPosition);
  size_t total = ConfigurationDescriptor->wTotalLength;
  // StartPosition must point inside the wTotalLength bytes of the configuration, so a start before
  // the blob, or at or past its end, returns nullptr. For example, with wTotalLength 32 a start at
  // offset 32 is refused.
  if (start < blob || static_cast<size_t>(start - blob) >= total) return nullptr;
  usbsim::detail::InterfaceMatch match{InterfaceNumber, AlternateSetting, InterfaceClass, InterfaceSubClass,
                                       InterfaceProtocol};
  // The search runs from the start offset, with the five criteria passed to FindInterface as
  // given.
  auto* found = usbsim::detail::FindInterface(blob, total, static_cast<size_t>(start - blob), match);
  // FindInterface works on const bytes, but the API hands back a mutable pointer into the caller's
  // own descriptor.
  return const_cast<PUSB_INTERFACE_DESCRIPTOR>(found);
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  if (!ConfigurationDescriptor || !InterfaceList) return nullptr;
  // The size is the fixed part up to the Interface array, plus one record per list entry sized by
  // its endpoint count. The list ends at the first entry whose InterfaceDescriptor is null.
  size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  for (auto* entry = InterfaceList; entry->InterfaceDescriptor; ++entry) {
    size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
  }
  // The size never drops below the whole struct, so an empty list still yields a full-size URB.
  size = size < sizeof(struct _URB_SELECT_CONFIGURATION) ? sizeof(struct _URB_SELECT_CONFIGURATION) : size;
  // UrbHeader.Length is a USHORT, so a size above 0xFFFF cannot be recorded and the call returns
  // nullptr.
  if (size > 0xFFFF) return nullptr;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kUsbdTag));
  if (!urb) return nullptr;
  // The buffer is zeroed so every field not set below, including pipe fields other than
  // MaximumTransferSize, reads as zero.
  std::memset(urb, 0, size);
  urb->UrbHeader.Length = static_cast<USHORT>(size);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
  // The interface records are packed back to back, and the cursor moves past each one by that
  // record's own Length.
  auto* cursor = reinterpret_cast<uint8_t*>(&urb->UrbSelectConfiguration.Interface);
  for (auto* entry = InterfaceList; entry->InterfaceDescriptor; ++entry) {
    const USB_INTERFACE_DESCRIPTOR& d = *entry->InterfaceDescriptor;
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
    info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d.bNumEndpoints));
    info->InterfaceNumber = d.bInterfaceNumber;
    info->AlternateSetting = d.bAlternateSetting;
    info->NumberOfPipes = d.bNumEndpoints;
    PUSBD_PIPE_INFORMATION pipes = info->Pipes;
    for (ULONG i = 0; i < info->NumberOfPipes; ++i) pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    // The caller's list entry gets a pointer into the URB, so it stays valid only as long as the
    // URB does.
    entry->Interface = info;
    cursor += info->Length;
  }
  return urb;
}
