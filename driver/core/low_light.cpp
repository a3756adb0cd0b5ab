// Low-light control: a dark scene (the camera's exposure value at or above a threshold set by
// the mains frequency) raises brightness, lowers contrast and ramps noise reduction up frame by
// frame; leaving it undoes the boost. The ramp's end points come from the parameter file.
#include "low_light.h"

#include "shell.h"

int g_TnrFileValues[TNR_FILE_VALUE_COUNT] = {};
int g_LowLightMaxStep = 15;
int g_LowLightBoost = 0;
int g_LowLightStep = 0;
UCHAR g_bBrightnessClipped = 0;
UCHAR g_bContrastClipped = 0;
int g_SavedBrightness = 0;
int g_SavedContrast = 0;

namespace {

const int kBuiltInTnrValues[TNR_FILE_VALUE_COUNT] = {1, 0, 32, 32, 1, 2, 24, 30};
constexpr int kBuiltInMaxStep = 15;
const UCHAR kTnrKnots[TNR_KNOT_COUNT] = {16, 32, 48, 48, 64, 64, 64, 64, 64};
WCHAR g_TnrParameterFile[] = u"\\SystemRoot\\System32\\drivers\\KelvorTNRPara.txt";

constexpr USHORT kPowerLineValue = 0x0500;
constexpr USHORT kBrightnessValue = 0x0200;
constexpr USHORT kContrastValue = 0x0300;
constexpr int kBoostCeiling = 100;
constexpr int kTokenChars = 3;
constexpr int kParameterCount = TNR_FILE_VALUE_COUNT + 2;  // the ramp values, the steps, the boost
constexpr int kFileValueCount = 9;
constexpr int kFileSteps = 7;  // position of the step count in the file
// Current-value cache entries of the controls the boost moves.
constexpr int kBrightnessIndex = 0;
constexpr int kContrastIndex = 1;

// Positions of the nine file values in the ramp points, the step count and the boost.
enum : int { kStepCount = TNR_FILE_VALUE_COUNT, kBoost = TNR_FILE_VALUE_COUNT + 1 };

bool IsSeparator(UCHAR c) { return c == ' ' || c == '\r' || c == '\n'; }

// One token from `*position`: its characters right-aligned into hundreds, tens and units,
// modulo 256, and exactly one separator after it skipped. FALSE for a token longer than three
// characters, one that runs into the end of a full read, and no token left in the text.
BOOLEAN ParseToken(const UCHAR* text, ULONG length, BOOLEAN fullRead, ULONG* position, int* value) {
  ULONG start = *position;
  if (start >= length) return FALSE;
  ULONG end = start;
  while (end < length && !IsSeparator(text[end])) {
    if (end - start >= kTokenChars) return FALSE;
    ++end;
  }
  if (end == length && fullRead) return FALSE;
  UCHAR sum = 0;
  for (ULONG i = start; i < end; ++i) sum = static_cast<UCHAR>(sum * 10 + (text[i] - '0'));
  *value = sum;
  *position = end + 1;
  return TRUE;
}

BOOLEAN IsWeight(int index) { return index == 2 || index == 3 || index == 5 || index == 6; }

// 16-bit control value of a unit into a zeroed 32-bit value.
NTSTATUS GetUnitValue(CUsbCamera* camera, UCHAR unitId, USHORT wValue, int* value) {
  ULONG data = 0;
  NTSTATUS status = camera->UvcControlRequest(UVC_GET_CUR, wValue, static_cast<USHORT>(unitId << 8), &data, 2, TRUE);
  *value = static_cast<int>(data & 0xFFFF);
  return status;
}

NTSTATUS SetUnitValue(CUsbCamera* camera, UCHAR unitId, USHORT wValue, int value) {
  ULONG data = static_cast<ULONG>(value) & 0xFFFF;
  return camera->UvcControlRequest(UVC_SET_CUR, wValue, static_cast<USHORT>(unitId << 8), &data, 2, FALSE);
}

int BrightnessTarget(int brightness, BOOLEAN enter) {
  int n;
  if (enter) {
    n = brightness + g_LowLightBoost;
    g_bBrightnessClipped = n > kBoostCeiling;
    if (g_bBrightnessClipped) {
      n = kBoostCeiling;
      g_SavedBrightness = brightness;
    }
    return n;
  }
  if (brightness == kBoostCeiling && g_bBrightnessClipped) return g_SavedBrightness;
  n = brightness - g_LowLightBoost;
  if (n < 0) {
    n = 0;
    DbgPrint("Brightness value is wrong.\n");
  }
  return n;
}

int ContrastTarget(int contrast, BOOLEAN enter) {
  int n;
  if (enter) {
    n = contrast - g_LowLightBoost;
    g_bContrastClipped = n < 0;
    if (g_bContrastClipped) {
      n = 0;
      g_SavedContrast = contrast;
    }
    return n;
  }
  if (contrast == 0 && g_bContrastClipped) return g_SavedContrast;
  n = contrast + g_LowLightBoost;
  if (n > kBoostCeiling) {
    n = kBoostCeiling;
    DbgPrint("Contrast value is wrong.\n");
  }
  return n;
}

}  // namespace

void LowLight_SetBuiltInValues() {
  RtlCopyMemory(g_TnrFileValues, kBuiltInTnrValues, sizeof(g_TnrFileValues));
  g_LowLightMaxStep = kBuiltInMaxStep;
}

BOOLEAN LowLight_ParseParameters(const UCHAR* text, ULONG length, int values[TNR_FILE_VALUE_COUNT + 2]) {
  const BOOLEAN fullRead = length >= TNR_FILE_READ_BYTES;
  if (length > TNR_FILE_READ_BYTES) length = TNR_FILE_READ_BYTES;
  int parsed[kFileValueCount];
  ULONG position = 0;
  for (int i = 0; i < kFileValueCount; ++i) {
    if (!ParseToken(text, length, fullRead, &position, &parsed[i])) return FALSE;
  }
  // A ramp of no steps would divide by zero; a weight is in 32nds.
  if (parsed[kFileSteps] == 0) return FALSE;
  for (int i = 1; i < kFileSteps; ++i) {
    if (IsWeight(i) && parsed[i] > TNR_MAX_WEIGHT) return FALSE;
  }
  // File order: mode, the first point's three values, the last point's three, steps, boost.
  values[0] = values[4] = parsed[0];
  values[1] = parsed[1];
  values[2] = parsed[2];
  values[3] = parsed[3];
  values[5] = parsed[4];
  values[6] = parsed[5];
  values[7] = parsed[6];
  values[kStepCount] = parsed[7];
  values[kBoost] = parsed[8];
  return TRUE;
}

BOOLEAN CUsbCamera::ReadTnrParameterFile() {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, g_TnrParameterFile);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_OPENIF, NULL, NULL);
  HANDLE file = NULL;
  IO_STATUS_BLOCK io;
  NTSTATUS status = ZwCreateFile(&file, GENERIC_READ, &attributes, &io, NULL, FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN,
                                 FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
  if (!NT_SUCCESS(status)) return FALSE;
  UCHAR text[TNR_FILE_READ_BYTES];
  RtlZeroMemory(text, sizeof(text));
  LARGE_INTEGER offset;
  offset.QuadPart = 0;
  status = ZwReadFile(file, NULL, NULL, NULL, &io, text, sizeof(text), &offset, NULL);
  ZwClose(file);
  if (!NT_SUCCESS(status)) return FALSE;
  ULONG length = io.Information < sizeof(text) ? static_cast<ULONG>(io.Information) : sizeof(text);
  int values[kParameterCount];
  if (!LowLight_ParseParameters(text, length, values)) return FALSE;
  RtlCopyMemory(g_TnrFileValues, values, sizeof(g_TnrFileValues));
  g_LowLightMaxStep = values[kStepCount];
  g_LowLightBoost = values[kBoost];
  return TRUE;
}

BOOLEAN CUsbCamera::IsLowLight() {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  if (!pDevExt) return FALSE;
  int powerLine = 0;
  if (!NT_SUCCESS(GetUnitValue(this, pDevExt->m_ProcessingUnitId, kPowerLineValue, &powerLine))) {
    DbgPrint("Can't get PLF value\n");
    return FALSE;
  }
  UCHAR xu = pDevExt->m_DefXUID < MAX_EXTENSION_UNITS
                 ? static_cast<UCHAR>(pDevExt->m_ExtensionUnits.UnitId[pDevExt->m_DefXUID])
                 : 0;
  int exposure = 0;
  if (!NT_SUCCESS(GetUnitValue(this, xu, XU_SELECTOR_EXPOSURE_VALUE << 8, &exposure))) {
    DbgPrint("Can't exposure value\n");
    return FALSE;
  }
  int threshold;
  if (powerLine == 1) {
    threshold = m_ModelOption == 10 ? 10 : 13;
  } else if (powerLine == 2) {
    threshold = m_ModelOption == 10 ? 12 : 16;
  } else {
    return FALSE;
  }
  return exposure >= threshold;
}

void CUsbCamera::SwitchLowLightMode(BOOLEAN on) {
  if (!m_pShell) return;
  if (!on) {
    if (m_pShell->bTnrActive == 1) ApplyLowLightBoost(FALSE);
    g_LowLightStep = 0;
    m_pShell->bTnrActive = 0;
    return;
  }
  if (m_pShell->bTnrActive == 0) ApplyLowLightBoost(TRUE);
  if (g_LowLightStep < g_LowLightMaxStep) ++g_LowLightStep;
  InterpolateTnrParameters(m_pShell);
  TNR_SetParameters(m_pShell);
  m_pShell->bTnrActive = 1;
}

void CUsbCamera::ApplyLowLightBoost(BOOLEAN enter) {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  if (!pDevExt) return;
  const UCHAR unit = pDevExt->m_ProcessingUnitId;
  int value = 0;
  if (!NT_SUCCESS(GetUnitValue(this, unit, kBrightnessValue, &value))) {
    DbgPrint("Can't get brightness value\n");
    return;
  }
  int target = BrightnessTarget(value, enter);
  if (!NT_SUCCESS(SetUnitValue(this, unit, kBrightnessValue, target))) {
    DbgPrint("Can't set brightness value\n");
    return;
  }
  pDevExt->m_CurrentValue[kBrightnessIndex] = target;
  if (!NT_SUCCESS(GetUnitValue(this, unit, kContrastValue, &value))) {
    DbgPrint("Can't get contrast value\n");
    return;
  }
  target = ContrastTarget(value, enter);
  if (!NT_SUCCESS(SetUnitValue(this, unit, kContrastValue, target))) {
    DbgPrint("Can't set contrast value\n");
    return;
  }
  pDevExt->m_CurrentValue[kContrastIndex] = target;
}

void CUsbCamera::InterpolateTnrParameters(CShell* shell) {
  const int s = g_LowLightStep;
  const int n = g_LowLightMaxStep > 0 ? g_LowLightMaxStep : 1;
  const int* first = &g_TnrFileValues[0];
  const int* last = &g_TnrFileValues[4];
  TNR_PARAMS& p = shell->TnrParams;
  p.Mode = static_cast<UCHAR>(first[0]);
  p.Reserved0 = 0;
  p.ThresholdU = p.ThresholdV = static_cast<UCHAR>(first[1] + (last[1] - first[1]) * s / n);
  p.Reserved1 = 0;
  p.StrongWeight = static_cast<UCHAR>(first[2] - (first[2] - last[2]) * s / n);
  p.WeakWeight = static_cast<UCHAR>(first[3] - (first[3] - last[3]) * s / n);
  RtlCopyMemory(p.Knots, kTnrKnots, sizeof(p.Knots));
}
