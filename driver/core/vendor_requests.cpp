// CUsbCamera: the chip's vendor requests (register read and write, chip id, sector-table
// address, ROM identity). Each is one synchronous vendor control transfer.
#include "usb_camera.h"

namespace {

constexpr UCHAR kRequestReadRegisters = 0x00;
constexpr UCHAR kRequestReadRom = 0x04;
constexpr UCHAR kRequestWriteRegisters = 0x08;
constexpr UCHAR kRequestSectorTable = 0x09;

constexpr USHORT kRegisterChipId = 0x101F;
constexpr USHORT kRegisterNeedsPause = 0x0008;
constexpr USHORT kRomIdentityAddress = 0x9FF8;
constexpr ULONG kRomIdentityLength = 8;
constexpr ULONG kSectorTableAnswerLength = 3;

constexpr int kChipIdTries = 3;
constexpr LONGLONG kRegisterPause = -10000;   // 1 ms, relative, in 100 ns
constexpr LONGLONG kChipIdRetryPause = -330000;  // 33 ms

// Chips whose id ends the search at once.
constexpr UCHAR kKnownChipIds[] = {0x32, 0x70, 0x76, 0x86, 0x88, 0x89, 0x90, 0x91};

bool IsKnownChip(UCHAR id) {
  for (UCHAR known : kKnownChipIds) {
    if (known == id) return true;
  }
  return false;
}

void Pause(LONGLONG interval) {
  LARGE_INTEGER delay;
  delay.QuadPart = interval;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

}  // namespace

// Bit 0 of write picks the direction. When it is set, the transfer goes host-to-device with the
// write request; when it is clear, it goes device-to-host with the read request. The register
// address travels in wValue and length is the byte count.
NTSTATUS CUsbCamera::AsicRegisterAccess(UCHAR write, UCHAR length, USHORT registerAddress, PVOID buffer) {
  const bool writing = (write & 1) != 0;
  NTSTATUS status = ControlTransfer(URB_FUNCTION_VENDOR_INTERFACE, writing ? FALSE : TRUE,
                                    writing ? kRequestWriteRegisters : kRequestReadRegisters, registerAddress,
                                    VENDOR_REQUEST_INDEX, buffer, length);
  // Any access to this register, read or write and whether or not it succeeded, sleeps 1 ms before
  // the status is returned.
  if (registerAddress == kRegisterNeedsPause) Pause(kRegisterPause);
  return status;
}

NTSTATUS CUsbCamera::ReadChipID() {
  // Without a device extension there is nowhere to store the id, and the call still reports
  // success.
  if (!m_pDevExt) return STATUS_SUCCESS;
  // Makes up to three one-byte reads. A failed read pauses 33 ms and tries again. A successful
  // read stores the id and stops the loop only for a known chip, so an unknown id is stored and
  // read again. The method returns success even when every read failed, and then m_ChipID keeps
  // its earlier value.
  for (int attempt = 0; attempt < kChipIdTries; ++attempt) {
    UCHAR id = 0;
    if (!NT_SUCCESS(AsicRegisterAccess(0, 1, kRegisterChipId, &id))) {
      Pause(kChipIdRetryPause);
      continue;
    }
    m_pDevExt->m_ChipID = id;
    if (IsKnownChip(id)) break;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUsbCamera::GetSectorTableAddr(PUSHORT address) {
  DbgPrint("GetSectorTableAddr ==>\n");
  UCHAR answer[kSectorTableAnswerLength] = {};
  NTSTATUS status = ControlTransfer(URB_FUNCTION_VENDOR_INTERFACE, TRUE, kRequestSectorTable, 0, VENDOR_REQUEST_INDEX,
                                    answer, sizeof(answer));
  DbgPrint("GetSectorTableAddr ntStatus = %x\n", static_cast<ULONG>(status));
  // A failed transfer gives an address of 0 rather than whatever bytes the transfer left.
  if (!NT_SUCCESS(status)) RtlZeroMemory(answer, sizeof(answer));
  // The first two answer bytes form a little-endian address. For example, bytes 0x34 and 0x12 give
  // 0x1234.
  if (address) *address = static_cast<USHORT>(answer[0] + 256 * answer[1]);
  return status;
}

NTSTATUS CUsbCamera::ReadRomIdentity(PUCHAR buffer) {
  // The buffer must hold kRomIdentityLength bytes, which are read from the ROM identity address in
  // one transfer.
  if (!buffer) return STATUS_INVALID_PARAMETER;
  return ControlTransfer(URB_FUNCTION_VENDOR_INTERFACE, TRUE, kRequestReadRom, kRomIdentityAddress,
                         VENDOR_REQUEST_INDEX, buffer, kRomIdentityLength);
}
