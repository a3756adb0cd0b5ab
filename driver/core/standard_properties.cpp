// The camera-control and video-processing sets: each property id is a control index of
// CUsbCamera::AccessControl. Three controls have an automatic mode reported through Flags.
// While low-light mode raises brightness and lowers contrast, those two are presented
// without the boost.
#include "property_handlers.h"

#include "property_sets.h"
#include "property_tables.h"
#include "shell.h"

// Low-light state shared by every camera of the driver.
extern int g_LowLightBoost;
// Clip records shared with BoostedValue: each is set when the boosted brightness would pass 100 or
// the lowered contrast would fall below 0. While one is set and the cached value sits at that
// bound, PresentedValue returns the saved request instead of undoing the boost.
extern UCHAR g_bBrightnessClipped;
extern UCHAR g_bContrastClipped;
// The values the application asked for when the clip last applied; they are only read while the
// matching clip flag is set.
extern int g_SavedBrightness;
extern int g_SavedContrast;

namespace {

// Fixed clip bounds for the boost; they are not read from the camera's range records.
constexpr LONG kBrightnessCeiling = 100;
constexpr LONG kContrastFloor = 0;
// Values written to the AE-mode control: SetExposure writes 8 when Flags asks for auto and 1
// otherwise. ReadAutoFlags reports manual when bit 0 of the mode is set, so 1 reads back as manual
// and 8 as auto.
constexpr LONG kAeModeManual = 1;
constexpr LONG kAeModeAperturePriority = 8;

enum AutoMode { kNoAuto, kAutoExposure, kAutoFocus, kAutoWhiteBalance };

// One row per supported property. index is passed to AccessControl and also indexes
// m_CurrentValue, where the last read or written value is cached.
struct StandardControl {
  BOOLEAN cameraControl;  // camera-control set; otherwise video-processing
  ULONG id;
  ULONG index;            // control index
  AutoMode autoMode;
};

// Brightness and contrast must stay at indexes 0 and 1, because PresentedValue, BoostedValue and
// SetStandardControl test those numbers directly.
const StandardControl kControls[] = {
    {TRUE, KSPROPERTY_CAMERACONTROL_PAN, 15, kNoAuto},
    {TRUE, KSPROPERTY_CAMERACONTROL_TILT, 18, kNoAuto},
    {TRUE, KSPROPERTY_CAMERACONTROL_ROLL, 16, kNoAuto},
    {TRUE, KSPROPERTY_CAMERACONTROL_ZOOM, 14, kNoAuto},
    {TRUE, KSPROPERTY_CAMERACONTROL_EXPOSURE, 10, kAutoExposure},
    {TRUE, KSPROPERTY_CAMERACONTROL_IRIS, 13, kNoAuto},
    {TRUE, KSPROPERTY_CAMERACONTROL_FOCUS, 11, kAutoFocus},
    {TRUE, KSPROPERTY_CAMERACONTROL_PRIVACY, 17, kNoAuto},
    {FALSE, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 0, kNoAuto},
    {FALSE, KSPROPERTY_VIDEOPROCAMP_CONTRAST, 1, kNoAuto},
    {FALSE, KSPROPERTY_VIDEOPROCAMP_HUE, 2, kNoAuto},
    {FALSE, KSPROPERTY_VIDEOPROCAMP_SATURATION, 3, kNoAuto},
    {FALSE, KSPROPERTY_VIDEOPROCAMP_SHARPNESS, 4, kNoAuto},
    {FALSE, KSPROPERTY_VIDEOPROCAMP_GAMMA, 5, kNoAuto},
    {FALSE, KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, 6, kAutoWhiteBalance},
    {FALSE, KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION, 7, kNoAuto},
    {FALSE, KSPROPERTY_VIDEOPROCAMP_GAIN, 9, kNoAuto},
    {FALSE, KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY, 8, kNoAuto},
};

// Control indexes of the automatic modes.
constexpr ULONG kIndexFocusAuto = 12;
constexpr ULONG kIndexAeMode = 24;
constexpr ULONG kIndexWbTemperatureAuto = 27;
// bmControls bits that declare them.
constexpr ULONG kTerminalAeModeBit = 1UL << 1;
constexpr ULONG kTerminalFocusAutoBit = 1UL << 17;
constexpr ULONG kUnitWbTemperatureAutoBit = 1UL << 12;

// Any set other than camera control is matched against the video-processing rows. An id missing
// from the table gives NULL, which both handlers return as STATUS_NOT_IMPLEMENTED.
const StandardControl* ControlOf(const PROPERTY_REQUEST& request) {
  BOOLEAN cameraControl = IsEqualGUID(request.Property->Set, PROPSETID_VIDCAP_CAMERACONTROL) ? TRUE : FALSE;
  for (const StandardControl& control : kControls) {
    if (control.cameraControl == cameraControl && control.id == request.Property->Id) return &control;
  }
  return NULL;
}

// Exposure and focus are checked in the camera terminal's bmControls, and white balance in the
// processing unit's; kNoAuto always gives FALSE.
BOOLEAN HasAutoMode(PDEVICE_EXTENSION pDevExt, AutoMode mode) {
  switch (mode) {
    case kAutoExposure: return (pDevExt->m_CameraTerminalControls & kTerminalAeModeBit) ? TRUE : FALSE;
    case kAutoFocus: return (pDevExt->m_CameraTerminalControls & kTerminalFocusAutoBit) ? TRUE : FALSE;
    case kAutoWhiteBalance: return (pDevExt->m_ProcessingUnitControls & kUnitWbTemperatureAutoBit) ? TRUE : FALSE;
    default: return FALSE;
  }
}

// Low-light mode counts as on only while a shell exists and its bTnrActive flag is set; otherwise
// brightness and contrast pass through unchanged.
BOOLEAN LowLightActive(CUsbCamera* camera) { return camera->m_pShell && camera->m_pShell->bTnrActive; }

// Reads the automatic mode first; the result of that read is not checked.
ULONG ReadAutoFlags(const PROPERTY_REQUEST& request, AutoMode mode) {
  PDEVICE_EXTENSION pDevExt = request.DevExt;
  CUsbCamera* camera = request.Camera;
  switch (mode) {
    case kAutoExposure:
      // The read refreshes the cached mode that is tested next, so a failed read leaves the
      // earlier cached value in use.
      camera->AccessControl(kIndexAeMode, 0, 0);
      return (pDevExt->AEModeControl.CurrentValue & 1) ? KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL
                                                        : KSPROPERTY_CAMERACONTROL_FLAGS_AUTO;
    case kAutoFocus:
      camera->AccessControl(kIndexFocusAuto, 0, 0);
      return pDevExt->m_CurrentValue[kIndexFocusAuto] ? KSPROPERTY_CAMERACONTROL_FLAGS_AUTO
                                                      : KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
    case kAutoWhiteBalance:
      camera->AccessControl(kIndexWbTemperatureAuto, 0, 0);
      return pDevExt->WBTemperatureAuto.CurrentValue ? KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO
                                                     : KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    default:
      return KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  }
}

// The value an application sees: brightness and contrast without the low-light boost.
LONG PresentedValue(const PROPERTY_REQUEST& request, ULONG index) {
  // Example with a boost of 20: a cached brightness of 70 is shown as 50. A cached contrast of 30
  // is shown as 50.
  LONG cached = request.DevExt->m_CurrentValue[index];
  if (!LowLightActive(request.Camera)) return cached;
  if (index == 0) {
    return (cached == kBrightnessCeiling && g_bBrightnessClipped) ? g_SavedBrightness : cached - g_LowLightBoost;
  }
  if (index == 1) {
    return (cached == kContrastFloor && g_bContrastClipped) ? g_SavedContrast : cached + g_LowLightBoost;
  }
  return cached;
}

// The value the camera gets in low-light mode, with the clip recorded.
LONG BoostedValue(const PROPERTY_REQUEST& request, ULONG index, LONG value) {
  // Example with a boost of 20: a request for brightness 90 gives 110, which is clipped to 100 and
  // saves 90. A request for contrast 10 gives -10, which is clipped to 0 and saves 10. Each call
  // also clears the flag when no clip occurs.
  if (!LowLightActive(request.Camera)) return value;
  if (index == 0) {
    LONG v = value + g_LowLightBoost;
    g_bBrightnessClipped = v > kBrightnessCeiling;
    if (g_bBrightnessClipped) {
      g_SavedBrightness = value;
      v = kBrightnessCeiling;
    }
    return v;
  }
  if (index == 1) {
    LONG v = value - g_LowLightBoost;
    g_bContrastClipped = v < kContrastFloor;
    if (g_bContrastClipped) {
      g_SavedContrast = value;
      v = kContrastFloor;
    }
    return v;
  }
  return value;
}

// A control without a range record rejects every value. Both bounds are inclusive and compared as
// signed values.
BOOLEAN InRange(const PROPERTY_REQUEST& request, ULONG index, LONG value) {
  CONTROL_RANGE_RECORD* range = ControlRangeRecord(request.DevExt, index);
  if (!range) return FALSE;
  return value >= range->Stepping.Bounds.SignedMinimum && value <= range->Stepping.Bounds.SignedMaximum;
}

NTSTATUS WriteInRange(const PROPERTY_REQUEST& request, ULONG index, LONG value) {
  if (!InRange(request, index, value)) return STATUS_INVALID_PARAMETER;
  return request.Camera->AccessControl(index, 1, value);
}

// Exposure: with an auto-exposure mode, Flags chooses it first; in aperture priority the
// camera times the exposure and the value is left alone.
NTSTATUS SetExposure(const PROPERTY_REQUEST& request, LONG value, ULONG flags) {
  NTSTATUS status = STATUS_SUCCESS;
  // Without a declared auto mode, Flags is ignored and only the value is written.
  if (HasAutoMode(request.DevExt, kAutoExposure)) {
    LONG mode = flags == KSPROPERTY_CAMERACONTROL_FLAGS_AUTO ? kAeModeAperturePriority : kAeModeManual;
    status = request.Camera->AccessControl(kIndexAeMode, 1, mode);
  }
  // Tests the cached mode after the write above. When it reads 8, the exposure value is neither
  // range-checked nor written, and the status of the mode write is returned.
  if (request.DevExt->AEModeControl.CurrentValue == kAeModeAperturePriority) return status;
  return WriteInRange(request, 10, value);
}

NTSTATUS SetWhiteBalance(const PROPERTY_REQUEST& request, LONG value, ULONG flags) {
  if (HasAutoMode(request.DevExt, kAutoWhiteBalance)) {
    // The status of the auto write is dropped. The temperature is written in either mode, and its
    // status is the one returned.
    request.Camera->AccessControl(kIndexWbTemperatureAuto, 1, flags == KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO ? 1 : 0);
  }
  return WriteInRange(request, 6, value);
}

NTSTATUS SetPowerLineFrequency(const PROPERTY_REQUEST& request, LONG value) {
  DbgPrint("[AAF]set KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY(%d)\n", value);
  if (!InRange(request, CONTROL_INDEX_POWER_LINE, value)) {
    DbgPrint("[AAF]Invalid value: %d\n", value);
    return STATUS_INVALID_PARAMETER;
  }
  return request.Camera->AccessControl(CONTROL_INDEX_POWER_LINE, 1, value);
}

// The range check applies to the value as requested, before the boost. The boosted value is
// written back into the caller's record and then sent to the camera.
NTSTATUS SetBoosted(const PROPERTY_REQUEST& request, PKSPROPERTY_VIDEOPROCAMP_S record, ULONG index) {
  if (!InRange(request, index, record->Value)) return STATUS_INVALID_PARAMETER;
  record->Value = BoostedValue(request, index, record->Value);
  return request.Camera->AccessControl(index, 1, record->Value);
}

}  // namespace

NTSTATUS GetStandardControl(const PROPERTY_REQUEST& request) {
  const StandardControl* control = ControlOf(request);
  if (!control) return STATUS_NOT_IMPLEMENTED;
  // Flags and Capabilities default to manual. For a control with a declared auto mode,
  // Capabilities becomes auto and Flags comes from the camera.
  NTSTATUS status = SizeAnswer(request, sizeof(KSPROPERTY_VIDEOPROCAMP_S));
  if (!NT_SUCCESS(status)) return status;
  auto* record = static_cast<PKSPROPERTY_VIDEOPROCAMP_S>(request.Data);
  record->Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  record->Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  if (HasAutoMode(request.DevExt, control->autoMode)) {
    record->Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO;
    record->Flags = ReadAutoFlags(request, control->autoMode);
  }
  // The returned status is that of this read. The value still comes from the cache, with the
  // low-light boost removed, even when the read fails.
  status = request.Camera->AccessControl(control->index, 0, 0);
  record->Value = PresentedValue(request, control->index);
  return status;
}

NTSTATUS SetStandardControl(const PROPERTY_REQUEST& request) {
  const StandardControl* control = ControlOf(request);
  if (!control) return STATUS_NOT_IMPLEMENTED;
  NTSTATUS status = RecordFits(request, sizeof(KSPROPERTY_VIDEOPROCAMP_S));
  if (!NT_SUCCESS(status)) return status;
  auto* record = static_cast<PKSPROPERTY_VIDEOPROCAMP_S>(request.Data);
  // Focus has an auto mode but no path here: it falls through to WriteInRange, so a set request's
  // Flags never changes autofocus.
  switch (control->autoMode) {
    case kAutoExposure: return SetExposure(request, record->Value, record->Flags);
    case kAutoWhiteBalance: return SetWhiteBalance(request, record->Value, record->Flags);
    default: break;
  }
  if (control->index == CONTROL_INDEX_POWER_LINE) return SetPowerLineFrequency(request, record->Value);
  // Only brightness and contrast go through the boost; every other control is range-checked and
  // written as requested.
  if (control->index == 0 || control->index == 1) return SetBoosted(request, record, control->index);
  return WriteInRange(request, control->index, record->Value);
}
