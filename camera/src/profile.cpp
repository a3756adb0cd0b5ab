/*
 * Builds a Profile by starting from DefaultProfile and letting a JSON document override parts of
 * it. ParseProfile parses with ParseUniqueKeys and turns library exceptions into runtime errors
 * prefixed "profile:". It then walks the document with JsonNode through ReadProfile and the Read
 * helpers, each of which checks its object's keys first and reads only the keys present.
 * Descriptors are read before controls, because the controls are checked against a Layout parsed
 * back from the descriptors built for the profile. LoadProfile reads a file and prefixes its path
 * to any parse error.
 */
#include "camera/profile.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "camera/descriptor_builder.h"
#include "camera/input_file.h"
#include "json_node.h"
#include "layout.h"
#include "profile_controls.h"

namespace camera {
namespace {

constexpr uint16_t kPacketBytesMask = 0x07FF;  // of a wMaxPacketSize
constexpr size_t kShownParseError = 200;        // characters of the JSON library's message told
constexpr size_t kMaxFrames = 255;              // bFrameIndex is one byte
// 5 header bytes plus 4 × 62 = 253 bytes.
constexpr size_t kMaxStills = 62;               // 4 bytes each in a descriptor of at most 255
constexpr int64_t kMaxStillMethod = 3;          // methods 1-3, or 0 for none
// Frame intervals in 100 ns units: 333333 is 33.3 ms, about 30 frames a second, and 2000000 is 200
// ms.
constexpr uint32_t k30 = 333333, k20 = 500000, k15 = 666666, k10 = 1000000, k5 = 2000000;

const std::vector<uint32_t> kCommon = {k30, k15, k10};

std::vector<FrameConfig> Frames(const std::vector<std::pair<uint16_t, uint16_t>>& sizes,
                              const std::vector<uint32_t>& intervals) {
  std::vector<FrameConfig> out;
  // Every size shares the same interval list.
  for (const auto& [w, h] : sizes) out.push_back({w, h, intervals});
  return out;
}

FormatConfig DefaultYuy2() {
  FormatConfig f;
  f.type = FormatType::Yuy2;
  // 640×480 comes first with its own, longer interval list. Below, 800×600 and 1280×720 have lists
  // without the 30-a-second interval.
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

// --- Reading the JSON form: each value is read with its place, which the errors name ---

template <typename T>
void Take(const JsonNode& j, const char* key, T& out) {
  // The range is that of the target type, so a uint16_t field takes 0..65535 and a larger value is
  // refused rather than truncated.
  if (j.Has(key)) out = static_cast<T>(j[key].Number(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// A non-template overload, so bool fields take true or false rather than a number.
void Take(const JsonNode& j, const char* key, bool& out) {
  if (j.Has(key)) out = j[key].Bool();
}

template <typename T>
void TakeIn(const JsonNode& j, const char* key, int64_t min, int64_t max, T& out) {
  if (j.Has(key)) out = static_cast<T>(j[key].Number(min, max));
}

void TakeString(const JsonNode& j, const char* key, std::string& out) {
  if (j.Has(key)) out = j[key].String();
}

std::vector<uint8_t> HexBytes(const JsonNode& j) {
  const std::string text = j.String();
  try {
    return ParseHexBytes(text);
  } catch (const std::runtime_error& e) {
    // ParseHexBytes' message is kept in parentheses after the expected form, under the value's
    // place.
    j.Fail(std::string("hex bytes such as \"09 02 1A 00\" (") + e.what() + ")");
  }
}

template <size_t N>
void TakeBytes(const JsonNode& j, const char* key, std::array<uint8_t, N>& out) {
  if (!j.Has(key)) return;
  const std::vector<uint8_t> bytes = HexBytes(j[key]);
  // The byte count must match exactly. Input that is too short or too long is refused, with its
  // count.
  if (bytes.size() != N) j[key].Fail(std::to_string(N) + " hex bytes (it has " + std::to_string(bytes.size()) + ")");
  std::copy(bytes.begin(), bytes.end(), out.begin());
}

// One value, or an array of one per field.
std::vector<int64_t> Values(const JsonNode& j) {
  std::vector<int64_t> out;
  // A lone number becomes a one-value list. The full int64 range is accepted here, and the values
  // are judged later by CheckControlConfig.
  if (!j.IsArray()) return {j.Number(INT64_MIN, INT64_MAX)};
  for (const JsonNode& v : j.Elements()) out.push_back(v.Number(INT64_MIN, INT64_MAX));
  return out;
}

uvc::Guid ParseGuid(const JsonNode& j) {
  const std::string text = j.String();
  std::string hex;
  for (char c : text) {
    // Braces, dashes and every other non-hex character are dropped, so only the 32 digits count.
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  }
  if (hex.size() != 32) j.Fail("a GUID such as \"{28F03370-6311-4A2E-BA2C-6890EB334016}\"");
  // Example: "{28F03370-...}" gives 28 F0 33 70 as its first bytes, which are stored as 70 33 F0
  // 28.
  const std::vector<uint8_t> b = ParseHexBytes(hex);
  // Data1, Data2 and Data3 are little-endian on the wire.
  return {b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
}

void ReadIdentity(const JsonNode& j, Identity& id) {
  j.CheckKeys({"vid", "pid", "bcd_device", "manufacturer", "product", "serial", "speed"});
  Take(j, "vid", id.vid);
  Take(j, "pid", id.pid);
  Take(j, "bcd_device", id.bcd_device);
  TakeString(j, "manufacturer", id.manufacturer);
  TakeString(j, "product", id.product);
  TakeString(j, "serial", id.serial);
  // Any value other than "high" or "full" is refused, and "full" clears high_speed.
  if (j.Has("speed")) id.high_speed = j["speed"].OneOf({"high", "full"}) == "high";
}

void ReadChip(const JsonNode& j, ChipConfig& chip) {
  j.CheckKeys({"id", "large_transfer", "sector_table", "capability_sector", "exposure_value", "rom", "capabilities",
               "registers"});
  Take(j, "id", chip.id);
  Take(j, "large_transfer", chip.large_transfer);
  Take(j, "sector_table", chip.sector_table);
  Take(j, "capability_sector", chip.capability_sector);
  Take(j, "exposure_value", chip.exposure_value);
  TakeBytes(j, "rom", chip.rom);
  TakeBytes(j, "capabilities", chip.capabilities);
  if (!j.Has("registers")) return;
  for (const auto& [address, bytes] : j["registers"].Members()) {
    // The key is an address. It is wrapped as a JSON string so that Number reads it like any other
    // value, "0x1209" included, under a place that names it as the address.
    const nlohmann::json text(address);
    const JsonNode name(text, bytes.place() + " (its address)");
    chip.registers.emplace_back(static_cast<uint16_t>(name.Number(0, 0xFFFF)), HexBytes(bytes));
  }
}

UnitConfig ReadUnit(const JsonNode& j) {
  j.CheckKeys({"type", "id", "source", "guid", "selectors"});
  UnitConfig u;
  // type is required: a missing one fails as "got nothing".
  const std::string type = j["type"].OneOf({"camera", "processing", "extension"});
  u.type = type == "camera" ? UnitType::Camera : type == "processing" ? UnitType::Processing : UnitType::Extension;
  Take(j, "id", u.id);
  Take(j, "source", u.source);
  if (j.Has("guid")) u.guid = ParseGuid(j["guid"]);
  if (j.Has("selectors")) {
    for (const JsonNode& s : j["selectors"].Elements()) u.selectors.push_back(static_cast<uint8_t>(s.Number(0, 0xFF)));
  }
  return u;
}

// A frame or still side: 1..kMaxFrameSide pixels.
uint16_t Side(const JsonNode& j) { return static_cast<uint16_t>(j.Number(1, kMaxFrameSide)); }

// A frame interval in 100 ns units: above 0 and at most 10 s.
uint32_t Interval(const JsonNode& j) {
  const int64_t v = j.Number(INT64_MIN, INT64_MAX);
  // Read over the whole int64 range first, so the message names the interval range instead of a
  // generic one.
  if (v < 1 || v > kMaxFrameInterval) j.Fail("a frame interval in 1.." + std::to_string(kMaxFrameInterval) + " (100 ns units)");
  return static_cast<uint32_t>(v);
}

// A side of the camera's own H.264 picture: even, kMinTsSide..kMaxTsSide (4:2:0, and what the
// encoder is set up for).
int TsSide(const JsonNode& j) {
  const int64_t v = j.Number(INT64_MIN, INT64_MAX);
  // Odd sides are refused along with out-of-range ones.
  if (v < kMinTsSide || v > kMaxTsSide || v % 2 != 0) {
    j.Fail("an even number in " + std::to_string(kMinTsSide) + ".." + std::to_string(kMaxTsSide));
  }
  return static_cast<int>(v);
}

FrameConfig ReadFrame(const JsonNode& j) {
  j.CheckKeys({"width", "height", "intervals"});
  FrameConfig frame;
  // width, height and intervals are all required, and a missing one fails through kNothing.
  frame.width = Side(j["width"]);
  frame.height = Side(j["height"]);
  if (frame.width % 2 != 0) j["width"].Fail("an even number (4:2:2 pixels come in pairs)");
  for (const JsonNode& v : j["intervals"].ElementsAtLeastOne("frame interval")) frame.intervals.push_back(Interval(v));
  // The count is checked only after every interval has been read, so a bad interval is reported
  // before a list that is too long.
  j["intervals"].CheckCount(kMaxFrameIntervals, "frame intervals", "what the driver keeps of a frame");
  return frame;
}

// A still size: [width, height].
std::pair<uint16_t, uint16_t> ReadStill(const JsonNode& j) {
  // Anything other than a two-element array is refused as a whole before its sides are read.
  if (!j.IsArray() || j.Elements().size() != 2) j.Fail("[width, height]");
  const std::vector<JsonNode> sides = j.Elements();
  return {Side(sides[0]), Side(sides[1])};
}

FormatConfig ReadFormat(const JsonNode& j) {
  j.CheckKeys({"type", "default_frame", "frames", "stills"});
  FormatConfig f;
  if (j.Has("type")) f.type = j["type"].OneOf({"yuy2", "mjpeg"}) == "mjpeg" ? FormatType::Mjpeg : FormatType::Yuy2;
  if (j.Has("frames")) {
    // The count is checked before any size is read.
    j["frames"].CheckCount(kMaxFrames, "frame sizes", "a frame's number is one byte");
    for (const JsonNode& fr : j["frames"].ElementsAtLeastOne("frame size")) f.frames.push_back(ReadFrame(fr));
  }
  if (j.Has("stills")) {
    j["stills"].CheckCount(kMaxStills, "still sizes", "what one still image frame descriptor holds");
    for (const JsonNode& s : j["stills"].Elements()) f.stills.push_back(ReadStill(s));
  }
  // A format with no frame size is one the camera could never stream.
  if (f.frames.empty()) j["frames"].ElementsAtLeastOne("frame size");
  // Read after the frames so its upper bound is their count: with 3 frames, 1..3.
  TakeIn(j, "default_frame", 1, static_cast<int64_t>(f.frames.size()), f.default_frame);
  return f;
}

// An alternate setting's wMaxPacketSize each (bits 0-10 the packet's bytes, bits 11-12 the
// extra transactions): without one, or with packets no larger than the payload header, the
// interface could never carry a picture.
std::vector<uint16_t> PacketSizes(const JsonNode& j) {
  std::vector<uint16_t> out;
  for (const JsonNode& v : j.ElementsAtLeastOne("packet size")) {
    const auto size = static_cast<uint16_t>(v.Number(0, 0xFFFF));
    // Only bits 0-10 are compared. 0x0B00 has 0x300 = 768 bytes there and passes.
    if ((size & kPacketBytesMask) <= uvc::kPayloadHeaderLength) {
      v.Fail("a packet size with room past the " + std::to_string(uvc::kPayloadHeaderLength) +
             "-byte payload header (bits 0-10 above " + std::to_string(uvc::kPayloadHeaderLength) + ")");
    }
    out.push_back(size);
  }
  return out;
}

void ReadVideo(const JsonNode& v, DescriptorConfig& d) {
  v.CheckKeys({"still_method", "packet_sizes", "formats"});
  TakeIn(v, "still_method", 0, kMaxStillMethod, d.still_method);
  if (v.Has("packet_sizes")) d.video_packet_sizes = PacketSizes(v["packet_sizes"]);
  if (v.Has("formats")) {
    // Given formats replace the defaults entirely rather than adding to them.
    d.formats.clear();
    for (const JsonNode& f : v["formats"].ElementsAtLeastOne("format")) d.formats.push_back(ReadFormat(f));
  }
}

// The transport-stream interface, or null for none.
std::optional<TransportStreamConfig> ReadTransportStream(const JsonNode& t) {
  // null removes the interface. An object starts from TransportStreamConfig's defaults, not from
  // the profile's current settings.
  if (t.IsNull()) return std::nullopt;
  t.CheckKeys({"packet_sizes", "payload", "width", "height"});
  TransportStreamConfig ts;
  if (t.Has("packet_sizes")) ts.packet_sizes = PacketSizes(t["packet_sizes"]);
  if (t.Has("payload")) ts.payload = t["payload"].OneOf({"mpeg2ts", "h264"}) == "h264" ? TsPayload::H264 : TsPayload::Mpeg2Ts;
  if (t.Has("width")) ts.width = TsSide(t["width"]);
  if (t.Has("height")) ts.height = TsSide(t["height"]);
  return ts;
}

// "interface 1, format 2, frame 3 (640x480)": a frame of raw descriptors, as the bytes number it.
std::string FrameName(const StreamInterface& s, const FormatInfo& format, const FrameInfo& frame) {
  return "interface " + std::to_string(s.number) + ", format " + std::to_string(format.index) + ", frame " +
         std::to_string(frame.index) + " (" + std::to_string(frame.width) + "x" + std::to_string(frame.height) + ")";
}

// Raw descriptors whose frames each have intervals above 0: a camera cannot stream a frame
// every 0 units, and a host that commits one has no rate to tell.
void CheckRawIntervals(const JsonNode& j, const std::vector<uint8_t>& configuration) {
  // Parsed as high speed, since speed changes only alternate bandwidth, which this check does not
  // read.
  const Layout layout = ParseLayout(configuration, true);
  for (const StreamInterface& s : layout.streams) {
    for (const FormatInfo& format : s.formats) {
      for (const FrameInfo& frame : format.frames) {
        std::string zero;
        // The first zero in a discrete list is named, counted from 1.
        for (size_t i = 0; i < frame.intervals.size() && zero.empty(); ++i) {
          if (frame.intervals[i] == 0) zero = "dwFrameInterval(" + std::to_string(i + 1) + ") 0";
        }
        if (frame.intervals.empty() && frame.min_interval == 0) zero = "dwMinFrameInterval 0";
        // A continuous frame with both bounds at 0 is reported as dwMaxFrameInterval 0, since that
        // test comes last.
        if (frame.intervals.empty() && frame.max_interval == 0) zero = "dwMaxFrameInterval 0";
        if (zero.empty()) continue;
        throw std::runtime_error(j.place() + ": " + FrameName(s, format, frame) +
                                 ": expected frame intervals above 0, got " + zero);
      }
    }
  }
}

void ReadDescriptors(const JsonNode& j, DescriptorConfig& d) {
  j.CheckKeys({"raw_configuration", "clock_frequency", "microphone", "units", "video", "transport_stream"});
  if (j.Has("raw_configuration")) {
    // The raw bytes are kept as given; only their frame intervals are checked here.
    d.raw_configuration = HexBytes(j["raw_configuration"]);
    CheckRawIntervals(j["raw_configuration"], d.raw_configuration);
  }
  Take(j, "clock_frequency", d.clock_frequency);
  Take(j, "microphone", d.microphone);
  if (j.Has("units")) {
    d.units.clear();
    // Given units replace the defaults, and an empty array leaves none.
    for (const JsonNode& u : j["units"].Elements()) d.units.push_back(ReadUnit(u));
  }
  if (j.Has("video")) ReadVideo(j["video"], d);
  if (j.Has("transport_stream")) d.transport_stream = ReadTransportStream(j["transport_stream"]);
}

ControlConfig ReadControl(const JsonNode& j, const Layout& layout) {
  j.CheckKeys({"unit", "selector", "length", "info", "min", "max", "res", "def"});
  ControlConfig c;
  Take(j, "unit", c.unit);
  Take(j, "selector", c.selector);
  Take(j, "length", c.length);
  if (j.Has("info")) c.info = static_cast<uint8_t>(j["info"].Number(0, 0xFF));
  if (j.Has("min")) c.min = Values(j["min"]);
  if (j.Has("max")) c.max = Values(j["max"]);
  if (j.Has("res")) c.res = Values(j["res"]);
  if (j.Has("def")) c.def = Values(j["def"]);
  // Checked only once every field is read, against the units of the layout.
  CheckControlConfig(j, c, layout);
  return c;
}

void ReadScene(const JsonNode& j, SceneConfig& s) {
  j.CheckKeys({"light", "dark_after", "bright_exposure", "dark_exposure"});
  // A missing light means "chip".
  const std::string light = j.Has("light") ? j["light"].OneOf({"dark", "bright", "chip"}) : "chip";
  s.light = light == "dark" ? SceneLight::Dark : light == "bright" ? SceneLight::Bright : SceneLight::AsChip;
  Take(j, "dark_after", s.dark_after);
  Take(j, "bright_exposure", s.bright_exposure);
  Take(j, "dark_exposure", s.dark_exposure);
}

void ReadSource(const JsonNode& j, SourceConfig& s) {
  j.CheckKeys({"video", "path", "h264", "ts", "jpeg_quality"});
  const std::string video = j.Has("video") ? j["video"].OneOf({"pattern", "y4m", "jpeg_folder"}) : "pattern";
  s.video = video == "y4m" ? VideoSourceKind::Y4m : video == "jpeg_folder" ? VideoSourceKind::JpegFolder
                                                                            : VideoSourceKind::Pattern;
  TakeString(j, "path", s.path);
  TakeString(j, "h264", s.h264_path);
  TakeString(j, "ts", s.ts_path);
  TakeIn(j, "jpeg_quality", 1, 100, s.jpeg_quality);
}

void ReadProfile(const JsonNode& j, Profile& p) {
  j.CheckKeys({"identity", "chip", "descriptors", "controls", "source", "scene"});
  // The document's key order does not matter: sections are always read in this order.
  if (j.Has("identity")) ReadIdentity(j["identity"], p.identity);
  if (j.Has("chip")) ReadChip(j["chip"], p.chip);
  if (j.Has("descriptors")) ReadDescriptors(j["descriptors"], p.descriptors);
  if (j.Has("controls")) {
    // Controls lay over the units the descriptors declare, whichever form gave them.
    const Layout layout = ParseLayout(BuildDescriptors(p).configuration, p.identity.high_speed);
    for (const JsonNode& c : j["controls"].Elements()) p.controls.push_back(ReadControl(c, layout));
  }
  if (j.Has("source")) ReadSource(j["source"], p.source);
  if (j.Has("scene")) ReadScene(j["scene"], p.scene);
}

// The parser's message without its own prefix: "JSON parse error at line 1, column 2: ...".
// The JSON library's message without its "[json.exception.KIND.N] " prefix.
std::string LibraryText(const nlohmann::json::exception& e) {
  const std::string text = e.what();
  // Everything up to and including the first "] " is cut. Text without one is kept whole.
  const size_t at = text.find("] ");
  return at == std::string::npos ? text : text.substr(at + 2);
}

std::string ParseErrorText(const nlohmann::json::parse_error& e) {
  std::string text = e.what();
  const std::string prefix = "parse error ";
  const size_t at = text.find(prefix);
  text = at == std::string::npos ? text : text.substr(at + prefix.size());
  // A message that does not start with a line and column gets the byte offset instead.
  if (text.rfind("at line", 0) != 0) text = "at byte " + std::to_string(e.byte) + ": " + text;
  return "JSON parse error " + Shown(text, kShownParseError);
}

}  // namespace

// Multi-byte values are written high byte first: bytes 15 and 16 give 0x03FF.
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
  // wMaxPacketSize values as PacketSizes reads them: at high speed, 0x0B00 is 768 bytes × 2
  // transactions = 1536, and 0x1400 is 1024 × 3 = 3072.
  d.video_packet_sizes = {0x0080, 0x0200, 0x0400, 0x0B00, 0x0C00, 0x1400};
  d.formats = {DefaultYuy2(), DefaultMjpeg()};
  // The transport-stream interface is present by default, with its default settings.
  d.transport_stream = TransportStreamConfig{};
  return p;
}

std::vector<uint8_t> ParseHexBytes(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    // A 0x or 0X prefix is skipped as a pair, and spaces and commas separate bytes, so "09 02,
    // 0x1A" gives 09 02 1A.
    if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      ++i;
      continue;
    }
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) digits += text[i];
    else if (!std::isspace(static_cast<unsigned char>(text[i])) && text[i] != ',')
      throw std::runtime_error("bad hex character in " + Shown(text, 40));
  }
  // Digits are paired across separators, so "0 9" reads as the single byte 09. An odd total is
  // refused.
  if (digits.size() % 2 != 0) throw std::runtime_error("odd number of hex digits");
  // Empty text gives an empty vector.
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Profile ParseProfile(const std::string& json_text) {
  // Defaults come first, and the document overrides only what it names.
  Profile p = DefaultProfile();
  nlohmann::json document;
  try {
    document = ParseUniqueKeys(json_text);
  } catch (const nlohmann::json::parse_error& e) {
    throw std::runtime_error("profile: " + ParseErrorText(e));
  } catch (const nlohmann::json::exception& e) {  // e.g. a number beyond a double, as 9E359
    throw std::runtime_error("profile: JSON parse error: " + Shown(LibraryText(e), kShownParseError));
  }
  ReadProfile(JsonNode(document, ""), p);
  return p;
}

Profile LoadProfile(const std::string& path) {
  const std::vector<uint8_t> text = ReadInputFile(path, kMaxProfileBytes);
  try {
    // Only errors raised while parsing get the path prefix here.
    return ParseProfile(std::string(text.begin(), text.end()));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

}  // namespace camera
