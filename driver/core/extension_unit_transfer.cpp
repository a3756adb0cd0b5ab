// The transfer routines of the maker's extension unit. A read is announced by a SET_CUR that
// names what is wanted (selector 3: a register address and byte count; selector 6: a
// command with the read flag) and then fetched by the caller's request on the same
// selector. Every request goes through the camera's UVC control request path.
#include "usb_camera.h"

namespace {

constexpr UCHAR kSelectorRegister = 3;
constexpr UCHAR kSelectorCommand = 6;
constexpr UCHAR kRegisterReadFlag = 0x80;
constexpr ULONG kRegisterHeaderLength = 3;   // address low, address high, flags
constexpr ULONG kCommandLength = 7;          // command, argument, value (2), 0, 0, read flag
constexpr ULONG kCommandReadFlagByte = 6;
constexpr ULONG kAddressLength = 2;          // byte 0 and byte 1 of every request
constexpr ULONG kMaxTransferLength = 0xFFFF;  // what a control transfer's length can say

// The request bytes a selector needs; a shorter buffer is refused before anything is sent.
ULONG MinimumLength(UCHAR selector) {
  if (selector == kSelectorRegister) return kRegisterHeaderLength;
  if (selector == kSelectorCommand) return kCommandLength;
  return kAddressLength;
}

bool LengthFits(UCHAR selector, ULONG length) {
  return length >= MinimumLength(selector) && length <= kMaxTransferLength;
}

PUCHAR AllocateRequest(ULONG length) {
  PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, length, LUMACAP_TAG_USB));
  if (buffer) RtlZeroMemory(buffer, length);
  return buffer;
}

void FreeRequest(PUCHAR buffer) { ExFreePoolWithTag(buffer, LUMACAP_TAG_USB); }

// The announcing write of a read.
void BuildAnnouncement(PUCHAR buffer, UCHAR selector, ULONG length, UCHAR argument, UCHAR command) {
  if (selector == kSelectorRegister) {
    buffer[2] = static_cast<UCHAR>(kRegisterReadFlag | (length - kRegisterHeaderLength));
  } else if (selector == kSelectorCommand) {
    buffer[kCommandReadFlagByte] = 1;
  } else {
    return;
  }
  buffer[1] = argument;
  buffer[0] = command;
}

void PrintAnswer(const UCHAR* buffer, ULONG length) {
  for (ULONG i = 0; i < length; ++i) DbgPrint("Data[%d]=%x ", static_cast<int>(i), buffer[i]);
  DbgPrint("\n");
}

NTSTATUS Announce(CUsbCamera* device, PUCHAR buffer, UCHAR selector, UCHAR unitId, ULONG length) {
  NTSTATUS status = device->UvcControlRequest(UVC_SET_CUR, static_cast<USHORT>(selector << 8),
                                              static_cast<USHORT>(unitId << 8), buffer, length, FALSE);
  if (!NT_SUCCESS(status)) {
    DbgPrint("set ExUnit dummy request fail = %x\n", static_cast<ULONG>(status));
    return STATUS_UNSUCCESSFUL;
  }
  DbgPrint("set ExUnit dummy request ok \n");
  return status;
}

NTSTATUS Fetch(CUsbCamera* device, PUCHAR buffer, UCHAR bRequest, UCHAR selector, UCHAR unitId, ULONG length,
               UCHAR argument, UCHAR command) {
  RtlZeroMemory(buffer, length);
  buffer[0] = command;
  buffer[1] = argument;
  NTSTATUS status = device->UvcControlRequest(bRequest, static_cast<USHORT>(selector << 8),
                                              static_cast<USHORT>(unitId << 8), buffer, length, TRUE);
  if (!NT_SUCCESS(status)) {
    DbgPrint("get ExUnit request fail = %x\n", static_cast<ULONG>(status));
    return STATUS_UNSUCCESSFUL;
  }
  DbgPrint("get ExUnit request ok\n");
  PrintAnswer(buffer, length);
  return status;
}

}  // namespace

NTSTATUS ExUnitReadControl(CUsbCamera* device, UCHAR bRequest, UCHAR selector, UCHAR unitId, ULONG length,
                           UCHAR argument, UCHAR command, PUCHAR output) {
  if (!device || !output || !LengthFits(selector, length)) return STATUS_INVALID_PARAMETER;
  PUCHAR buffer = AllocateRequest(length);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;  // nothing sent, the output untouched
  BuildAnnouncement(buffer, selector, length, argument, command);

  // The chip answers the last announcement it saw: the pair must not interleave with another.
  device->m_ExUnitLock.Acquire();
  NTSTATUS status = Announce(device, buffer, selector, unitId, length);
  if (NT_SUCCESS(status)) status = Fetch(device, buffer, bRequest, selector, unitId, length, argument, command);
  device->m_ExUnitLock.Release();

  if (NT_SUCCESS(status)) RtlCopyMemory(output, buffer, length);
  FreeRequest(buffer);
  return status;
}

NTSTATUS Get_ExUnit_Control_Value(CUsbCamera* device, UCHAR bRequest, UCHAR selector, UCHAR unitId, ULONG length,
                                  UCHAR argument, UCHAR command, PUCHAR output) {
  NTSTATUS status = ExUnitReadControl(device, bRequest, selector, unitId, length, argument, command, output);
  return status == STATUS_INSUFFICIENT_RESOURCES ? STATUS_SUCCESS : status;
}

NTSTATUS Set_ExUnit_Control_Value(CUsbCamera* device, UCHAR bRequest, UCHAR selector, UCHAR unitId, ULONG length,
                                  UCHAR argument, UCHAR command, PUCHAR payload) {
  if (!device || !payload || length < kCommandLength || length > kMaxTransferLength) return STATUS_INVALID_PARAMETER;
  PUCHAR buffer = AllocateRequest(length);
  if (!buffer) return STATUS_SUCCESS;  // nothing sent
  RtlCopyMemory(buffer, payload, length);
  buffer[0] = command;
  buffer[1] = argument;
  buffer[kCommandReadFlagByte] = 0;

  device->m_ExUnitLock.Acquire();
  NTSTATUS status = device->UvcControlRequest(bRequest, static_cast<USHORT>(selector << 8),
                                              static_cast<USHORT>(unitId << 8), buffer, length, FALSE);
  device->m_ExUnitLock.Release();

  if (NT_SUCCESS(status)) {
    DbgPrint("set ExUnit request ok \n");
  } else {
    DbgPrint("set ExUnit request fail = %x\n", static_cast<ULONG>(status));
    status = STATUS_UNSUCCESSFUL;
  }
  FreeRequest(buffer);
  return status;
}
