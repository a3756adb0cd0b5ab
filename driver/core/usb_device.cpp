// CUsbDevice: descriptors, configuration, alternate settings and pipe information.
#include "usb_device.h"

namespace {

// Size of the first configuration read. It is enough for the 9-byte header, whose wTotalLength
// then sizes a second read.
constexpr ULONG kFirstConfigurationRead = 64;

}  // namespace

CUsbDevice::CUsbDevice() {
  m_pIdleIrp = NULL;
  m_IdleCancellers = 0;
  m_pIdleIrpToFree = NULL;
  RtlZeroMemory(&m_DeviceDescriptor, sizeof(m_DeviceDescriptor));
  m_pConfigDescriptor = NULL;
  m_ConfigIndex = 0;
  m_InterfaceCount = 0;
  m_ConfigurationHandle = NULL;
  KeInitializeSpinLock(&m_IdleLock);
}

void CUsbDevice::SetLowerDeviceObject(PDEVICE_OBJECT lowerDeviceObject) { m_pLowerDeviceObject = lowerDeviceObject; }

// Returns NULL when pool is exhausted. Otherwise the URB is zeroed, so unused fields start at
// zero; the caller frees it with the USB tag.
PURB CUsbDevice::AllocateUrb(ULONG size) {
  PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, size, LUMACAP_TAG_USB));
  if (urb) RtlZeroMemory(urb, size);
  return urb;
}

// Each step needs the one before it: the device descriptor gives bNumConfigurations, and the
// configuration descriptor gives the interfaces to select. The chain stops at the first failure,
// yet m_bConfigured is set whatever the status; ClearConfigured resets it.
NTSTATUS CUsbDevice::ConfigureDevice(PDEVICE_EXTENSION pDevExt) {
  m_pDevExt = pDevExt;
  NTSTATUS status = GetDeviceDescriptor();
  if (NT_SUCCESS(status)) status = GetConfigurationDescriptors();
  if (NT_SUCCESS(status)) status = SelectConfiguration();
  m_bConfigured = TRUE;
  return status;
}

// Synchronously fills m_DeviceDescriptor. The URB is freed whatever the outcome.
NTSTATUS CUsbDevice::GetDeviceDescriptor() {
  PURB urb = AllocateUrb(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  struct _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
  request.Hdr.Length = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
  request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  request.DescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
  request.Index = 0;
  request.LanguageId = 0;
  request.TransferBuffer = &m_DeviceDescriptor;
  request.TransferBufferLength = sizeof(USB_DEVICE_DESCRIPTOR);
  NTSTATUS status = SubmitUrbSync(urb);
  ExFreePoolWithTag(urb, LUMACAP_TAG_USB);
  return status;
}

// Reads one configuration descriptor: first 64 bytes, then again at wTotalLength when longer.
// The descriptor's wTotalLength is lowered to the bytes actually received.
NTSTATUS CUsbDevice::ReadConfigurationDescriptor(UCHAR index, PUSB_CONFIGURATION_DESCRIPTOR* out) {
  // Example: the first pass reads 64 bytes. If wTotalLength says 300, the second pass allocates
  // 300 bytes and reads again. If only 290 arrive, wTotalLength is lowered to 290. The second pass
  // is accepted whatever it reports.
  ULONG size = kFirstConfigurationRead;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto* buffer = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, size, LUMACAP_TAG_USB));
    PURB urb = buffer ? AllocateUrb(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) : NULL;
    if (!urb) {
      if (buffer) ExFreePoolWithTag(buffer, LUMACAP_TAG_USB);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(buffer, size);
    struct _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    request.Hdr.Length = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.DescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
    request.Index = index;
    request.TransferBuffer = buffer;
    request.TransferBufferLength = size;
    NTSTATUS status = SubmitUrbSync(urb);
    // The bus driver sets TransferBufferLength to the bytes actually moved, so it is read before
    // the URB is freed.
    ULONG received = request.TransferBufferLength;
    ExFreePoolWithTag(urb, LUMACAP_TAG_USB);
    // Any failed transfer is reported as STATUS_INSUFFICIENT_RESOURCES.
    if (!NT_SUCCESS(status)) {
      ExFreePoolWithTag(buffer, LUMACAP_TAG_USB);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // With fewer bytes than the 9-byte header, wTotalLength cannot be relied on, so the short
    // buffer is taken as it is. Because the buffer was zeroed, fields that were not received read
    // as zero.
    bool complete = received < sizeof(USB_CONFIGURATION_DESCRIPTOR) || buffer->wTotalLength <= size;
    if (complete || attempt == 1) {
      if (received < buffer->wTotalLength) buffer->wTotalLength = static_cast<USHORT>(received);
      *out = buffer;
      return STATUS_SUCCESS;
    }
    size = buffer->wTotalLength;
    ExFreePoolWithTag(buffer, LUMACAP_TAG_USB);
  }
  return STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS CUsbDevice::GetConfigurationDescriptors() {
  // One descriptor slot: a device with another number of configurations is refused.
  if (m_DeviceDescriptor.bNumConfigurations != 1) return STATUS_DEVICE_CONFIGURATION_ERROR;
  PUSB_CONFIGURATION_DESCRIPTOR descriptor = NULL;
  NTSTATUS status = ReadConfigurationDescriptor(0, &descriptor);
  if (!NT_SUCCESS(status)) return status;
  // The old descriptor is freed only after a new read succeeds; on failure the previous one stays.
  if (m_pConfigDescriptor) ExFreePoolWithTag(m_pConfigDescriptor, LUMACAP_TAG_USB);
  m_pConfigDescriptor = descriptor;
  return STATUS_SUCCESS;
}

PUSB_CONFIGURATION_DESCRIPTOR CUsbDevice::GetConfigurationDescriptor(LONG index) {
  // Only index 0 exists, which matches the one-configuration rule enforced when the descriptors
  // are read.
  return index == 0 ? m_pConfigDescriptor : NULL;
}

NTSTATUS CUsbDevice::CopyDeviceDescriptor(PUSB_DEVICE_DESCRIPTOR out) {
  if (!out) return STATUS_UNSUCCESSFUL;
  RtlCopyMemory(out, &m_DeviceDescriptor, sizeof(USB_DEVICE_DESCRIPTOR));
  return STATUS_SUCCESS;
}

// Keeps one record per interface, big enough for one pipe whatever the selected setting.
NTSTATUS CUsbDevice::StoreInterfaceRecords(PUSBD_INTERFACE_LIST_ENTRY list, ULONG count) {
  NTSTATUS status = STATUS_SUCCESS;
  // All earlier records are freed first, so a failed allocation below leaves its slot NULL rather
  // than stale.
  for (ULONG i = 0; i < USB_INTERFACE_SLOTS; ++i) {
    if (m_pInterfaceInfo[i]) ExFreePoolWithTag(m_pInterfaceInfo[i], LUMACAP_TAG_USB);
    m_pInterfaceInfo[i] = NULL;
    m_InterfaceInfoSize[i] = 0;
  }
  for (ULONG i = 0; i < count; ++i) {
    PUSBD_INTERFACE_INFORMATION returned = list[i].Interface;
    ULONG size = returned->Length;
    // Each record gets at least the one-pipe size, so SelectAlternateSetting can later fit a pipe
    // even when setting 0 came back without one.
    if (size < GET_USBD_INTERFACE_SIZE(1)) size = GET_USBD_INTERFACE_SIZE(1);
    auto* record = static_cast<PUSBD_INTERFACE_INFORMATION>(
        ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, size, LUMACAP_TAG_USB));
    if (!record) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      // The failed interface is skipped. The loop keeps storing the others, and the error is
      // returned at the end.
      continue;
    }
    RtlZeroMemory(record, size);
    RtlCopyMemory(record, returned, returned->Length);
    // The slot index becomes the interface number, as it did before the configuration was
    // selected.
    record->InterfaceNumber = static_cast<UCHAR>(i);
    record->AlternateSetting = 0;
    if (i == 0) {
      if (record->NumberOfPipes > 0) record->Pipes[0].MaximumTransferSize = 0xFFFFFFFF;
    } else {
      // Other interfaces are trimmed to one pipe, the most a minimum-size record holds.
      record->NumberOfPipes = 1;
    }
    m_pInterfaceInfo[i] = record;
    m_InterfaceInfoSize[i] = size;
  }
  return status;
}

NTSTATUS CUsbDevice::SelectConfiguration() {
  PUSB_CONFIGURATION_DESCRIPTOR config = GetConfigurationDescriptor(m_ConfigIndex);
  if (!config) return STATUS_DEVICE_CONFIGURATION_ERROR;
  m_InterfaceCount = config->bNumInterfaces;
  // Three interface slots: video control, video streaming, transport stream.
  if (m_InterfaceCount > USB_INTERFACE_SLOTS) return STATUS_DEVICE_CONFIGURATION_ERROR;
  // The one spare entry stays zeroed; its NULL InterfaceDescriptor ends the list for
  // USBD_CreateConfigurationRequestEx.
  USBD_INTERFACE_LIST_ENTRY list[USB_INTERFACE_SLOTS + 1];
  RtlZeroMemory(list, sizeof(list));
  ULONG count = 0;
  for (LONG number = 0; number < m_InterfaceCount; ++number) {
    // With -1 wildcards, this returns the first descriptor of that interface number. A missing
    // number stops the scan, so count can be below bNumInterfaces.
    PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(config, config, number, -1, -1, -1, -1);
    if (!found) break;
    list[count++].InterfaceDescriptor = found;
  }
  // This URB comes from the USB library, so it is released with ExFreePool rather than the tagged
  // free.
  PURB urb = USBD_CreateConfigurationRequestEx(config, list);
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG i = 0; i < count; ++i) {
    PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
    info->InterfaceNumber = static_cast<UCHAR>(i);
    info->AlternateSetting = 0;
    for (ULONG p = 0; p < info->NumberOfPipes; ++p) info->Pipes[p].MaximumTransferSize = 0xFFFFFFFF;
  }
  NTSTATUS status = SubmitUrbSync(urb);
  if (!NT_SUCCESS(status)) {
    ExFreePool(urb);
    return STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  // The handle is kept for every later select-interface request.
  m_ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
  // list[i].Interface points into the URB, so the records must be copied before the URB is freed.
  status = StoreInterfaceRecords(list, count);
  ExFreePool(urb);
  return status;
}

NTSTATUS CUsbDevice::SelectAlternateSetting(UCHAR alternateSetting, UCHAR interfaceIndex) {
  if (interfaceIndex >= USB_INTERFACE_SLOTS || !m_pInterfaceInfo[interfaceIndex]) return STATUS_UNSUCCESSFUL;
  PUSBD_INTERFACE_INFORMATION record = m_pInterfaceInfo[interfaceIndex];
  ULONG recordSize = m_InterfaceInfoSize[interfaceIndex];
  // Streaming interfaces are always selected with one pipe, and a non-zero setting also gets the
  // one-pipe length.
  if (interfaceIndex == VIDEO_STREAMING_INTERFACE || interfaceIndex == TS_STREAMING_INTERFACE) {
    record->NumberOfPipes = 1;
    if (alternateSetting != 0) record->Length = GET_USBD_INTERFACE_SIZE(1);
  }
  // Capacity is the pipes that fit after the interface header in the stored allocation. Example: a
  // record of GET_USBD_INTERFACE_SIZE(1) bytes holds exactly one pipe.
  if (record->NumberOfPipes > (recordSize - GET_USBD_INTERFACE_SIZE(0)) / sizeof(USBD_PIPE_INFORMATION)) {
    return STATUS_UNSUCCESSFUL;
  }
  ULONG size = GET_SELECT_INTERFACE_REQUEST_SIZE(record->NumberOfPipes);
  PURB urb = AllocateUrb(size);
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  // Written before the request, and it stays even if the request fails.
  record->AlternateSetting = alternateSetting;
  for (ULONG p = 0; p < record->NumberOfPipes; ++p) {
    // The transfer size follows m_bLargeTransfer, which CUsbCamera::Initialize reads from the chip
    // before its first select.
    record->Pipes[p].MaximumTransferSize = m_bLargeTransfer ? USB_LARGE_TRANSFER_SIZE : USB_SMALL_TRANSFER_SIZE;
    record->Pipes[p].PipeFlags = 0;
  }
  // room is the URB's space from Interface to its end. Copying no more than that keeps a longer
  // record inside the URB.
  ULONG room = size - FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
  RtlCopyMemory(&urb->UrbSelectInterface.Interface, record, record->Length < room ? record->Length : room);
  urb->UrbSelectInterface.Hdr.Length = static_cast<USHORT>(size);
  urb->UrbSelectInterface.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
  urb->UrbSelectInterface.ConfigurationHandle = m_ConfigurationHandle;
  NTSTATUS status = SubmitUrbSync(urb);
  if (NT_SUCCESS(status)) {
    PUSBD_INTERFACE_INFORMATION returned = &urb->UrbSelectInterface.Interface;
    // The copy-back is limited by both the URB's room and the record's allocation. Length records
    // what was kept, so later capacity checks stay true.
    ULONG copy = returned->Length;
    if (copy > room) copy = room;
    if (copy > recordSize) copy = recordSize;
    RtlCopyMemory(record, returned, copy);
    record->Length = static_cast<USHORT>(copy);
  } else {
    // Any failed select is reported as STATUS_UNSUCCESSFUL.
    status = STATUS_UNSUCCESSFUL;
  }
  ExFreePoolWithTag(urb, LUMACAP_TAG_USB);
  return status;
}

LONG CUsbDevice::CountAlternateSettings(UCHAR interfaceNumber) {
  PUSB_CONFIGURATION_DESCRIPTOR config = GetConfigurationDescriptor(m_ConfigIndex);
  if (!config) return 0;
  LONG count = 0;
  // Settings are counted from 0 until the first number that is not found. 256 is the number of
  // values a byte-wide setting number can take.
  while (count < 256 && USBD_ParseConfigurationDescriptorEx(config, config, interfaceNumber, count, -1, -1, -1)) {
    ++count;
  }
  return count;
}

// Callers check the slot index and that the record exists first, as GetPipeInformation does.
PUSBD_PIPE_INFORMATION CUsbDevice::PipeOf(UCHAR interfaceIndex, UCHAR pipeIndex) {
  PUSBD_INTERFACE_INFORMATION record = m_pInterfaceInfo[interfaceIndex];
  // Example: a record of GET_USBD_INTERFACE_SIZE(1) bytes gives a capacity of 1, so only pipe
  // index 0 is returned.
  ULONG capacity = (m_InterfaceInfoSize[interfaceIndex] - GET_USBD_INTERFACE_SIZE(0)) / sizeof(USBD_PIPE_INFORMATION);
  if (pipeIndex >= record->NumberOfPipes || pipeIndex >= capacity) return NULL;
  return &record->Pipes[pipeIndex];
}

NTSTATUS CUsbDevice::GetPipeInformation(UCHAR interfaceIndex, UCHAR pipeIndex, PUSBD_PIPE_INFORMATION out) {
  // Each failure has its own status: bad slot, no output buffer, or a pipe index out of range.
  if (interfaceIndex >= USB_INTERFACE_SLOTS || !m_pInterfaceInfo[interfaceIndex]) return STATUS_UNSUCCESSFUL;
  if (!out) return STATUS_INSUFFICIENT_RESOURCES;
  PUSBD_PIPE_INFORMATION pipe = PipeOf(interfaceIndex, pipeIndex);
  if (!pipe) return STATUS_INVALID_PARAMETER;
  RtlCopyMemory(out, pipe, sizeof(USBD_PIPE_INFORMATION));
  return STATUS_SUCCESS;
}

void CUsbDevice::ClearConfigured() { m_bConfigured = FALSE; }

void CUsbDevice::FreeDescriptors() {
  if (m_pConfigDescriptor) ExFreePoolWithTag(m_pConfigDescriptor, LUMACAP_TAG_USB);
  m_pConfigDescriptor = NULL;
  // The sizes are zeroed with the records, so stale sizes cannot outlive the memory they describe.
  for (ULONG i = 0; i < USB_INTERFACE_SLOTS; ++i) {
    if (m_pInterfaceInfo[i]) ExFreePoolWithTag(m_pInterfaceInfo[i], LUMACAP_TAG_USB);
    m_pInterfaceInfo[i] = NULL;
    m_InterfaceInfoSize[i] = 0;
  }
}
