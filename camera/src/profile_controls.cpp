#include "profile_controls.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "controls.h"

namespace camera {
namespace {

struct Limits {
  int64_t min;
  int64_t max;
};

// What a numeric field of `size` bytes holds on the wire. An unsigned four-byte field stops
// at the largest LONG: the driver reports every range in LONGs.
Limits FieldLimits(const Field& f) {
  const int bits = 8 * f.size;
  if (f.is_signed) return {-(int64_t{1} << (bits - 1)), (int64_t{1} << (bits - 1)) - 1};
  return {0, f.size == 4 ? int64_t{INT32_MAX} : (int64_t{1} << bits) - 1};
}

// The JSON node of field `i`'s value: the value itself, or element `i` of a per-field array.
JsonNode FieldNode(const JsonNode& values, size_t i) { return values.IsArray() ? values.Elements()[i] : values; }

std::string List(const std::vector<int>& numbers) {
  std::string out;
  for (int n : numbers) out += (out.empty() ? "" : ", ") + std::to_string(n);
  return out;
}

const UnitInfo& ControlUnit(const JsonNode& j, const ControlConfig& config, const Layout& layout) {
  const UnitInfo* unit = layout.Unit(config.unit);
  if (unit == nullptr || !unit->type) {
    std::vector<int> ids;
    for (const UnitInfo& u : layout.units) {
      if (u.type) ids.push_back(u.id);
    }
    j["unit"].Fail("the id of a unit with controls (" + List(ids) + ")");
  }
  if (!unit->Has(config.selector)) {
    std::vector<int> selectors;
    for (int s = 1; s <= 32; ++s) {
      if (unit->Has(static_cast<uint8_t>(s))) selectors.push_back(s);
    }
    j["selector"].Fail("a control selector unit " + std::to_string(config.unit) + " declares (" + List(selectors) + ")");
  }
  return *unit;
}

// Each value given for `member` (one per field) within its field's wire limits; a step
// (`positive`) above 0 too.
void CheckFieldValues(const JsonNode& j, const char* member, const std::vector<int64_t>& values,
                      const Control& control, bool positive = false) {
  if (values.empty()) return;
  const JsonNode node = j[member];
  if (values.size() > control.fields.size()) {
    node.Fail(std::to_string(control.fields.size()) + (control.fields.size() == 1 ? " value" : " values, one per field"));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const Field& f = control.fields[i];
    if (f.size > 4) node.Fail("no value (the control's " + std::to_string(f.size) + " bytes are not a number)");
    const Limits limits = FieldLimits(f);
    FieldNode(node, i).Number(positive ? std::max<int64_t>(limits.min, 1) : limits.min, limits.max);
  }
}

// A range's minimum at most its maximum, and its default within them; the value told is one
// the profile gave (the built-in ones hold).
void CheckRange(const JsonNode& j, const ControlConfig& config, const Control& control) {
  if (control.kind != ControlKind::Range) return;
  for (size_t i = 0; i < control.fields.size() && control.fields[i].size <= 4; ++i) {
    const Field& f = control.fields[i];
    const bool min_given = i < config.min.size(), max_given = i < config.max.size(), def_given = i < config.def.size();
    if (f.min > f.max) {
      if (max_given) FieldNode(j["max"], i).Fail("a maximum of at least the minimum " + std::to_string(f.min));
      FieldNode(j["min"], i).Fail("a minimum of at most the maximum " + std::to_string(f.max));
    }
    if (f.def >= f.min && f.def <= f.max) continue;
    if (def_given) FieldNode(j["def"], i).Fail("a default in " + std::to_string(f.min) + ".." + std::to_string(f.max));
    if (f.def < f.min && min_given) FieldNode(j["min"], i).Fail("a minimum of at most the default " + std::to_string(f.def));
    FieldNode(j["max"], i).Fail("a maximum of at least the default " + std::to_string(f.def));
  }
}

}  // namespace

void CheckControlConfig(const JsonNode& j, const ControlConfig& config, const Layout& layout) {
  const UnitInfo& unit = ControlUnit(j, config, layout);
  const Control control = ConfiguredControl(*unit.type, config.selector, &config);
  CheckFieldValues(j, "min", config.min, control);
  CheckFieldValues(j, "max", config.max, control);
  CheckFieldValues(j, "res", config.res, control, true);
  CheckFieldValues(j, "def", config.def, control);
  CheckRange(j, config, control);
}

}  // namespace camera
