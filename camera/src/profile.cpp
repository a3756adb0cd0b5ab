#include "camera/profile.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "camera/input_file.h"

namespace camera {
namespace {

using nlohmann::json;

constexpr uint32_t k30 = 333333, k20 = 500000, k15 = 666666, k10 = 1000000, k5 = 2000000;

const std::vector<uint32_t> kCommon = {k30, k15, k10};

std::vector<FrameConfig> Frames(const std::vector<std::pair<uint16_t, uint16_t>>& sizes,
                              const std::vector<uint32_t>& intervals) {
  std::vector<FrameConfig> out;
  for (const auto& [w, h] : sizes) out.push_back({w, h, intervals});
  return out;
}

FormatConfig DefaultYuy2() {
  FormatConfig f;
  f.type = FormatType::Yuy2;
  f.frames = {{640, 480, {k30, k15, k10, k5}}};
  for (FrameConfig& fr : Frames({{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 360}}, kCommon)) f.frames.push_back(fr);
  f.frames.push_back({800, 600, {k20, k15, k10, k5}});
  f.frames.push_back({1280, 720, {k10, k5}});
  f.stills = {{640, 480}, {1280, 720}};
  return f;
}

FormatConfig DefaultMjpeg() {
  FormatConfig f;
  f.type = FormatType::Mjpeg;
  f.frames = Frames({{640, 480}, {160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 360}, {800, 600},
                     {1280, 720}, {1920, 1080}},
                    kCommon);
  f.stills = {{640, 480}, {1280, 720}, {1920, 1080}};
  return f;
}

// --- JSON helpers ---

// An object whose keys are all known ones: a misspelt key is an error, not a silent default.
void CheckKeys(const json& j, const char* what, std::initializer_list<const char*> known) {
  if (!j.is_object()) throw std::runtime_error(std::string(what) + ": expected an object, got " + j.type_name());
  for (const auto& [key, value] : j.items()) {
    if (std::find_if(known.begin(), known.end(), [&key = key](const char* k) { return key == k; }) == known.end()) {
      throw std::runtime_error(std::string(what) + ": unknown key \"" + key + "\"");
    }
  }
}

uint64_t Number(const json& j) {
  if (j.is_number_unsigned() || j.is_number_integer()) return j.get<uint64_t>();
  if (j.is_string()) return std::stoull(j.get<std::string>(), nullptr, 0);
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  throw std::runtime_error("expected a number, got " + j.dump());
}

int64_t Signed(const json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_string()) return std::stoll(j.get<std::string>(), nullptr, 0);
  return static_cast<int64_t>(Number(j));
}

template <typename T>
void Take(const json& j, const char* key, T& out) {
  if (j.contains(key)) out = static_cast<T>(Number(j.at(key)));
}

void TakeString(const json& j, const char* key, std::string& out) {
  if (j.contains(key)) out = j.at(key).get<std::string>();
}

template <size_t N>
void TakeBytes(const json& j, const char* key, std::array<uint8_t, N>& out) {
  if (!j.contains(key)) return;
  const std::vector<uint8_t> bytes = ParseHexBytes(j.at(key).get<std::string>());
  if (bytes.size() != N) throw std::runtime_error(std::string(key) + ": expected " + std::to_string(N) + " bytes");
  std::copy(bytes.begin(), bytes.end(), out.begin());
}

std::vector<int64_t> Values(const json& j) {
  std::vector<int64_t> out;
  if (j.is_array()) {
    for (const json& v : j) out.push_back(Signed(v));
  } else {
    out.push_back(Signed(j));
  }
  return out;
}

uvc::Guid ParseGuid(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  }
  if (hex.size() != 32) throw std::runtime_error("bad GUID " + text);
  const std::vector<uint8_t> b = ParseHexBytes(hex);
  // Data1, Data2 and Data3 are little-endian on the wire.
  return {b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
}

UnitType ParseUnitType(const std::string& type) {
  if (type == "camera") return UnitType::Camera;
  if (type == "processing") return UnitType::Processing;
  if (type == "extension") return UnitType::Extension;
  throw std::runtime_error("unknown unit type " + type);
}

void ReadIdentity(const json& j, Identity& id) {
  CheckKeys(j, "identity", {"vid", "pid", "bcd_device", "manufacturer", "product", "serial", "speed"});
  Take(j, "vid", id.vid);
  Take(j, "pid", id.pid);
  Take(j, "bcd_device", id.bcd_device);
  TakeString(j, "manufacturer", id.manufacturer);
  TakeString(j, "product", id.product);
  TakeString(j, "serial", id.serial);
  if (j.contains("speed")) id.high_speed = j.at("speed").get<std::string>() != "full";
}

void ReadChip(const json& j, ChipConfig& chip) {
  CheckKeys(j, "chip", {"id", "large_transfer", "sector_table", "capability_sector", "exposure_value", "rom",
                        "capabilities", "registers"});
  Take(j, "id", chip.id);
  Take(j, "large_transfer", chip.large_transfer);
  Take(j, "sector_table", chip.sector_table);
  Take(j, "capability_sector", chip.capability_sector);
  Take(j, "exposure_value", chip.exposure_value);
  TakeBytes(j, "rom", chip.rom);
  TakeBytes(j, "capabilities", chip.capabilities);
  if (j.contains("registers")) {
    for (const auto& [address, bytes] : j.at("registers").items())
      chip.registers.emplace_back(static_cast<uint16_t>(std::stoul(address, nullptr, 0)),
                                  ParseHexBytes(bytes.get<std::string>()));
  }
}

UnitConfig ReadUnit(const json& j) {
  CheckKeys(j, "unit", {"type", "id", "source", "guid", "selectors"});
  UnitConfig u;
  u.type = ParseUnitType(j.at("type").get<std::string>());
  Take(j, "id", u.id);
  Take(j, "source", u.source);
  if (j.contains("guid")) u.guid = ParseGuid(j.at("guid").get<std::string>());
  if (j.contains("selectors")) {
    for (const json& s : j.at("selectors")) u.selectors.push_back(static_cast<uint8_t>(Number(s)));
  }
  return u;
}

// A frame or still side: 1..kMaxFrameSide pixels.
uint16_t Side(const json& j, const char* what) {
  const uint64_t v = j.is_number_integer() && j.get<int64_t>() < 0 ? 0 : Number(j);
  if (v == 0 || v > kMaxFrameSide) {
    throw std::runtime_error(std::string(what) + " " + j.dump() + " is outside 1.." + std::to_string(kMaxFrameSide));
  }
  return static_cast<uint16_t>(v);
}

// A frame interval in 100 ns units: above 0 and at most 10 s.
uint32_t Interval(const json& j) {
  const uint64_t v = j.is_number_integer() && j.get<int64_t>() < 0 ? 0 : Number(j);
  if (v == 0 || v > kMaxFrameInterval) {
    throw std::runtime_error("frame interval " + j.dump() + " is outside 1.." + std::to_string(kMaxFrameInterval) +
                             " (100 ns units)");
  }
  return static_cast<uint32_t>(v);
}

// A side of the camera's own H.264 picture: even, kMinTsSide..kMaxTsSide (4:2:0, and what the
// encoder is set up for).
int TsSide(const json& j, const char* what) {
  const uint64_t v = j.is_number_integer() && j.get<int64_t>() < 0 ? 0 : Number(j);
  if (v < kMinTsSide || v > kMaxTsSide || v % 2 != 0) {
    throw std::runtime_error(std::string(what) + " " + j.dump() + " is not an even number in " +
                             std::to_string(kMinTsSide) + ".." + std::to_string(kMaxTsSide));
  }
  return static_cast<int>(v);
}

FormatConfig ReadFormat(const json& j) {
  CheckKeys(j, "format", {"type", "default_frame", "frames", "stills"});
  FormatConfig f;
  const std::string type = j.value("type", "yuy2");
  if (type != "yuy2" && type != "mjpeg") throw std::runtime_error("unknown format type " + type);
  f.type = type == "mjpeg" ? FormatType::Mjpeg : FormatType::Yuy2;
  Take(j, "default_frame", f.default_frame);
  for (const json& fr : j.value("frames", json::array())) {
    CheckKeys(fr, "frame", {"width", "height", "intervals"});
    FrameConfig frame;
    frame.width = Side(fr.value("width", json(0)), "width");
    frame.height = Side(fr.value("height", json(0)), "height");
    if (frame.width % 2 != 0) throw std::runtime_error("frame width " + std::to_string(frame.width) + " is odd");
    for (const json& v : fr.value("intervals", json::array())) frame.intervals.push_back(Interval(v));
    f.frames.push_back(frame);
  }
  for (const json& s : j.value("stills", json::array()))
    f.stills.emplace_back(Side(s.at(0), "still width"), Side(s.at(1), "still height"));
  return f;
}

std::vector<uint16_t> PacketSizes(const json& j) {
  std::vector<uint16_t> out;
  for (const json& v : j) out.push_back(static_cast<uint16_t>(Number(v)));
  return out;
}

void ReadDescriptors(const json& j, DescriptorConfig& d) {
  CheckKeys(j, "descriptors", {"raw_configuration", "clock_frequency", "microphone", "units", "video", "transport_stream"});
  if (j.contains("raw_configuration")) d.raw_configuration = ParseHexBytes(j.at("raw_configuration").get<std::string>());
  Take(j, "clock_frequency", d.clock_frequency);
  Take(j, "microphone", d.microphone);
  if (j.contains("units")) {
    d.units.clear();
    for (const json& u : j.at("units")) d.units.push_back(ReadUnit(u));
  }
  if (j.contains("video")) {
    const json& v = j.at("video");
    CheckKeys(v, "video", {"still_method", "packet_sizes", "formats"});
    Take(v, "still_method", d.still_method);
    if (v.contains("packet_sizes")) d.video_packet_sizes = PacketSizes(v.at("packet_sizes"));
    if (v.contains("formats")) {
      d.formats.clear();
      for (const json& f : v.at("formats")) d.formats.push_back(ReadFormat(f));
    }
  }
  if (j.contains("transport_stream")) {
    const json& t = j.at("transport_stream");
    if (t.is_null()) {
      d.transport_stream.reset();
      return;
    }
    CheckKeys(t, "transport_stream", {"packet_sizes", "payload", "width", "height"});
    TransportStreamConfig ts;
    if (t.contains("packet_sizes")) ts.packet_sizes = PacketSizes(t.at("packet_sizes"));
    if (t.value("payload", "mpeg2ts") == "h264") ts.payload = TsPayload::H264;
    if (t.contains("width")) ts.width = TsSide(t.at("width"), "transport-stream width");
    if (t.contains("height")) ts.height = TsSide(t.at("height"), "transport-stream height");
    d.transport_stream = ts;
  }
}

ControlConfig ReadControl(const json& j) {
  CheckKeys(j, "control", {"unit", "selector", "length", "info", "min", "max", "res", "def"});
  ControlConfig c;
  Take(j, "unit", c.unit);
  Take(j, "selector", c.selector);
  Take(j, "length", c.length);
  if (j.contains("info")) c.info = static_cast<uint8_t>(Number(j.at("info")));
  if (j.contains("min")) c.min = Values(j.at("min"));
  if (j.contains("max")) c.max = Values(j.at("max"));
  if (j.contains("res")) c.res = Values(j.at("res"));
  if (j.contains("def")) c.def = Values(j.at("def"));
  return c;
}

void ReadScene(const json& j, SceneConfig& s) {
  const std::string light = j.value("light", "chip");
  if (light == "dark") s.light = SceneLight::Dark;
  else if (light == "bright") s.light = SceneLight::Bright;
  else if (light == "chip") s.light = SceneLight::AsChip;
  else throw std::runtime_error("unknown scene light " + light);
  Take(j, "dark_after", s.dark_after);
  Take(j, "bright_exposure", s.bright_exposure);
  Take(j, "dark_exposure", s.dark_exposure);
}

void ReadSource(const json& j, SourceConfig& s) {
  CheckKeys(j, "source", {"video", "path", "h264", "jpeg_quality"});
  const std::string video = j.value("video", "pattern");
  if (video == "y4m") s.video = VideoSourceKind::Y4m;
  else if (video == "jpeg_folder") s.video = VideoSourceKind::JpegFolder;
  else if (video == "pattern") s.video = VideoSourceKind::Pattern;
  else throw std::runtime_error("unknown video source " + video);
  TakeString(j, "path", s.path);
  TakeString(j, "h264", s.h264_path);
  TakeString(j, "ts", s.ts_path);
  Take(j, "jpeg_quality", s.jpeg_quality);
}

}  // namespace

std::array<uint8_t, 32> DefaultCapabilities() {
  return {
      0x00,              // 0: auxiliary LED through the unit
      0x00, 0x00,        // 1, 2: unused
      0x01, 0x03, 0x00,  // 3-5: LED brightness step, maximum, minimum
      0x00,              // 6: privacy through the unit
      0x00,              // 7: privacy default off
      0x00,              // 8: white-balance components through the unit
      0x01, 0x00,        // 9, 10: blue default 0x0100
      0x01, 0x00,        // 11, 12: red default 0x0100
      0x01, 0x01,        // 13, 14: blue and red step
      0x03, 0xFF,        // 15, 16: blue maximum 0x03FF
      0x03, 0xFF,        // 17, 18: red maximum 0x03FF
      0x00, 0x00,        // 19, 20: blue minimum
      0x00, 0x00,        // 21, 22: red minimum
      0x00,              // 23: component auto through the unit
      0x01,              // 24: component auto on by default
      0x01, 0x00,        // 25, 26: green default 0x0100
      0x01,              // 27: green step
      0x03, 0xFF,        // 28, 29: green maximum
      0x00, 0x00,        // 30, 31: green minimum
  };
}

Profile DefaultProfile() {
  Profile p;
  p.chip.capabilities = DefaultCapabilities();
  DescriptorConfig& d = p.descriptors;
  d.units = {
      {UnitType::Camera, 1, 0, {}, {uvc::kCtAeMode, uvc::kCtAePriority, uvc::kCtExposureAbsolute,
                                    uvc::kCtFocusAbsolute, uvc::kCtFocusAuto, uvc::kCtZoomAbsolute,
                                    uvc::kCtPanTiltAbsolute}},
      {UnitType::Processing, 2, 1, {}, {uvc::kPuBacklightCompensation, uvc::kPuBrightness, uvc::kPuContrast,
                                        uvc::kPuGain, uvc::kPuPowerLineFrequency, uvc::kPuHue, uvc::kPuSaturation,
                                        uvc::kPuSharpness, uvc::kPuGamma, uvc::kPuWhiteBalanceTemperature,
                                        uvc::kPuWhiteBalanceTemperatureAuto}},
      {UnitType::Extension, 3, 2, uvc::kGuidMakerXu, {uvc::kXuRegister, uvc::kXuCommand, uvc::kXuExposureValue}},
  };
  d.video_packet_sizes = {0x0080, 0x0200, 0x0400, 0x0B00, 0x0C00, 0x1400};
  d.formats = {DefaultYuy2(), DefaultMjpeg()};
  d.transport_stream = TransportStreamConfig{};
  return p;
}

std::vector<uint8_t> ParseHexBytes(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      ++i;
      continue;
    }
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) digits += text[i];
    else if (!std::isspace(static_cast<unsigned char>(text[i])) && text[i] != ',')
      throw std::runtime_error("bad hex character in " + text.substr(0, 40));
  }
  if (digits.size() % 2 != 0) throw std::runtime_error("odd number of hex digits");
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Profile ParseProfile(const std::string& json_text) {
  Profile p = DefaultProfile();
  try {
    const json j = json::parse(json_text);
    CheckKeys(j, "profile", {"identity", "chip", "descriptors", "controls", "source"});
    if (j.contains("identity")) ReadIdentity(j.at("identity"), p.identity);
    if (j.contains("chip")) ReadChip(j.at("chip"), p.chip);
    if (j.contains("descriptors")) ReadDescriptors(j.at("descriptors"), p.descriptors);
    if (j.contains("controls")) {
      for (const json& c : j.at("controls")) p.controls.push_back(ReadControl(c));
    }
    if (j.contains("source")) ReadSource(j.at("source"), p.source);
    if (j.contains("scene")) ReadScene(j.at("scene"), p.scene);
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("profile: ") + e.what());
  } catch (const std::logic_error& e) {  // std::stoul and friends
    throw std::runtime_error(std::string("profile: bad number: ") + e.what());
  }
  return p;
}

Profile LoadProfile(const std::string& path) {
  const std::vector<uint8_t> text = ReadInputFile(path, kMaxProfileBytes);
  try {
    return ParseProfile(std::string(text.begin(), text.end()));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

}  // namespace camera
