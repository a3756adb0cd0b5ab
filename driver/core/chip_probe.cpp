// Device start: identify the chip's ROM, find where its extension-unit capability registers
// are, read the 32 capability bytes and derive the feature flags from them.
#include "capture_device.h"
#include "property_sets.h"

namespace {

// The high byte kept when neither the ROM check nor the chip table picks another. Register reads
// use selector 3 and 11 bytes, with the 8 data bytes starting at byte 3.
constexpr UCHAR kDefaultCapabilityHigh = 0x84;
constexpr UCHAR kQ7CapabilityHigh = 0xE0;
constexpr UCHAR kNoSignatureCapabilityHigh = 0xC4;
constexpr UCHAR kRegisterSelector = 3;
constexpr ULONG kRegisterReadLength = 11;
constexpr ULONG kRegisterDataOffset = 3;
const UCHAR kSectorSignature[4] = {0x52, 0x53, 0x65, 0x63};  // "RSec"

struct ChipCapabilityAddress {
  UCHAR chip;
  UCHAR high;  // 0: the serial-flash rule decides
};

// The first entry whose chip matches decides. A high of 0 hands the choice to SerialFlashRule, and
// chips not listed keep the byte from IdentifyRom.
const ChipCapabilityAddress kCapabilityAddress[] = {
    {0x33, 0x55}, {0x16, 0xC4}, {0x76, 0xC4}, {0x90, 0xC4}, {0x75, 0xB4},
    {0x32, 0x00}, {0x70, 0x00}, {0x86, 0x00}, {0x88, 0x00}, {0x89, 0x00},
};

// ROM identification of chip 0x22: returns the capability high byte it implies.
UCHAR IdentifyRom(PDEVICE_EXTENSION pDevExt, CUsbCamera* camera, UCHAR high) {
  // Cleared first, so every chip other than 0x22 ends with m_isQ9D4 at 0.
  pDevExt->m_isQ9D4 = 0;
  if (pDevExt->m_ChipID != 0x22) return high;
  DbgPrint("pDevExt->m_ChipID == 0x22\n");
  UCHAR data[8] = {};
  if (!NT_SUCCESS(camera->ControlTransfer(URB_FUNCTION_VENDOR_INTERFACE, TRUE, 0x04, 0x9FF8, VENDOR_REQUEST_INDEX,
                                          data, sizeof(data)))) {
    return high;
  }
  for (int i = 0; i < 5; ++i) DbgPrint("pData[%d]=%c\n", i, data[i]);
  DbgPrint("pData[5]=%x\n", data[5]);
  // Chip 0x22 has no table entry, so the 0xE0 returned here survives CapabilityHigh.
  if (RtlEqualMemory(data, "VVK", 3)) {
    DbgPrint("This is Q7A0 or Q7AR chip\n");
    return kQ7CapabilityHigh;
  }
  if (RtlEqualMemory(data, "VVM", 3)) pDevExt->m_isQ9D4 = 1;
  return high;
}

// The result is the byte at table+8 plus 4, wrapping as a UCHAR: sector 0x10 gives 0x14, and 0xFE
// gives 0x02. For chip 0x32, a missing signature at the table start gives 0xC4 instead.
UCHAR SerialFlashRule(UCHAR chip, CUsbCamera* camera) {
  USHORT table = 0;
  camera->GetSectorTableAddr(&table);
  if (chip == 0x32) {
    UCHAR signature[4] = {};
    camera->AsicRegisterAccess(0, sizeof(signature), table, signature);
    if (!RtlEqualMemory(signature, kSectorSignature, sizeof(signature))) return kNoSignatureCapabilityHigh;
  }
  UCHAR sector = 0;
  camera->AsicRegisterAccess(0, 1, static_cast<USHORT>(table + 8), &sector);
  return static_cast<UCHAR>(sector + 4);
}

UCHAR CapabilityHigh(UCHAR chip, CUsbCamera* camera, UCHAR high) {
  for (const ChipCapabilityAddress& entry : kCapabilityAddress) {
    if (entry.chip == chip) return entry.high ? entry.high : SerialFlashRule(chip, camera);
  }
  return high;
}

// With no matching GUID, unit 0 is used.
UCHAR DefaultExtensionUnit(PDEVICE_EXTENSION pDevExt) {
  for (UCHAR k = 0; k < MAX_EXTENSION_UNITS; ++k) {
    if (pDevExt->m_ExtensionUnits.Guid[k] == GUID_DEFAULT_XU) return k;
  }
  return 0;
}

// Eight register bytes at (high, low) through the maker's extension unit.
NTSTATUS ReadRegisters(PDEVICE_EXTENSION pDevExt, CUsbCamera* camera, UCHAR high, UCHAR low, PUCHAR out) {
  UCHAR buffer[kRegisterReadLength] = {};
  // Depends on m_DefXUID, so ProbeChip sets it before any register read. On failure `out` is left
  // untouched.
  UCHAR unit = static_cast<UCHAR>(pDevExt->m_ExtensionUnits.UnitId[pDevExt->m_DefXUID]);
  NTSTATUS status = Get_ExUnit_Control_Value(camera, UVC_GET_CUR, kRegisterSelector, unit, kRegisterReadLength, high,
                                             low, buffer);
  if (NT_SUCCESS(status)) RtlCopyMemory(out, buffer + kRegisterDataOffset, 8);
  return status;
}

// Four reads at low bytes 0, 8, 16 and 24 fill the 32 bytes. Each failed read fills its 8 bytes
// with 0xFF.
void ReadCapabilityBytes(PDEVICE_EXTENSION pDevExt, CUsbCamera* camera, UCHAR high) {
  RtlZeroMemory(pDevExt->m_CapabilityBytes, CAPABILITY_BYTES);
  for (UCHAR k = 0; k < 4; ++k) {
    PUCHAR bytes = pDevExt->m_CapabilityBytes + 8 * k;
    if (!NT_SUCCESS(ReadRegisters(pDevExt, camera, high, static_cast<UCHAR>(8 * k), bytes))) {
      RtlFillMemory(bytes, 8, 0xFF);
    }
  }
}

void CheckSerialFlash(PDEVICE_EXTENSION pDevExt, CUsbCamera* camera) {
  if (pDevExt->m_ChipID != 0x15) return;
  DbgPrint("pDevExt->m_ChipID == 0x15\n");
  UCHAR data[8] = {};
  if (!NT_SUCCESS(ReadRegisters(pDevExt, camera, 0x00, 0x00, data))) return;
  for (int i = 0; i < 8; ++i) DbgPrint("GetBuffer[%d]=%c\n", i, data[i]);
  // Any other first seven bytes overwrite all 32 capability bytes with 0xFF, so every derived flag
  // ends up set. A failed read keeps the bytes read before.
  if (RtlEqualMemory(data, "QVF7041", 7)) {
    DbgPrint("Serial flash exist!!\n");
  } else {
    DbgPrint("Serial flash doesn't exist!!\n");
    RtlFillMemory(pDevExt->m_CapabilityBytes, CAPABILITY_BYTES, 0xFF);
  }
}

// Each flag is one bit of one byte. m_CapabilityBit2 holds 4, not 1, when its bit is set.
void DeriveFeatureFlags(PDEVICE_EXTENSION pDevExt) {
  const PUCHAR bytes = pDevExt->m_CapabilityBytes;
  pDevExt->m_NoXuAuxLed = bytes[0] & 1;
  pDevExt->m_NoXuWbComponent = bytes[8] & 1;
  pDevExt->m_NoXuWbComponentAuto = bytes[23] & 1;
  pDevExt->m_NoXuPrivacy = bytes[6] & 1;
  pDevExt->m_CapabilityBit2 = bytes[0] & 4;
}

}  // namespace

void CCaptureDevice::ProbeChip(PDEVICE_EXTENSION pDevExt, CUsbCamera* camera) {
  // CheckSerialFlash may overwrite what ReadCapabilityBytes read, so the flags are derived last.
  UCHAR high = IdentifyRom(pDevExt, camera, kDefaultCapabilityHigh);
  high = CapabilityHigh(pDevExt->m_ChipID, camera, high);
  pDevExt->m_DefXUID = DefaultExtensionUnit(pDevExt);
  DbgPrint("m_DefXUID = %d\n", pDevExt->m_DefXUID);
  ReadCapabilityBytes(pDevExt, camera, high);
  CheckSerialFlash(pDevExt, camera);
  DeriveFeatureFlags(pDevExt);
}
