// What the camera knows about itself, read back from its own configuration descriptor:
// the video-control units, the streaming interfaces with their formats, frames, still
// sizes and alternate settings. The list form and the raw form of a profile both end here,
// so a camera described by raw bytes of a real device behaves as its descriptors say.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "camera/profile.h"
#include "camera/uvc.h"

namespace camera {

enum class Encoding : uint8_t { Yuy2, Nv12, Uncompressed, Mjpeg, Mpeg2Ts, H264 };

struct FrameInfo {
  uint8_t index = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t max_frame_size = 0;
  uint32_t default_interval = 0;
  std::vector<uint32_t> intervals;  // discrete intervals; empty when continuous
  uint32_t min_interval = 0;        // continuous range (also filled for discrete)
  uint32_t max_interval = 0;
  uint32_t step = 0;

  uint32_t NearestInterval(uint32_t wanted) const;
};

struct FormatInfo {
  uint8_t index = 0;
  Encoding encoding = Encoding::Yuy2;
  uint8_t bits_per_pixel = 16;
  uint8_t default_frame = 1;
  std::vector<FrameInfo> frames;
  std::vector<std::pair<uint16_t, uint16_t>> stills;

  const FrameInfo* Frame(uint8_t index) const;
  bool Framed() const { return encoding != Encoding::Mpeg2Ts; }
};

struct AltSetting {
  uint8_t alternate = 0;
  uint32_t bytes_per_interval = 0;  // packet size x transactions
};

struct StreamInterface {
  uint8_t number = 0;
  uint8_t endpoint = 0;
  uint8_t still_method = 0;
  std::vector<FormatInfo> formats;
  std::vector<AltSetting> alternates;  // alternate setting 0 included

  const FormatInfo* Format(uint8_t index) const;
  const AltSetting* Alternate(uint8_t alternate) const;
  uint32_t MaxBandwidth() const;
};

struct UnitInfo {
  uint8_t id = 0;
  std::optional<UnitType> type;  // empty: a terminal or unit without controls of its own
  uvc::Guid guid{};
  uint32_t bm_controls = 0;

  bool Has(uint8_t selector) const;
};

struct Layout {
  uint8_t configuration_value = 1;
  uint8_t control_interface = 0;
  uint32_t clock_frequency = 48000000;
  std::vector<UnitInfo> units;
  std::vector<StreamInterface> streams;
  std::vector<std::pair<uint8_t, uint8_t>> interface_alts;  // every (interface, alternate)

  const UnitInfo* Unit(uint8_t id) const;
  StreamInterface* Stream(uint8_t interface);
  const StreamInterface* Stream(uint8_t interface) const;
  StreamInterface* StreamByEndpoint(uint8_t endpoint);
  bool HasAlternate(uint8_t interface, uint8_t alternate) const;
};

// The bmControls bit of a control selector; -1 when the unit type has no such control.
int ControlBit(UnitType type, uint8_t selector);

// Reads a configuration descriptor; a descriptor with a bad length ends the walk.
Layout ParseLayout(const std::vector<uint8_t>& configuration, bool high_speed);

}  // namespace camera
