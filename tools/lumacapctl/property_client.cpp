/*
 * Maps the command line's words for property sets and camera controls to kernel-streaming set
 * GUIDs and property ids. It reads, describes and sets those controls through harness::ks on a
 * filter handle. A set is given either as a word from the table or as a GUID in text, and SetName
 * turns a GUID back into its word when it has one. Video-proc-amp and camera-control properties
 * alike are read and written with one KSPROPERTY_VIDEOPROCAMP_S record. The auto-mode helpers
 * interpret that record's flags and capabilities according to each control's AutoKind.
 */
#include "property_client.h"

#include <cstdio>
#include <cstring>

#include "property_sets.h"

namespace lumacapctl {
namespace {

// What basic support answers for a standard control: the description, a stepped range and a
// default, each list after its header.
constexpr size_t kSupportSize = sizeof(KSPROPERTY_DESCRIPTION) + 2 * sizeof(KSPROPERTY_MEMBERSHEADER) +
                                sizeof(KSPROPERTY_STEPPING_LONG) + sizeof(LONG);

const GUID kVideoProcAmp = PROPSETID_VIDCAP_VIDEOPROCAMP;
const GUID kCameraControl = PROPSETID_VIDCAP_CAMERACONTROL;

// Returns a hex digit's value in either case, and -1 for any other character. ParseGuid refuses
// the text on -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The word names for property sets, searched in order by ParseSet and SetName.
const std::vector<NamedSet>& NamedSets() {
  static const std::vector<NamedSet> sets = {
      {"cameracontrol", PROPSETID_VIDCAP_CAMERACONTROL}, {"videoprocamp", PROPSETID_VIDCAP_VIDEOPROCAMP},
      {"videocontrol", PROPSETID_VIDCAP_VIDEOCONTROL},   {"asicregister", PROPSETID_CUSTOM_ASICREGISTER},
      {"customprop", PROPSETID_CUSTOM_PROP},             {"digitalzoom", PROPSETID_CUSTOM_DIGITALZOOM},
  };
  return sets;
}

// Writes the braced form in upper-case hex: Data1 as 8 digits, Data2 and Data3 as 4 each, and the
// 8 bytes of Data4 as 2 then 6. That makes 38 characters, which fit the 40-byte buffer with the
// terminator.
std::string GuidString(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

bool ParseGuid(std::string_view text, GUID* guid) {
  // Braces are optional. A braced 38-character form is cut to its inner 36 characters before the
  // dash positions are checked.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  std::string digits;
  for (char c : text) {
    if (c == '-') continue;
    if (HexDigit(c) < 0) return false;
    digits += c;
  }
  uint8_t b[16];
  // The digits are read in pairs, each pair giving one byte, high digit first.
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(HexDigit(digits[2 * i]) * 16 + HexDigit(digits[2 * i + 1]));
  // The first three fields are read big-endian, as the text shows them, so "12345678-..." gives
  // Data1 0x12345678. The eight bytes of Data4 are copied in text order.
  guid->Data1 = (ULONG{b[0]} << 24) | (ULONG{b[1]} << 16) | (ULONG{b[2]} << 8) | b[3];
  guid->Data2 = static_cast<USHORT>((b[4] << 8) | b[5]);
  guid->Data3 = static_cast<USHORT>((b[6] << 8) | b[7]);
  std::memcpy(guid->Data4, b + 8, 8);
  return true;
}

// The table of words is tried first, so a word in the table wins. Any other text must parse as a
// GUID.
bool ParseSet(std::string_view text, GUID* guid) {
  for (const NamedSet& s : NamedSets()) {
    if (text == s.name) {
      *guid = s.guid;
      return true;
    }
  }
  return ParseGuid(text, guid);
}

std::string SetName(const GUID& guid) {
  for (const NamedSet& s : NamedSets()) {
    if (IsEqualGUID(guid, s.guid)) return s.name;
  }
  // A GUID without a word comes back in braced form, which ParseSet accepts again.
  return GuidString(guid);
}

// Each entry holds the command-line word, the property set, the property id, how automatic mode
// shows in a reading, and whether automatic mode can be set through SetControl.
const std::vector<ControlName>& ControlNames() {
  static const std::vector<ControlName> names = {
      {"brightness", kVideoProcAmp, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, AutoKind::None, false},
      {"contrast", kVideoProcAmp, KSPROPERTY_VIDEOPROCAMP_CONTRAST, AutoKind::None, false},
      {"hue", kVideoProcAmp, KSPROPERTY_VIDEOPROCAMP_HUE, AutoKind::None, false},
      {"saturation", kVideoProcAmp, KSPROPERTY_VIDEOPROCAMP_SATURATION, AutoKind::None, false},
      {"sharpness", kVideoProcAmp, KSPROPERTY_VIDEOPROCAMP_SHARPNESS, AutoKind::None, false},
      {"gamma", kVideoProcAmp, KSPROPERTY_VIDEOPROCAMP_GAMMA, AutoKind::None, false},
      {"white_balance", kVideoProcAmp, KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, AutoKind::Flags, true},
      {"backlight_compensation", kVideoProcAmp, KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION, AutoKind::None, false},
      {"gain", kVideoProcAmp, KSPROPERTY_VIDEOPROCAMP_GAIN, AutoKind::None, false},
      {"power_line_frequency", kVideoProcAmp, KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY, AutoKind::ZeroValue, true},
      {"exposure", kCameraControl, KSPROPERTY_CAMERACONTROL_EXPOSURE, AutoKind::Flags, true},
      // The camera-control property reports automatic focus but does not switch it.
      {"focus", kCameraControl, KSPROPERTY_CAMERACONTROL_FOCUS, AutoKind::Flags, false},
      {"iris", kCameraControl, KSPROPERTY_CAMERACONTROL_IRIS, AutoKind::None, false},
      {"zoom", kCameraControl, KSPROPERTY_CAMERACONTROL_ZOOM, AutoKind::None, false},
      {"pan", kCameraControl, KSPROPERTY_CAMERACONTROL_PAN, AutoKind::None, false},
      {"tilt", kCameraControl, KSPROPERTY_CAMERACONTROL_TILT, AutoKind::None, false},
      {"roll", kCameraControl, KSPROPERTY_CAMERACONTROL_ROLL, AutoKind::None, false},
      {"privacy", kCameraControl, KSPROPERTY_CAMERACONTROL_PRIVACY, AutoKind::None, false},
  };
  return names;
}

// Uses exact, case-sensitive matching and returns nullptr for an unknown word.
const ControlName* FindControl(std::string_view name) {
  for (const ControlName& c : ControlNames()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

ControlRange DescribeControl(harness::ks::FilterHandle filter, const ControlName& control) {
  std::vector<uint8_t> data(kSupportSize, 0);
  // The buffer is sized to kSupportSize and zero-filled before the basic-support call.
  harness::ks::PropertyResult r = harness::ks::BasicSupport(filter, control.set, control.id, 0, {}, data);
  ControlRange range;
  range.status = r.status;
  // A failed call, or a reply shorter than that layout, leaves present false and carries only the
  // status.
  if (!NT_SUCCESS(r.status) || r.bytes < kSupportSize) return range;
  range.present = true;
  KSPROPERTY_STEPPING_LONG stepping;
  // The stepping record follows the description and the first members header, and is copied out of
  // the byte buffer.
  const size_t at = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER);
  std::memcpy(&stepping, data.data() + at, sizeof(stepping));
  range.step = static_cast<int32_t>(stepping.SteppingDelta);
  range.min = stepping.Bounds.SignedMinimum;
  range.max = stepping.Bounds.SignedMaximum;
  // The default is the last LONG in the buffer, after the second members header.
  std::memcpy(&range.def, data.data() + kSupportSize - sizeof(LONG), sizeof(LONG));
  return range;
}

// The same record layout is used for the camera-control ids. Value, flags and capabilities are
// copied whatever the status, so callers should check status first.
ControlValue GetControl(harness::ks::FilterHandle filter, const ControlName& control) {
  KSPROPERTY_VIDEOPROCAMP_S record = {};
  harness::ks::PropertyResult r =
      harness::ks::GetProperty(filter, control.set, control.id, 0, harness::ks::PropertyBytes(record),
                               harness::ks::DataBytes(record));
  ControlValue value;
  value.status = r.status;
  value.value = record.Value;
  value.flags = record.Flags;
  value.capabilities = record.Capabilities;
  return value;
}

NTSTATUS SetControl(harness::ks::FilterHandle filter, const ControlName& control, int32_t value, bool automatic) {
  KSPROPERTY_VIDEOPROCAMP_S record = {};
  record.Value = value;
  // The value is sent whether the flag asks for automatic or manual mode.
  record.Flags = automatic ? KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO : KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  return harness::ks::SetProperty(filter, control.set, control.id, 0, harness::ks::PropertyBytes(record),
                                  harness::ks::DataBytes(record))
      .status;
}

// Only Flags-kind controls show an automatic mode, and only when the reply's capabilities include
// the auto flag.
bool HasAutoMode(const ControlName& control, const ControlValue& value) {
  return control.auto_kind == AutoKind::Flags && (value.capabilities & KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO);
}

bool AutoModeOn(const ControlName& control, const ControlValue& value) {
  return HasAutoMode(control, value) && (value.flags & KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO);
}

// A ZeroValue control is in this state exactly when its value is 0. Its flags are not consulted.
bool DriverAntiFlicker(const ControlName& control, const ControlValue& value) {
  return control.auto_kind == AutoKind::ZeroValue && value.value == 0;
}

// True when automatic mode is on but the table marks it as not settable, as for focus, so
// SetControl cannot switch it.
bool KeptAutomatic(const ControlName& control, const ControlValue& value) {
  return AutoModeOn(control, value) && !control.auto_settable;
}

// Steps of 0 or 1 accept any value. Otherwise the offset from min must be a whole number of steps.
// For example, min 0, step 10 and value 25 give rest 5, so below is 20 and above is 30.
bool OnStep(const ControlRange& range, int64_t value, int64_t* below, int64_t* above) {
  if (range.step < 2) return true;
  const int64_t offset = value - range.min;
  const int64_t rest = offset % range.step;
  if (rest == 0) return true;
  *below = value - rest;
  *above = *below + range.step;
  return false;
}

}  // namespace lumacapctl
