// Property requests as an application sends them to the camera's filter: the standard
// controls by readable name (their range from basic support, their value and automatic mode
// from a GET), and the raw surface of every set by name or GUID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ks.h>
#include <ksmedia.h>

#include "ks_client.h"

namespace lumacapctl {

// The sets an application knows by name; the extension-unit sets go by their GUID.
struct NamedSet {
  const char* name;
  GUID guid;
};
const std::vector<NamedSet>& NamedSets();
std::string GuidString(const GUID& guid);             // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
bool ParseGuid(std::string_view text, GUID* guid);    // with or without braces
bool ParseSet(std::string_view text, GUID* guid);     // a set's name or GUID
std::string SetName(const GUID& guid);                // its name, or its GUID

// How a control's automatic mode shows.
enum class AutoKind {
  None,
  Flags,      // Flags and Capabilities of the record (exposure, white balance, focus)
  ZeroValue,  // the value 0 (power-line frequency: the driver's anti-flicker)
};

struct ControlName {
  const char* name;
  GUID set;
  ULONG id;
  AutoKind auto_kind;
  bool auto_settable;  // NAME=auto is sent as the property's automatic flag or value
};
const std::vector<ControlName>& ControlNames();
const ControlName* FindControl(std::string_view name);

// A control as the filter describes it; present is false when the filter has no such item.
struct ControlRange {
  NTSTATUS status = STATUS_SUCCESS;
  bool present = false;
  int32_t min = 0, max = 0, step = 0, def = 0;
};
ControlRange DescribeControl(harness::ks::FilterHandle filter, const ControlName& control);

struct ControlValue {
  NTSTATUS status = STATUS_SUCCESS;
  int32_t value = 0;
  uint32_t flags = 0;
  uint32_t capabilities = 0;
};
ControlValue GetControl(harness::ks::FilterHandle filter, const ControlName& control);
NTSTATUS SetControl(harness::ks::FilterHandle filter, const ControlName& control, int32_t value, bool automatic);

// Whether the record reports an automatic mode for the control (Flags and Capabilities) and
// whether it is on, from a value read. The power-line frequency has none: its value 0 is the
// driver's automatic anti-flicker (DriverAntiFlicker).
bool HasAutoMode(const ControlName& control, const ControlValue& value);
bool AutoModeOn(const ControlName& control, const ControlValue& value);
bool DriverAntiFlicker(const ControlName& control, const ControlValue& value);
// The camera runs the control's automatic mode and this control cannot turn it off: a manual
// value would be kept by the driver but never reach the camera.
bool KeptAutomatic(const ControlName& control, const ControlValue& value);
// The value lies on the control's step counted from its minimum (a step below 2 takes all);
// otherwise *below and *above are the nearest values on the step.
bool OnStep(const ControlRange& range, int64_t value, int64_t* below, int64_t* above);

}  // namespace lumacapctl
