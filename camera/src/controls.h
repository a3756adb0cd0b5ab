// The controls of the camera terminal, the processing unit and the extension units:
// values, ranges, resolution, defaults and the class requests on them.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "camera/profile.h"
#include "layout.h"

namespace camera {

enum class ControlKind : uint8_t {
  Range,   // GET_MIN/MAX/RES/DEF; SET_CUR checked against min and max per field
  Bitmap,  // GET_RES is the bitmap of allowed values (auto-exposure mode); no MIN/MAX
};

struct Field {
  uint8_t offset = 0;
  uint8_t size = 0;
  bool is_signed = false;
  int64_t min = 0, max = 0, res = 1, def = 0;
};

struct Control {
  UnitType unit_type = UnitType::Processing;
  uint8_t selector = 0;
  uint8_t length = 0;
  uint8_t info = 0;
  ControlKind kind = ControlKind::Range;
  std::vector<Field> fields;
  std::vector<uint8_t> current;
};

// The outcome of a class request: an error code (uvc::kErrNone when it succeeded) and the
// bytes written for a device-to-host request.
struct RequestOutcome {
  uint8_t error = 0;
  uint32_t length = 0;
};

class Controls {
 public:
  // One control per selector that a unit's bmControls declares; ranges from `overrides`
  // first, then the built-in table.
  void Configure(const Layout& layout, const std::vector<ControlConfig>& overrides);

  RequestOutcome Request(uint8_t unit, uint8_t selector, uint8_t request, uint8_t* data, uint16_t length);

  const Control* Find(uint8_t unit, uint8_t selector) const;
  // Changes a current value without the checks of SET_CUR (the sensor moved it).
  void Force(uint8_t unit, uint8_t selector, const std::vector<uint8_t>& value);
  // The current value as one number per field.
  std::vector<int64_t> Current(uint8_t unit, uint8_t selector) const;

 private:
  Control* Lookup(uint8_t unit, uint8_t selector);
  bool DisabledByAuto(uint8_t unit, const Control& c) const;
  RequestOutcome Get(uint8_t unit, const Control& c, uint8_t request, uint8_t* data, uint16_t length) const;
  RequestOutcome Set(uint8_t unit, Control& c, const uint8_t* data, uint16_t length);

  std::map<std::pair<uint8_t, uint8_t>, Control> controls_;
};

// The built-in description of a control (length, fields, ranges); nullopt-like empty
// control (length 0) when the selector is unknown for that unit type.
Control BuiltInControl(UnitType type, uint8_t selector);

// The built-in control with a profile's `config` (null for none) laid over it.
Control ConfiguredControl(UnitType type, uint8_t selector, const ControlConfig* config);

std::vector<uint8_t> EncodeFields(const std::vector<Field>& fields, uint8_t length, int64_t Field::*which);
std::vector<int64_t> DecodeFields(const std::vector<Field>& fields, const uint8_t* data);

}  // namespace camera
