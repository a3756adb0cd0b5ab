// What a virtual camera is: identity, chip, descriptors and control ranges, frame sources.
//
// A profile comes from DefaultProfile(), from LoadProfile(path) / ParseProfile(text) (JSON),
// or is built in code. Its descriptors are given either as a list (formats, frames, still
// sizes, units, alternate settings) from which the camera builds its configuration
// descriptor, or as the raw configuration-descriptor bytes of a real camera.
//
// JSON form (every key optional, none given twice; missing keys keep the default profile's
// value; numbers may be JSON numbers or strings such as "0x1209", never true or false; byte
// strings are hex, spaces allowed). Every value is checked against what its descriptor field
// and the driver hold: at most 10 intervals a frame, a default_frame among the format's
// frames, still_method 0..3, jpeg_quality 1..100, control values within the control's wire
// field (min <= def <= max, res above 0) on a unit and selector the descriptors declare, and
// raw frames with intervals above 0:
//   {
//     "identity": {"vid": "0x1209", "pid": "0x1CA0", "bcd_device": "0x0100",
//                  "manufacturer": "...", "product": "...", "serial": "...",
//                  "speed": "high" | "full"},
//     "chip": {"id": "0x32", "large_transfer": true, "rom": "56 56 4D ..." (8 bytes at 0x9FF8),
//              "sector_table": "0x1C00", "capability_sector": "0x80",
//              "capabilities": "<32 hex bytes>", "exposure_value": 8,
//              "registers": {"0x2000": "01 02"}},
//     "descriptors": {
//       "raw_configuration": "09 02 ...",            // OR the list form below
//       "clock_frequency": 48000000,
//       "units": [{"type": "camera" | "processing" | "extension", "id": 1, "source": 0,
//                  "guid": "{28F03370-...}", "selectors": [2, 3, 4]}],
//       "video": {"still_method": 2, "packet_sizes": ["0x0080", "0x1400"],
//                 "formats": [{"type": "yuy2" | "mjpeg", "default_frame": 1,
//                              "frames": [{"width": 640, "height": 480,
//                                          "intervals": [333333, 666666]}],
//                              "stills": [[640, 480]]}]},
//       "transport_stream": {"packet_sizes": ["0x0200"], "payload": "mpeg2ts" | "h264",
//                            "width": 640, "height": 480}
//                           or null for none
//     },
//     "controls": [{"unit": 2, "selector": 2, "length": 2, "min": -64, "max": 64,
//                   "res": 1, "def": 0, "info": 3}],   // per-field arrays for multi-field
//     "source": {"video": "pattern" | "y4m" | "jpeg_folder", "path": "...",
//                "h264": "stream.264", "ts": "stream.ts", "jpeg_quality": 85}
//   }
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera/uvc.h"

namespace camera {

struct Identity {
  uint16_t vid = 0x1209;
  uint16_t pid = 0x1CA0;
  uint16_t bcd_device = 0x0100;
  std::string manufacturer = "Kelvor";
  std::string product = "Lumacap Virtual Camera";
  std::string serial = "LC0000001";
  bool high_speed = true;
};

struct ChipConfig {
  uint8_t id = 0x32;
  bool large_transfer = true;                        // bit 7 of register 0x130D
  std::array<uint8_t, 8> rom{'L', 'C', 'A', 'M', '0', '1', 0x10, 0x00};  // at 0x9FF8
  uint16_t sector_table = 0x1C00;                    // starts with "RSec"
  uint8_t capability_sector = 0x80;                  // capability bytes at (sector + 4) * 256
  std::array<uint8_t, 32> capabilities{};
  uint16_t exposure_value = 8;                       // extension-unit selector 9
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> registers;  // extra preset registers
};

enum class UnitType : uint8_t { Camera, Processing, Extension };

struct UnitConfig {
  UnitType type = UnitType::Processing;
  uint8_t id = 0;
  uint8_t source = 0;                // source id (0: the previous unit in the list)
  uvc::Guid guid{};                  // extension units
  std::vector<uint8_t> selectors;    // controls present (bmControls bit selector - 1)
};

enum class FormatType : uint8_t { Yuy2, Mjpeg };

// Bounds of a profile's frames: sides of 1..4096 pixels (widths even), intervals of 100 ns
// units above 0 and at most 10 s.
inline constexpr uint32_t kMaxFrameSide = 4096;
inline constexpr uint32_t kMaxFrameInterval = 100000000;
// The discrete intervals a frame may list: what the camera driver keeps of each frame.
inline constexpr size_t kMaxFrameIntervals = 10;

struct FrameConfig {
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<uint32_t> intervals;   // 100 ns units, fastest first; empty: continuous 30..5 fps
};

struct FormatConfig {
  FormatType type = FormatType::Yuy2;
  uint8_t default_frame = 1;
  std::vector<FrameConfig> frames;
  std::vector<std::pair<uint16_t, uint16_t>> stills;  // still image frame descriptor sizes
};

enum class TsPayload : uint8_t { Mpeg2Ts, H264 };

// The picture size of the camera's own H.264 stream (its test pattern, encoded).
inline constexpr int kDefaultTsWidth = 640;
inline constexpr int kDefaultTsHeight = 480;
inline constexpr int kMinTsSide = 16;
inline constexpr int kMaxTsSide = 1920;

struct TransportStreamConfig {
  std::vector<uint16_t> packet_sizes{0x0200, 0x0400};  // wMaxPacketSize per alternate setting
  TsPayload payload = TsPayload::Mpeg2Ts;
  int width = kDefaultTsWidth;  // even, kMinTsSide..kMaxTsSide
  int height = kDefaultTsHeight;
};

struct DescriptorConfig {
  std::vector<uint8_t> raw_configuration;  // non-empty: used as is, the list form is ignored
  uint32_t clock_frequency = 48000000;
  std::vector<UnitConfig> units;
  uint8_t still_method = 2;
  std::vector<uint16_t> video_packet_sizes;  // wMaxPacketSize per alternate setting 1..n
  std::vector<FormatConfig> formats;
  std::optional<TransportStreamConfig> transport_stream;
  bool microphone = false;  // an audio function (a 48 kHz mono microphone) after the video function
};

// A control's ranges. Values are per field (one field for most controls; pan/tilt and the
// white-balance component have two). Fields not given take the built-in table's values.
struct ControlConfig {
  uint8_t unit = 0;
  uint8_t selector = 0;
  uint8_t length = 0;  // 0: from the built-in table
  std::optional<uint8_t> info;
  std::vector<int64_t> min, max, res, def;
};

enum class VideoSourceKind : uint8_t { Pattern, Y4m, JpegFolder };

struct SourceConfig {
  VideoSourceKind video = VideoSourceKind::Pattern;
  std::string path;       // .y4m file or folder of .jpg files
  std::string h264_path;  // Annex B file for the transport-stream interface; empty: synthetic
  std::string ts_path;    // MPEG-2 transport stream sent as it is; empty: made from the H.264
  int jpeg_quality = 85;
};

// The scene's light as the sensor's exposure value (extension-unit selector 9) shows it: the
// darker the scene, the higher the value. JSON: "scene": {"light": "dark"|"bright",
// "dark_after": N}.
enum class SceneLight : uint8_t { AsChip, Bright, Dark };

struct SceneConfig {
  SceneLight light = SceneLight::AsChip;  // AsChip: the chip's exposure_value
  int32_t dark_after = -1;                // >= 0: the scene turns dark once N video frames were sent
  uint16_t bright_exposure = 4;
  uint16_t dark_exposure = 24;            // above every low-light threshold
};

struct Profile {
  Identity identity;
  ChipConfig chip;
  DescriptorConfig descriptors;
  std::vector<ControlConfig> controls;
  SourceConfig source;
  SceneConfig scene;
};

// The built-in profile: YUY2 up to 1280x720 and MJPEG up to 1920x1080, still frames, a
// camera terminal, a processing unit, the maker's extension unit (selectors 3, 6, 9) with
// capability bytes that route LED, white balance and privacy through it, and a
// transport-stream interface.
Profile DefaultProfile();

// JSON: throws std::runtime_error on a malformed profile, with a message naming the value's
// place and what it must be ("descriptors.video.formats[0].stills[0]: expected [width, height],
// got 640"), or where the text stops being JSON.
Profile ParseProfile(const std::string& json_text);
Profile LoadProfile(const std::string& path);

// The capability bytes of the default profile.
std::array<uint8_t, 32> DefaultCapabilities();

// Hex text ("09 02 1a 00", "0x09,0x02", "09021a00") to bytes; throws on odd digits.
std::vector<uint8_t> ParseHexBytes(const std::string& text);

}  // namespace camera
