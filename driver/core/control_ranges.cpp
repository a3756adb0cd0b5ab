// CCaptureDevice::InitializeControlRanges: at every device start, asks the camera for the
// range, step, default and current value of each standard control its camera terminal and
// processing unit declare, fills the range records and defaults the standard property sets
// report, appends each control's property item, and primes the value caches. The white-balance
// components, their automatic mode, the privacy state and the auxiliary LED come from the
// maker's extension unit where the capability bytes say so. No single failed request stops it.
#include "capture_device.h"
#include "control_units.h"
#include "control_wire.h"
#include "extension_unit.h"
#include "property_sets.h"

namespace {

// What a control's answers are read as.
enum VALUE_WIDTH : UCHAR {
  WIDTH_BYTE,      // unsigned 8-bit
  WIDTH_WORD,      // signed 16-bit (a camera-terminal default unsigned)
  WIDTH_DWORD,     // as it comes
  WIDTH_EXPOSURE,  // exposure time: logarithmic steps, the resolution its low 16 bits
  WIDTH_PAN_TILT,  // 8 bytes: pan then tilt in arc-seconds, read as degrees
};

// Which of GET_MAX, GET_MIN, GET_DEF, GET_RES, GET_CUR a control is asked.
#define READ_ALL 0x1F
#define READ_DEF_CUR 0x0C
#define READ_MAX 0x01
#define READ_MIN 0x02
#define READ_DEF 0x04
#define READ_CUR 0x08
#define READ_RES 0x10

#define NO_ITEM 0xFF

// A control read at start; its unit, bit, selector and length are its wire facts.
typedef struct _RANGE_ROW {
  UCHAR Index;     // control index
  UCHAR Width;
  UCHAR Reads;
  UCHAR Item;      // property id appended, or NO_ITEM
} RANGE_ROW;

const RANGE_ROW g_CameraTerminalRows[] = {
    {10, WIDTH_EXPOSURE, READ_ALL, KSPROPERTY_CAMERACONTROL_EXPOSURE},
    {11, WIDTH_WORD, READ_ALL, KSPROPERTY_CAMERACONTROL_FOCUS},
    {12, WIDTH_BYTE, READ_DEF_CUR, NO_ITEM},
    {13, WIDTH_WORD, READ_ALL, KSPROPERTY_CAMERACONTROL_IRIS},
    {14, WIDTH_WORD, READ_ALL, KSPROPERTY_CAMERACONTROL_ZOOM},
    {15, WIDTH_PAN_TILT, READ_ALL, KSPROPERTY_CAMERACONTROL_PAN},
    {16, WIDTH_WORD, READ_ALL, KSPROPERTY_CAMERACONTROL_ROLL},
};
const RANGE_ROW g_CameraPrivacyRow = {CONTROL_INDEX_PRIVACY, WIDTH_BYTE, READ_DEF_CUR, KSPROPERTY_CAMERACONTROL_PRIVACY};

// Processing-unit controls before the white-balance component, then after it.
const RANGE_ROW g_ProcessingRowsFirst[] = {
    {0, WIDTH_WORD, READ_ALL, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS},
    {1, WIDTH_WORD, READ_ALL, KSPROPERTY_VIDEOPROCAMP_CONTRAST},
    {2, WIDTH_WORD, READ_ALL, KSPROPERTY_VIDEOPROCAMP_HUE},
    {3, WIDTH_WORD, READ_ALL, KSPROPERTY_VIDEOPROCAMP_SATURATION},
    {4, WIDTH_WORD, READ_ALL, KSPROPERTY_VIDEOPROCAMP_SHARPNESS},
    {5, WIDTH_WORD, READ_ALL, KSPROPERTY_VIDEOPROCAMP_GAMMA},
    {6, WIDTH_WORD, READ_ALL, KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE},
};
const RANGE_ROW g_ProcessingRowsLast[] = {
    {7, WIDTH_WORD, READ_ALL, KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION},
    // The power-line frequency's current value is the driver's automatic mode (0), whatever
    // the camera's default; GET_DEF is sent and its answer dropped.
    {CONTROL_INDEX_POWER_LINE, WIDTH_BYTE, READ_MAX | READ_MIN, KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY},
    {9, WIDTH_WORD, READ_ALL, KSPROPERTY_VIDEOPROCAMP_GAIN},
};


// The requests of one unit, and where their items go.
struct UnitReader {
  CCaptureDevice* device;
  PDEVICE_EXTENSION pDevExt;
  CUsbCamera* camera;
  UCHAR unitId;
  BOOLEAN cameraTerminal;
  ULONG controls;          // bmControls
  PKSPROPERTY_ITEM items;
  ULONG capacity;
  ULONG count;
};

bool Declares(const UnitReader& unit, ULONG index) { return ControlDeclared(unit.controls, index); }

// One device-to-host request into a buffer that starts zeroed; a short answer leaves the
// upper bytes 0 and a failure what the request path left.
void Ask(UnitReader& unit, UCHAR bRequest, ULONG index, PVOID buffer) {
  const ULONG length = g_ControlWire[index].Length;
  RtlZeroMemory(buffer, length);
  unit.camera->UvcControlRequest(bRequest, ControlValueWord(index), ControlIndexWord(unit.unitId), buffer, length, TRUE);
}

ULONG AskDword(UnitReader& unit, UCHAR bRequest, ULONG index) {
  ULONG value;
  Ask(unit, bRequest, index, &value);
  return value;
}

PKSPROPERTY_STEPPING_LONG SteppingOf(PDEVICE_EXTENSION pDevExt, ULONG index) {
  CONTROL_RANGE_RECORD* record = ControlRangeRecord(pDevExt, index);
  return record ? &record->Stepping : NULL;
}

const KSPROPERTY_VALUES* ValuesOf(PDEVICE_EXTENSION pDevExt, ULONG index) {
  CONTROL_RANGE_RECORD* record = ControlRangeRecord(pDevExt, index);
  return record ? &record->Values : NULL;
}

void AppendItem(UnitReader& unit, ULONG propertyId, ULONG index) {
  if (unit.count >= unit.capacity) return;
  KSPROPERTY_ITEM& item = unit.items[unit.count++];
  RtlZeroMemory(&item, sizeof(item));
  item.PropertyId = propertyId;
  item.GetPropertyHandler = FilterPropertyGet;
  item.MinProperty = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
  item.MinData = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
  item.SetPropertyHandler = FilterPropertySet;
  item.Values = ValuesOf(unit.pDevExt, index);
  item.SerializedSize = sizeof(LONG);
}

// An answer in the control's property units.
LONG Converted(const UnitReader& unit, const RANGE_ROW& row, UCHAR bRequest, ULONG raw) {
  switch (row.Width) {
    case WIDTH_BYTE: return static_cast<UCHAR>(raw);
    case WIDTH_DWORD: return static_cast<LONG>(raw);
    case WIDTH_EXPOSURE:
      if (bRequest == UVC_GET_RES) return static_cast<SHORT>(raw);
      return unit.camera->ExposureTimeToStep(raw);
    default:
      if (bRequest == UVC_GET_DEF && unit.cameraTerminal) return static_cast<USHORT>(raw);
      return static_cast<SHORT>(raw);
  }
}

// Stores one answer of a control index where its request puts it.
void Store(PDEVICE_EXTENSION pDevExt, ULONG index, UCHAR bRequest, LONG value) {
  PKSPROPERTY_STEPPING_LONG stepping = SteppingOf(pDevExt, index);
  switch (bRequest) {
    case UVC_GET_MAX:
      if (stepping) stepping->Bounds.SignedMaximum = value;
      return;
    case UVC_GET_MIN:
      if (stepping) stepping->Bounds.SignedMinimum = value;
      return;
    case UVC_GET_RES:
      if (stepping) stepping->SteppingDelta = static_cast<ULONG>(value);
      return;
    case UVC_GET_DEF: pDevExt->m_CameraDefault[index] = value; return;
    default: pDevExt->m_CurrentValue[index] = value; return;
  }
}

const UCHAR g_ReadOrder[] = {UVC_GET_MAX, UVC_GET_MIN, UVC_GET_DEF, UVC_GET_RES, UVC_GET_CUR};
const UCHAR g_ReadBits[] = {READ_MAX, READ_MIN, READ_DEF, READ_RES, READ_CUR};

// Pan and tilt answer in one record: each half goes to its own control index.
void ReadPanTilt(UnitReader& unit, const RANGE_ROW& row) {
  for (UCHAR bRequest : g_ReadOrder) {
    LONG record[2];
    Ask(unit, bRequest, row.Index, record);
    Store(unit.pDevExt, CONTROL_INDEX_PAN, bRequest, record[0] / ARC_SECONDS_PER_DEGREE);
    Store(unit.pDevExt, CONTROL_INDEX_TILT, bRequest, record[1] / ARC_SECONDS_PER_DEGREE);
  }
}

void ReadRow(UnitReader& unit, const RANGE_ROW& row) {
  if (row.Width == WIDTH_PAN_TILT) {
    ReadPanTilt(unit, row);
    return;
  }
  for (ULONG i = 0; i < ARRAYSIZE(g_ReadOrder); ++i) {
    if (!(row.Reads & g_ReadBits[i])) continue;
    ULONG raw = AskDword(unit, g_ReadOrder[i], row.Index);
    Store(unit.pDevExt, row.Index, g_ReadOrder[i], Converted(unit, row, g_ReadOrder[i], raw));
  }
}

void ReadDeclaredRow(UnitReader& unit, const RANGE_ROW& row) {
  if (!Declares(unit, row.Index)) return;
  ReadRow(unit, row);
  if (row.Item == NO_ITEM) return;
  AppendItem(unit, row.Item, row.Index);
  if (row.Width == WIDTH_PAN_TILT) AppendItem(unit, KSPROPERTY_CAMERACONTROL_TILT, CONTROL_INDEX_TILT);
}

// A reader of the extension unit supplies a value only when it answers exactly success.
void TakeExtensionValue(NTSTATUS (*reader)(CCaptureDevice*, PLONG), CCaptureDevice* device, PLONG destination,
                        bool widenWord) {
  LONG value = 0;
  if (reader(device, &value) != STATUS_SUCCESS) return;
  *destination = widenWord ? static_cast<SHORT>(value) : value;
}

void ReadPrivacy(UnitReader& unit) {
  PDEVICE_EXTENSION pDevExt = unit.pDevExt;
  if (!pDevExt->m_NoXuPrivacy) {
    pDevExt->m_CameraDefault[CONTROL_INDEX_PRIVACY] = pDevExt->m_CapabilityBytes[7];
    TakeExtensionValue(Get_Cur_Privacy_Value, unit.device, &pDevExt->m_CurrentValue[CONTROL_INDEX_PRIVACY], false);
    AppendItem(unit, KSPROPERTY_CAMERACONTROL_PRIVACY, CONTROL_INDEX_PRIVACY);
    return;
  }
  ReadDeclaredRow(unit, g_CameraPrivacyRow);
}

void ReadCameraTerminal(UnitReader& unit) {
  for (const RANGE_ROW& row : g_CameraTerminalRows) ReadDeclaredRow(unit, row);
  ReadPrivacy(unit);
  if (Declares(unit, CONTROL_INDEX_AE_MODE)) {
    PDEVICE_EXTENSION pDevExt = unit.pDevExt;
    LONG mode = static_cast<UCHAR>(AskDword(unit, UVC_GET_DEF, CONTROL_INDEX_AE_MODE));
    pDevExt->AEModeControl.DeviceDefault = mode;
    pDevExt->AEModeControl.CurrentValue = mode;
    pDevExt->m_CurrentValue[CONTROL_INDEX_AE_MODE_COPY] = mode;
  }
}

LONG BigEndianWord(const UCHAR* c, ULONG at) { return static_cast<LONG>(c[at] << 8 | c[at + 1]); }

// Both components' bounds from the capability bytes: blue in the low 16 bits, red in the high.
void ReadExtensionWbComponents(UnitReader& unit) {
  PDEVICE_EXTENSION pDevExt = unit.pDevExt;
  const UCHAR* c = pDevExt->m_CapabilityBytes;
  CONTROL_VALUE6& wbc = pDevExt->m_WBC;
  wbc.MaxValue = static_cast<LONG>(static_cast<ULONG>(BigEndianWord(c, 15)) | static_cast<ULONG>(BigEndianWord(c, 17)) << 16);
  wbc.MinValue = static_cast<LONG>(static_cast<ULONG>(BigEndianWord(c, 19)) | static_cast<ULONG>(BigEndianWord(c, 21)) << 16);
  wbc.DeviceDefault =
      static_cast<LONG>(static_cast<ULONG>(BigEndianWord(c, 9)) | static_cast<ULONG>(BigEndianWord(c, 11)) << 16);
  wbc.StepValue = static_cast<LONG>(c[13] | static_cast<ULONG>(c[14]) << 16);
  CONTROL_VALUE6& green = pDevExt->m_WBC_Green;
  green.MaxValue = BigEndianWord(c, 28);
  green.MinValue = BigEndianWord(c, 30);
  green.DeviceDefault = BigEndianWord(c, 25);
  green.StepValue = c[27];
  DbgPrint("WBC_RED_MAX_ADDR_H=0x%x,WBC_RED_MAX_ADDR_L=0x%x\n", c[17], c[18]);
  DbgPrint("pdx->m_WBC.MaxValue=0x%x,pdx->m_WBC.MinValue=0x%x\n", wbc.MaxValue, wbc.MinValue);
  DbgPrint("pdx->m_WBC_Green.MaxValue=0x%x,pdx->m_WBC_Green.MinValue=0x%x\n", green.MaxValue, green.MinValue);
  TakeExtensionValue(Get_Cur_WBC_Value, unit.device, &wbc.CurrentValue, false);
  DbgPrint("pdx->m_WBC.CurrentValue=0x%x\n", wbc.CurrentValue);
  TakeExtensionValue(Get_Cur_WBC_Green_Value, unit.device, &green.CurrentValue, false);
  DbgPrint("pdx->m_WBC_Green.CurrentValue=0x%x\n", green.CurrentValue);
}

void ReadWbComponents(UnitReader& unit) {
  if (!unit.pDevExt->m_NoXuWbComponent) {
    ReadExtensionWbComponents(unit);
    return;
  }
  if (!Declares(unit, CONTROL_INDEX_WB_COMPONENT)) return;
  CONTROL_VALUE6& wbc = unit.pDevExt->m_WBC;
  wbc.MaxValue = static_cast<LONG>(AskDword(unit, UVC_GET_MAX, CONTROL_INDEX_WB_COMPONENT));
  wbc.MinValue = static_cast<LONG>(AskDword(unit, UVC_GET_MIN, CONTROL_INDEX_WB_COMPONENT));
  wbc.DeviceDefault = static_cast<LONG>(AskDword(unit, UVC_GET_DEF, CONTROL_INDEX_WB_COMPONENT));
  wbc.StepValue = static_cast<LONG>(AskDword(unit, UVC_GET_RES, CONTROL_INDEX_WB_COMPONENT));
  wbc.CurrentValue = wbc.DeviceDefault;
}

void ReadWbComponentAuto(UnitReader& unit) {
  PDEVICE_EXTENSION pDevExt = unit.pDevExt;
  if (!pDevExt->m_NoXuWbComponentAuto) {
    pDevExt->WBComponentAuto.DeviceDefault = pDevExt->m_CapabilityBytes[24];
    TakeExtensionValue(Get_Cur_WBC_Auto_Value, unit.device, &pDevExt->WBComponentAuto.CurrentValue, true);
    return;
  }
  if (!Declares(unit, CONTROL_INDEX_WB_COMPONENT_AUTO)) return;
  LONG mode = static_cast<UCHAR>(AskDword(unit, UVC_GET_DEF, CONTROL_INDEX_WB_COMPONENT_AUTO));
  pDevExt->WBComponentAuto.DeviceDefault = mode;
  pDevExt->WBComponentAuto.CurrentValue = mode;
}

void ReadProcessingUnit(UnitReader& unit) {
  PDEVICE_EXTENSION pDevExt = unit.pDevExt;
  for (const RANGE_ROW& row : g_ProcessingRowsFirst) ReadDeclaredRow(unit, row);
  ReadWbComponents(unit);
  if (Declares(unit, CONTROL_INDEX_WB_TEMPERATURE_AUTO)) {
    LONG mode = static_cast<UCHAR>(AskDword(unit, UVC_GET_DEF, CONTROL_INDEX_WB_TEMPERATURE_AUTO));
    pDevExt->WBTemperatureAuto.DeviceDefault = mode;
    pDevExt->WBTemperatureAuto.CurrentValue = mode;
  }
  ReadWbComponentAuto(unit);
  for (const RANGE_ROW& row : g_ProcessingRowsLast) {
    ReadDeclaredRow(unit, row);
    if (row.Index == CONTROL_INDEX_POWER_LINE && Declares(unit, row.Index)) {
      AskDword(unit, UVC_GET_DEF, row.Index);
      pDevExt->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = pDevExt->m_CameraDefault[CONTROL_INDEX_POWER_LINE];
    }
  }
  if (!pDevExt->m_NoXuAuxLed) {
    TakeExtensionValue(Get_Cur_AUXLED_Value, unit.device, &pDevExt->m_AuxLedMode.CurrentValue, false);
    DbgPrint("pdx->m_AuxLedMode.CurrentValue =0x%x\n", pDevExt->m_AuxLedMode.CurrentValue);
  }
}

// The defaults the property sets and records report start as the camera's own.
void SettleDefaults(PDEVICE_EXTENSION pDevExt) {
  for (ULONG i = 0; i <= CONTROL_INDEX_AE_PRIORITY; ++i) {
    if (i != CONTROL_INDEX_FOCUS_AUTO && i != CONTROL_INDEX_AE_MODE_COPY) pDevExt->m_ControlDefaults[i] = pDevExt->m_CameraDefault[i];
  }
  pDevExt->WBTemperatureAuto.DefaultValue = pDevExt->WBTemperatureAuto.DeviceDefault;
  pDevExt->m_WBC.DefaultValue = pDevExt->m_WBC.DeviceDefault;
  pDevExt->WBComponentAuto.DefaultValue = pDevExt->WBComponentAuto.DeviceDefault;
  pDevExt->AEModeControl.DefaultValue = pDevExt->AEModeControl.DeviceDefault;
  CONTROL_VALUE* stored[] = {&pDevExt->Flip,     &pDevExt->Mirror,       &pDevExt->BWMode,         &pDevExt->Rotation,
                             &pDevExt->m_AuxLedMode, &pDevExt->SnapshotControl, &pDevExt->DeNoiseMode};
  for (CONTROL_VALUE* record : stored) record->DefaultValue = 0;
  pDevExt->m_WBC_Green.DefaultValue = 0;
}

}  // namespace

NTSTATUS CCaptureDevice::InitializeControlRanges() {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt || !pDevExt->m_pUsbCamera) return STATUS_SUCCESS;
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  for (ULONG i = 0; i <= CONTROL_INDEX_AE_PRIORITY; ++i) pDevExt->m_CameraDefault[i] = 0;

  RtlZeroMemory(pDevExt->m_CameraControlItems, sizeof(pDevExt->m_CameraControlItems));
  UnitReader terminal = {this, pDevExt, camera, pDevExt->m_CameraTerminalId, TRUE, pDevExt->m_CameraTerminalControls,
                         pDevExt->m_CameraControlItems, CAMERA_CONTROL_ITEM_COUNT, 0};
  ReadCameraTerminal(terminal);
  pDevExt->m_PropertySets[0].PropertyItem = pDevExt->m_CameraControlItems;
  pDevExt->m_PropertySets[0].PropertiesCount = terminal.count;

  RtlZeroMemory(pDevExt->m_VideoProcAmpItems, sizeof(pDevExt->m_VideoProcAmpItems));
  UnitReader processing = {this, pDevExt, camera, pDevExt->m_ProcessingUnitId, FALSE,
                           pDevExt->m_ProcessingUnitControls, pDevExt->m_VideoProcAmpItems, VIDEO_PROCAMP_ITEM_COUNT, 0};
  ReadProcessingUnit(processing);
  pDevExt->m_PropertySets[1].PropertyItem = pDevExt->m_VideoProcAmpItems;
  pDevExt->m_PropertySets[1].PropertiesCount = processing.count;

  SettleDefaults(pDevExt);
  AAF_Initialize(camera->m_pShell, &m_AafParameters);
  return STATUS_SUCCESS;
}
