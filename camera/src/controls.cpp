/*
 * Models the camera's adjustable controls. A built-in table gives each known selector its byte
 * layout, capability bits and per-field min, max, resolution and default, and profile overrides
 * may replace any of these. Controls::Configure builds one Control per unit and selector that the
 * layout declares and seeds its current bytes from the defaults. Request then answers GET requests
 * by encoding one Field member little-endian into a reply, and answers SET_CUR by decoding the
 * host's bytes and checking them before storing. Auto rules tie a manual control to its automatic
 * mode, so GET_INFO and SET_CUR reflect whether that mode currently overrides it.
 */
#include "controls.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace camera {
namespace {

// One field of a table row: its width in bytes, whether its top bit is a sign, and the range,
// resolution and default that become the Field members; offsets are not stored here but derived by
// FromRow.
struct FieldRow {
  uint8_t size;
  bool is_signed;
  int32_t min, max, res, def;
};

// Only the first field_count entries of fields are read, so the unused slots of a row never
// matter.
struct ControlRow {
  UnitType type;
  uint8_t selector;
  uint8_t info;
  ControlKind kind;
  uint8_t field_count;
  std::array<FieldRow, 4> fields;
};

// Short aliases that keep each kBuiltIn row on one line; GS marks a control readable and writable,
// G read-only.
constexpr UnitType CT = UnitType::Camera;
constexpr UnitType PU = UnitType::Processing;
constexpr UnitType XU = UnitType::Extension;
constexpr uint8_t GS = uvc::kInfoGet | uvc::kInfoSet;
constexpr uint8_t G = uvc::kInfoGet;
constexpr ControlKind R = ControlKind::Range;

// Field builders: 8-bit fields always get resolution 1, while 16-bit ones take it as an argument.
constexpr FieldRow U8(int32_t min, int32_t max, int32_t def) { return {1, false, min, max, 1, def}; }
constexpr FieldRow S8(int32_t min, int32_t max, int32_t def) { return {1, true, min, max, 1, def}; }
constexpr FieldRow U16(int32_t min, int32_t max, int32_t res, int32_t def) { return {2, false, min, max, res, def}; }
constexpr FieldRow S16(int32_t min, int32_t max, int32_t res, int32_t def) { return {2, true, min, max, res, def}; }

// Ranges of a typical 2 MP webcam sensor.
constexpr ControlRow kBuiltIn[] = {
    {CT, uvc::kCtScanningMode, GS, R, 1, {U8(0, 1, 0)}},
    // Auto-exposure mode: 1 manual, 2 auto, 4 shutter priority, 8 aperture priority.
    {CT, uvc::kCtAeMode, GS | uvc::kInfoAutoUpdate, ControlKind::Bitmap, 1, {FieldRow{1, false, 0, 0, 0x09, 8}}},
    {CT, uvc::kCtAePriority, GS, R, 1, {U8(0, 1, 0)}},
    {CT, uvc::kCtExposureAbsolute, GS | uvc::kInfoAutoUpdate, R, 1, {FieldRow{4, false, 1, 10000, 1, 312}}},
    {CT, uvc::kCtExposureRelative, GS, R, 1, {S8(-1, 1, 0)}},
    {CT, uvc::kCtFocusAbsolute, GS | uvc::kInfoAutoUpdate, R, 1, {U16(0, 250, 5, 0)}},
    {CT, uvc::kCtFocusRelative, GS, R, 2, {S8(-1, 1, 0), U8(1, 1, 1)}},
    {CT, uvc::kCtFocusAuto, GS, R, 1, {U8(0, 1, 1)}},
    {CT, uvc::kCtIrisAbsolute, GS, R, 1, {U16(0, 100, 1, 0)}},
    {CT, uvc::kCtIrisRelative, GS, R, 1, {S8(-1, 1, 0)}},
    {CT, uvc::kCtZoomAbsolute, GS, R, 1, {U16(100, 500, 1, 100)}},
    {CT, uvc::kCtZoomRelative, GS, R, 3, {S8(-1, 1, 0), U8(0, 1, 0), U8(1, 1, 1)}},
    {CT, uvc::kCtPanTiltAbsolute, GS, R, 2,
     {FieldRow{4, true, -180 * 3600, 180 * 3600, 3600, 0}, FieldRow{4, true, -180 * 3600, 180 * 3600, 3600, 0}}},
    {CT, uvc::kCtPanTiltRelative, GS, R, 4, {S8(-1, 1, 0), U8(1, 1, 1), S8(-1, 1, 0), U8(1, 1, 1)}},
    {CT, uvc::kCtRollAbsolute, GS, R, 1, {S16(-180, 180, 1, 0)}},
    {CT, uvc::kCtRollRelative, GS, R, 2, {S8(-1, 1, 0), U8(1, 1, 1)}},
    {CT, uvc::kCtPrivacy, GS | uvc::kInfoAutoUpdate, R, 1, {U8(0, 1, 0)}},

    {PU, uvc::kPuBacklightCompensation, GS, R, 1, {U16(0, 2, 1, 1)}},
    {PU, uvc::kPuBrightness, GS, R, 1, {S16(0, 100, 1, 50)}},
    {PU, uvc::kPuContrast, GS, R, 1, {U16(0, 100, 1, 50)}},
    {PU, uvc::kPuGain, GS, R, 1, {U16(0, 100, 1, 0)}},
    {PU, uvc::kPuPowerLineFrequency, GS, R, 1, {U8(0, 2, 1)}},
    {PU, uvc::kPuHue, GS, R, 1, {S16(-180, 180, 1, 0)}},
    {PU, uvc::kPuSaturation, GS, R, 1, {U16(0, 100, 1, 64)}},
    {PU, uvc::kPuSharpness, GS, R, 1, {U16(0, 100, 1, 50)}},
    {PU, uvc::kPuGamma, GS, R, 1, {U16(72, 500, 1, 100)}},
    {PU, uvc::kPuWhiteBalanceTemperature, GS | uvc::kInfoAutoUpdate, R, 1, {U16(2800, 6500, 10, 4600)}},
    {PU, uvc::kPuWhiteBalanceTemperatureAuto, GS, R, 1, {U8(0, 1, 1)}},
    {PU, uvc::kPuWhiteBalanceComponent, GS | uvc::kInfoAutoUpdate, R, 2, {U16(0, 1023, 1, 256), U16(0, 1023, 1, 256)}},
    {PU, uvc::kPuWhiteBalanceComponentAuto, GS, R, 1, {U8(0, 1, 1)}},
    {PU, uvc::kPuDigitalMultiplier, GS, R, 1, {U16(100, 400, 1, 100)}},
    {PU, uvc::kPuDigitalMultiplierLimit, GS, R, 1, {U16(100, 400, 1, 400)}},
    {PU, uvc::kPuHueAuto, GS, R, 1, {U8(0, 1, 0)}},
    {PU, uvc::kPuAnalogVideoStandard, G, R, 1, {U8(0, 0, 0)}},
    {PU, uvc::kPuAnalogLockStatus, G, R, 1, {U8(0, 1, 0)}},

    // The maker's unit: register and command records are opaque bytes (the chip answers
    // them); selector 9 is the sensor's exposure value.
    {XU, uvc::kXuRegister, GS, R, 1, {FieldRow{uvc::kXuRegisterLength, false, 0, 0, 0, 0}}},
    {XU, uvc::kXuCommand, GS, R, 1, {FieldRow{uvc::kXuCommandLength, false, 0, 0, 0, 0}}},
    {XU, uvc::kXuExposureValue, G, R, 1, {U16(0, 0xFFFF, 1, 8)}},
};

// A manual control that its automatic mode overrides: while (controller value & mask) != 0
// SET_CUR of the control is refused with "wrong state".
struct AutoRule {
  UnitType type;
  uint8_t selector;
  // Selector of the mode control on the same unit id; only the first byte of its current value is
  // tested.
  uint8_t controller;
  uint8_t mask;
};

// Example: auto-exposure mode defaults to 8, and 8 & 0x0A is nonzero, so absolute exposure refuses
// SET_CUR until the host sets the mode to 1 (1 & 0x0A is 0).
constexpr AutoRule kAutoRules[] = {
    {CT, uvc::kCtExposureAbsolute, uvc::kCtAeMode, 0x0A},
    {CT, uvc::kCtFocusAbsolute, uvc::kCtFocusAuto, 0x01},
    {PU, uvc::kPuWhiteBalanceTemperature, uvc::kPuWhiteBalanceTemperatureAuto, 0x01},
    {PU, uvc::kPuWhiteBalanceComponent, uvc::kPuWhiteBalanceComponentAuto, 0x01},
};

// Lays the fields end to end in table order, so each offset is the sum of the earlier sizes and
// length is the total: pan/tilt absolute's two 4-byte fields sit at offsets 0 and 4, with length
// 8.
Control FromRow(const ControlRow& row) {
  Control c;
  c.unit_type = row.type;
  c.selector = row.selector;
  c.info = row.info;
  c.kind = row.kind;
  uint8_t offset = 0;
  for (uint8_t i = 0; i < row.field_count; ++i) {
    const FieldRow& f = row.fields[i];
    c.fields.push_back({offset, f.size, f.is_signed, f.min, f.max, f.res, f.def});
    offset = static_cast<uint8_t>(offset + f.size);
  }
  c.length = offset;
  return c;
}

// An opaque control of an extension unit: `length` bytes, any value.
Control OpaqueControl(uint8_t selector, uint8_t length) {
  Control c;
  c.unit_type = XU;
  c.selector = selector;
  c.info = GS;
  c.length = length;
  // A single field spans the whole value; when length exceeds 4 it is not Numeric, so encoding
  // leaves it zero, decoding reads 0 and SET_CUR accepts any bytes.
  c.fields.push_back({0, length, false, 0, 0, 0, 0});
  return c;
}

// Fields wider than 4 bytes are handled as opaque bytes rather than numbers.
bool Numeric(const Field& f) { return f.size <= 4; }

// Assembles the field little-endian and sign-extends from its top bit: a signed 1-byte field
// holding 0xFF reads as -1, an unsigned one as 255. The caller must supply at least offset + size
// readable bytes.
int64_t ReadField(const Field& f, const uint8_t* p) {
  uint64_t v = 0;
  for (uint8_t i = 0; i < f.size && i < 8; ++i) v |= uint64_t{p[f.offset + i]} << (8 * i);
  if (f.is_signed && f.size < 8 && (v >> (8 * f.size - 1)) & 1) v |= ~uint64_t{0} << (8 * f.size);
  return static_cast<int64_t>(v);
}

// An override with a different nonzero length discards the table layout for one opaque field of
// that length. Then info, if given, replaces the capability bits, and each of the min, max, res
// and def lists is applied to the fields by position; values past the last field are ignored, and
// fields without a value keep theirs.
void ApplyOverride(Control& c, const ControlConfig& config) {
  if (config.length != 0 && config.length != c.length) c = OpaqueControl(c.selector, config.length);
  if (config.info) c.info = *config.info;
  const auto take = [&](const std::vector<int64_t>& values, int64_t Field::*member) {
    for (size_t i = 0; i < values.size() && i < c.fields.size(); ++i) c.fields[i].*member = values[i];
  };
  take(config.min, &Field::min);
  take(config.max, &Field::max);
  take(config.res, &Field::res);
  take(config.def, &Field::def);
}

// The first matching entry wins, so a later duplicate for the same unit and selector is ignored.
const ControlConfig* FindConfig(const std::vector<ControlConfig>& configs, uint8_t unit, uint8_t selector) {
  for (const ControlConfig& s : configs) {
    if (s.unit == unit && s.selector == selector) return &s;
  }
  return nullptr;
}

}  // namespace

// Linear scan of the table. An unknown extension-unit selector becomes a 2-byte opaque control,
// while an unknown camera or processing selector yields length 0, which Configure drops.
Control BuiltInControl(UnitType type, uint8_t selector) {
  for (const ControlRow& row : kBuiltIn) {
    if (row.type == type && row.selector == selector) return FromRow(row);
  }
  return type == XU ? OpaqueControl(selector, 2) : Control{};
}

Control ConfiguredControl(UnitType type, uint8_t selector, const ControlConfig* config) {
  Control c = BuiltInControl(type, selector);
  if (config != nullptr) ApplyOverride(c, *config);
  return c;
}

// Writes the `length` bytes of a control's value whose fields hold `which` to `out`.
void EncodeFieldsTo(const std::vector<Field>& fields, uint8_t length, int64_t Field::*which, uint8_t* out) {
  // Zero-fills first, so opaque fields and gaps read as zero. Each numeric field is then written
  // little-endian and truncated to its size: def -1 in a 1-byte field becomes 0xFF, and 312 in a
  // 4-byte field becomes 38 01 00 00. Bytes at or past length are never written.
  std::fill_n(out, length, 0);
  for (const Field& f : fields) {
    if (!Numeric(f)) continue;
    const uint64_t v = static_cast<uint64_t>(f.*which);
    for (uint8_t i = 0; i < f.size && f.offset + i < length; ++i) out[f.offset + i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

std::vector<uint8_t> EncodeFields(const std::vector<Field>& fields, uint8_t length, int64_t Field::*which) {
  std::vector<uint8_t> out(length);
  EncodeFieldsTo(fields, length, which, out.data());
  return out;
}

// One value per field, in field order, with 0 for opaque fields; data must hold at least the
// control's length bytes.
std::vector<int64_t> DecodeFields(const std::vector<Field>& fields, const uint8_t* data) {
  std::vector<int64_t> out;
  for (const Field& f : fields) out.push_back(Numeric(f) ? ReadField(f, data) : 0);
  return out;
}

// Rebuilds the whole map, so controls from an earlier call do not survive. Units without a type
// and selectors above 32 are never considered.
void Controls::Configure(const Layout& layout, const std::vector<ControlConfig>& overrides) {
  controls_.clear();
  for (const UnitInfo& unit : layout.units) {
    if (!unit.type) continue;
    for (uint8_t selector = 1; selector <= 32; ++selector) {
      if (!unit.Has(selector)) continue;
      Control c = ConfiguredControl(*unit.type, selector, FindConfig(overrides, unit.id, selector));
      // Drops selectors that neither the table nor an override describes.
      if (c.length == 0) continue;
      // Current values start at the defaults, so GET_CUR before any SET_CUR matches GET_DEF.
      c.current = EncodeFields(c.fields, c.length, &Field::def);
      // A repeated unit id replaces the earlier unit's control for the same selector.
      controls_.insert_or_assign(std::make_pair(unit.id, selector), std::move(c));
    }
  }
}

const Control* Controls::Find(uint8_t unit, uint8_t selector) const {
  const auto it = controls_.find({unit, selector});
  return it == controls_.end() ? nullptr : &it->second;
}

// Mutable twin of Find, used by Request and Force.
Control* Controls::Lookup(uint8_t unit, uint8_t selector) {
  const auto it = controls_.find({unit, selector});
  return it == controls_.end() ? nullptr : &it->second;
}

void Controls::Force(uint8_t unit, uint8_t selector, const std::vector<uint8_t>& value) {
  Control* c = Lookup(unit, selector);
  if (c == nullptr) return;
  c->current = value;
  // Pads with zeros or truncates, so current always holds exactly length bytes, which GET_CUR and
  // DecodeFields rely on.
  c->current.resize(c->length, 0);
}

std::vector<int64_t> Controls::Current(uint8_t unit, uint8_t selector) const {
  const Control* c = Find(unit, selector);
  return c == nullptr ? std::vector<int64_t>{} : DecodeFields(c->fields, c->current.data());
}

// Checks only the controller with the rule's selector on the same unit id; a missing controller
// never disables the control.
bool Controls::DisabledByAuto(uint8_t unit, const Control& c) const {
  for (const AutoRule& rule : kAutoRules) {
    if (rule.type != c.unit_type || rule.selector != c.selector) continue;
    const Control* controller = Find(unit, rule.controller);
    if (controller != nullptr && (controller->current[0] & rule.mask) != 0) return true;
  }
  return false;
}

RequestOutcome Controls::Request(uint8_t unit, uint8_t selector, uint8_t request, uint8_t* data, uint16_t length) {
  Control* c = Lookup(unit, selector);
  // Every request except SET_CUR, including unknown codes, goes to Get, which rejects what it does
  // not handle.
  if (c == nullptr) return {uvc::kErrInvalidControl, 0};
  if (request == uvc::kSetCur) return Set(unit, *c, data, length);
  return Get(unit, *c, request, data, length);
}

RequestOutcome Controls::Get(uint8_t unit, const Control& c, uint8_t request, uint8_t* data, uint16_t length) const {
  // Each case fills answer before anything is copied to data, so a refused request writes nothing
  // to the host's buffer.
  std::array<uint8_t, 256> answer;  // a control is at most 255 bytes long
  size_t size = c.length;
  switch (request) {
    case uvc::kGetCur:
      size = std::min(c.current.size(), answer.size());
      std::copy_n(c.current.begin(), size, answer.begin());
      break;
    case uvc::kGetDef: EncodeFieldsTo(c.fields, c.length, &Field::def, answer.data()); break;
    case uvc::kGetRes: EncodeFieldsTo(c.fields, c.length, &Field::res, answer.data()); break;
    case uvc::kGetMin:
    case uvc::kGetMax:
      // Bitmap controls have no MIN or MAX; their allowed values come only from GET_RES.
      if (c.kind == ControlKind::Bitmap) return {uvc::kErrInvalidRequest, 0};
      EncodeFieldsTo(c.fields, c.length, request == uvc::kGetMin ? &Field::min : &Field::max, answer.data());
      // Opaque fields report all ones as their maximum, while the zero fill makes their minimum
      // all zeros.
      if (request == uvc::kGetMax) {
        for (const Field& f : c.fields) {
          for (uint8_t i = 0; !Numeric(f) && i < f.size && f.offset + i < c.length; ++i) answer[f.offset + i] = 0xFF;
        }
      }
      break;
    case uvc::kGetLen:
      // Two bytes, little-endian; length is a single byte, so the high byte is always 0.
      answer[0] = c.length;
      answer[1] = 0;
      size = 2;
      break;
    case uvc::kGetInfo:
      // The disabled-by-auto bit is computed on each request from the controller's current value
      // and is never stored in info.
      answer[0] = static_cast<uint8_t>(c.info | (DisabledByAuto(unit, c) ? uvc::kInfoDisabledByAuto : 0));
      size = 1;
      break;
    default: return {uvc::kErrInvalidRequest, 0};
  }
  // Controls without the GET capability refuse GET_CUR; the check follows the switch, so unknown
  // request codes have already returned the same error.
  if ((c.info & uvc::kInfoGet) == 0 && request == uvc::kGetCur) return {uvc::kErrInvalidRequest, 0};
  // The reply is truncated to the host's wLength: GET_LEN with length 1 returns only the low byte
  // and reports 1.
  const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(size));
  std::memcpy(data, answer.data(), n);
  return {uvc::kErrNone, n};
}

RequestOutcome Controls::Set(uint8_t unit, Control& c, const uint8_t* data, uint16_t length) {
  // A short payload is refused, while bytes beyond length are accepted and ignored.
  if ((c.info & uvc::kInfoSet) == 0 || length < c.length) return {uvc::kErrInvalidRequest, 0};
  if (DisabledByAuto(unit, c)) return {uvc::kErrWrongState, 0};
  const std::vector<int64_t> values = DecodeFields(c.fields, data);
  for (size_t i = 0; i < c.fields.size(); ++i) {
    const Field& f = c.fields[i];
    if (!Numeric(f)) continue;
    // A bitmap value must have exactly one bit set, and that bit must lie in res. For
    // auto-exposure mode (res 0x09), 1 and 8 pass, 4 fails the mask, and 3 is not a single bit.
    // Range fields are checked only against min and max, not against res steps.
    const bool ok = c.kind == ControlKind::Bitmap ? (values[i] != 0 && (values[i] & (values[i] - 1)) == 0 &&
                                                     (values[i] & f.res) == values[i])
                                                  : values[i] >= f.min && values[i] <= f.max;
    if (!ok) return {uvc::kErrOutOfRange, 0};
  }
  // The value is stored only after every field passes, so a refused SET_CUR leaves the current
  // value unchanged.
  c.current.assign(data, data + c.length);
  return {uvc::kErrNone, 0};
}

}  // namespace camera
