// The readers and writers of the maker's extension unit's controls: the auxiliary LED, the
// white-balance components and their automatic mode, the green component and the privacy
// state. Each is one command of the unit's command selector (a register read for the LED of
// one chip); requests go to the unit the capability probe chose.
#include "extension_unit.h"

#include "capture_device.h"

namespace {

constexpr UCHAR kSelectorRegister = 3;
constexpr UCHAR kSelectorCommand = 6;
constexpr ULONG kCommandLength = 7;
constexpr ULONG kRegisterLength = 11;

enum Command : UCHAR {
  kCommandAuxLed = 0,
  kCommandWbcLow = 1,   // blue, bits 0-15 of the component value
  kCommandWbcHigh = 2,  // red, bits 16-31
  kCommandWbcAuto = 3,
  kCommandPrivacy = 4,
  kCommandWbcGreen = 5,
};

// The LED's register on the chip whose ROM names it: address 0x8400.
constexpr UCHAR kLedRegisterLow = 0x00;
constexpr UCHAR kLedRegisterHigh = 0x84;

struct UnitTarget {
  CUsbCamera* camera;
  UCHAR unitId;
};

BOOLEAN TargetOf(CCaptureDevice* device, UnitTarget* target) {
  PDEVICE_EXTENSION pDevExt = device ? device->DeviceExtension() : NULL;
  if (!pDevExt || !pDevExt->m_pUsbCamera || pDevExt->m_DefXUID >= MAX_EXTENSION_UNITS) return FALSE;
  target->camera = pDevExt->m_pUsbCamera;
  target->unitId = static_cast<UCHAR>(pDevExt->m_ExtensionUnits.UnitId[pDevExt->m_DefXUID]);
  return TRUE;
}

ULONG Word(const UCHAR* bytes) { return bytes[0] | (static_cast<ULONG>(bytes[1]) << 8); }

void PutWord(PUCHAR bytes, ULONG value) {
  bytes[0] = static_cast<UCHAR>(value & 0xFF);
  bytes[1] = static_cast<UCHAR>((value >> 8) & 0xFF);
}

// A transfer that could not get its buffer sent nothing: the reader reports success and
// leaves the caller's value. An answer replaces the value whole.
NTSTATUS TakeAnswer(NTSTATUS status, ULONG answered, PLONG value) {
  if (status == STATUS_INSUFFICIENT_RESOURCES) return STATUS_SUCCESS;
  if (status == STATUS_SUCCESS) *value = static_cast<LONG>(answered);
  return status;
}

// A command's value: byte 2, or bytes 2 and 3 as a 16-bit word.
NTSTATUS ReadCommand(CCaptureDevice* device, UCHAR command, BOOLEAN word, PLONG value) {
  UnitTarget target;
  if (!TargetOf(device, &target)) return STATUS_UNSUCCESSFUL;
  UCHAR reply[kCommandLength] = {};
  NTSTATUS status =
      ExUnitReadControl(target.camera, UVC_GET_CUR, kSelectorCommand, target.unitId, kCommandLength, 0, command, reply);
  return TakeAnswer(status, word ? Word(reply + 2) : reply[2], value);
}

NTSTATUS WriteCommand(CCaptureDevice* device, UCHAR command, ULONG value) {
  UnitTarget target;
  if (!TargetOf(device, &target)) return STATUS_UNSUCCESSFUL;
  UCHAR payload[kCommandLength] = {};
  PutWord(payload + 2, value);
  return Set_ExUnit_Control_Value(target.camera, UVC_SET_CUR, kSelectorCommand, target.unitId, kCommandLength, 0,
                                  command, payload);
}

// Register 0x8400 holds the LED mode on the chip whose ROM names it; the register bytes start
// at reply byte 3.
NTSTATUS ReadLedRegister(CCaptureDevice* device, PLONG value) {
  UnitTarget target;
  if (!TargetOf(device, &target)) return STATUS_UNSUCCESSFUL;
  DbgPrint("Get_Cur_AUXLED_Value =====> m_isQ9D4 is TRUE =====>");
  UCHAR reply[kRegisterLength] = {};
  NTSTATUS status = ExUnitReadControl(target.camera, UVC_GET_CUR, kSelectorRegister, target.unitId, kRegisterLength,
                                      kLedRegisterHigh, kLedRegisterLow, reply);
  return TakeAnswer(status, Word(reply + 4), value);
}

}  // namespace

NTSTATUS Get_Cur_AUXLED_Value(CCaptureDevice* device, PLONG value) {
  PDEVICE_EXTENSION pDevExt = device ? device->DeviceExtension() : NULL;
  if (pDevExt && pDevExt->m_isQ9D4) return ReadLedRegister(device, value);
  return ReadCommand(device, kCommandAuxLed, TRUE, value);
}

NTSTATUS Get_Cur_Privacy_Value(CCaptureDevice* device, PLONG value) {
  return ReadCommand(device, kCommandPrivacy, FALSE, value);
}

NTSTATUS Get_Cur_WBC_Auto_Value(CCaptureDevice* device, PLONG value) {
  return ReadCommand(device, kCommandWbcAuto, FALSE, value);
}

NTSTATUS Get_Cur_WBC_Green_Value(CCaptureDevice* device, PLONG value) {
  return ReadCommand(device, kCommandWbcGreen, TRUE, value);
}

// Both halves are always read: blue into bits 0-15 (a failed read leaves the caller's
// value), then red added in bits 16-31; the status is the second read's.
NTSTATUS Get_Cur_WBC_Value(CCaptureDevice* device, PLONG value) {
  ReadCommand(device, kCommandWbcLow, TRUE, value);
  LONG high = 0;
  NTSTATUS status = ReadCommand(device, kCommandWbcHigh, TRUE, &high);
  if (status == STATUS_SUCCESS) *value = static_cast<LONG>(static_cast<ULONG>(*value) + (static_cast<ULONG>(high) << 16));
  return status;
}

// A brightness (bits 8-15) outside the capability bounds is ignored.
NTSTATUS Set_Cur_AUXLED_Value(CCaptureDevice* device, LONG value) {
  PDEVICE_EXTENSION pDevExt = device ? device->DeviceExtension() : NULL;
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  ULONG bright = (static_cast<ULONG>(value) >> 8) & 0xFF;
  UCHAR minimum = pDevExt->m_CapabilityBytes[5];
  UCHAR maximum = pDevExt->m_CapabilityBytes[4];
  DbgPrint("Set_Cur_AUXLED_Value min_value=%x, max_value=%x bright=%x\n", minimum, maximum, bright);
  if (bright < minimum || bright > maximum) return STATUS_SUCCESS;
  DbgPrint("Set_ExUnit_Control_Value\n");
  return WriteCommand(device, kCommandAuxLed, static_cast<ULONG>(value) & 0xFFFF);
}

NTSTATUS Set_Cur_WBC_Auto_Value(CCaptureDevice* device, LONG value) {
  return WriteCommand(device, kCommandWbcAuto, static_cast<ULONG>(value) & 0xFF);
}

NTSTATUS Set_Cur_WBC_Green_Value(CCaptureDevice* device, LONG value) {
  DbgPrint("Set_Cur_WBC_Green_Value\n");
  return WriteCommand(device, kCommandWbcGreen, static_cast<ULONG>(value) & 0xFFFF);
}

// Blue (bits 0-15) then red (bits 16-31); the status is the second write's.
NTSTATUS Set_Cur_WBC_Value(CCaptureDevice* device, LONG value) {
  DbgPrint("Set_Cur_WBC_Value\n");
  ULONG bits = static_cast<ULONG>(value);
  WriteCommand(device, kCommandWbcLow, bits & 0xFFFF);
  return WriteCommand(device, kCommandWbcHigh, bits >> 16);
}
