/*
 * Turns the bytes of a USB configuration descriptor into a Layout. ParseLayout steps through the
 * descriptors by bLength and hands each one to a Walker. The Walker remembers the current
 * interface, alternate setting and subclass, so endpoints and class-specific descriptors are filed
 * under the interface they follow. Format descriptors start a FormatInfo, and frame and still
 * descriptors attach to the latest one, so descriptor order decides which format owns them. The
 * lookups search the filled vectors linearly, and ControlBit maps a control selector to its
 * bmControls bit for UnitInfo::Has.
 */
#include "layout.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"

namespace camera {

uint32_t FrameInfo::NearestInterval(uint32_t wanted) const {
  // A wanted interval of 0 asks for the frame's default. Otherwise a continuous frame is clamped
  // to its range and rounded to the nearest step counted from min_interval.
  if (wanted == 0) return default_interval;
  if (intervals.empty()) {
    const uint32_t clamped = std::clamp(wanted, min_interval, max_interval);
    if (step == 0) return clamped;
    // Example: with min 333333, max 2000000 and step 333333, a wanted 600000 gives (600000 −
    // 333333 + 166666) / 333333 = 1, so the result is 666666.
    return min_interval + (clamped - min_interval + step / 2) / step * step;
  }
  // Discrete: the closest listed interval wins. The test is strict, so the earlier of two equally
  // close ones is kept. For {333333, 666666} and a wanted 500000, the distances are 166667 and
  // 166666, giving 666666.
  uint32_t best = intervals.front();
  for (uint32_t v : intervals) {
    const uint64_t d = v > wanted ? v - wanted : wanted - v;
    const uint64_t bd = best > wanted ? best - wanted : wanted - best;
    if (d < bd) best = v;
  }
  return best;
}

// Returns the first entry with that number, or null. The pointer points into the vector.
const FrameInfo* FormatInfo::Frame(uint8_t index) const {
  for (const FrameInfo& f : frames) {
    if (f.index == index) return &f;
  }
  return nullptr;
}

const FormatInfo* StreamInterface::Format(uint8_t index) const {
  for (const FormatInfo& f : formats) {
    if (f.index == index) return &f;
  }
  return nullptr;
}

const AltSetting* StreamInterface::Alternate(uint8_t alternate) const {
  for (const AltSetting& a : alternates) {
    if (a.alternate == alternate) return &a;
  }
  return nullptr;
}

uint32_t StreamInterface::MaxBandwidth() const {
  uint32_t best = 0;
  // Alternate 0 contributes 0, so a stream with no isochronous alternates reports 0.
  for (const AltSetting& a : alternates) best = std::max(best, a.bytes_per_interval);
  return best;
}

namespace {

// bmControls bit of each selector (index = selector), -1 for none.
constexpr int8_t kCameraBits[] = {-1, 0, 1, 2, 3, 4, 5, 6, 17, 7, 8, 9, 10, 11, 12, 13, 14, 18};
constexpr int8_t kProcessingBits[] = {-1, 8, 0, 1, 9, 10, 2, 3, 4, 5, 6, 12, 7, 13, 14, 15, 11, 16, 17};

template <size_t N>
int Lookup(const int8_t (&table)[N], uint8_t selector) {
  // A selector past the end of the table has no bit.
  return selector < N ? table[selector] : -1;
}

}  // namespace

int ControlBit(UnitType type, uint8_t selector) {
  switch (type) {
    case UnitType::Camera: return Lookup(kCameraBits, selector);
    case UnitType::Processing: return Lookup(kProcessingBits, selector);
    case UnitType::Extension: break;
  }
  // Extension units have no table: selectors 1..32 map to bits 0..31, and 0 or anything above 32
  // maps to none.
  return selector >= 1 && selector <= 32 ? selector - 1 : -1;
}

bool UnitInfo::Has(uint8_t selector) const {
  // A unit without a type, such as a terminal or selector unit, has no controls, so every selector
  // reads as absent.
  const int bit = type ? ControlBit(*type, selector) : -1;
  return bit >= 0 && ((bm_controls >> bit) & 1) != 0;
}

const UnitInfo* Layout::Unit(uint8_t id) const {
  for (const UnitInfo& u : units) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

StreamInterface* Layout::Stream(uint8_t interface) {
  for (StreamInterface& s : streams) {
    if (s.number == interface) return &s;
  }
  return nullptr;
}

const StreamInterface* Layout::Stream(uint8_t interface) const {
  // The const lookup reuses the non-const one, which only reads.
  return const_cast<Layout*>(this)->Stream(interface);
}

StreamInterface* Layout::StreamByEndpoint(uint8_t endpoint) {
  for (StreamInterface& s : streams) {
    if (s.endpoint == endpoint) return &s;
  }
  return nullptr;
}

bool Layout::HasAlternate(uint8_t interface, uint8_t alternate) const {
  return std::find(interface_alts.begin(), interface_alts.end(), std::make_pair(interface, alternate)) !=
         interface_alts.end();
}

namespace {

// Walks one configuration descriptor. `d` points at the current descriptor, `n` is its
// bLength (at least 2 and inside the buffer).
class Walker {
 public:
  Walker(Layout& layout, bool high_speed) : layout_(layout), high_speed_(high_speed) {}

  void Handle(const uint8_t* d, size_t n) {
    // d[1] is bDescriptorType. A class-specific descriptor needs 3 bytes because its subtype is
    // d[2].
    switch (d[1]) {
      case uvc::kDescConfiguration:
        if (n >= 6) layout_.configuration_value = d[5];
        break;
      case uvc::kDescInterface: OnInterface(d, n); break;
      case uvc::kDescEndpoint: OnEndpoint(d, n); break;
      case uvc::kDescCsInterface:
        if (n < 3) break;
        // A class-specific descriptor belongs to the last video interface seen. Under any other
        // interface subclass_ is 0, and the descriptor is ignored.
        if (subclass_ == uvc::kSubclassControl) OnControl(d, n);
        else if (subclass_ == uvc::kSubclassStreaming) OnStreaming(d, n);
        break;
      default: break;
    }
  }

 private:
  void OnInterface(const uint8_t* d, size_t n) {
    if (n < 9) return;
    // bInterfaceNumber and bAlternateSetting. Later endpoints and class-specific descriptors are
    // filed under these until the next interface descriptor.
    interface_ = d[2];
    alternate_ = d[3];
    // Only the video function's interfaces are the camera's: an audio function (a built-in
    // microphone) has control and streaming subclasses of its own under class 1.
    subclass_ = d[5] == uvc::kClassVideo ? d[6] : 0;
    layout_.interface_alts.emplace_back(interface_, alternate_);
    // The control interface is taken only from its alternate 0.
    if (subclass_ == uvc::kSubclassControl && alternate_ == 0) layout_.control_interface = interface_;
    if (subclass_ == uvc::kSubclassStreaming && layout_.Stream(interface_) == nullptr) {
      StreamInterface s;
      s.number = interface_;
      // A streaming interface is created once, at its first interface descriptor, with alternate 0
      // at 0 bytes, since that setting carries no isochronous endpoint.
      s.alternates.push_back({0, 0});
      layout_.streams.push_back(s);
    }
  }

  void OnEndpoint(const uint8_t* d, size_t n) {
    StreamInterface* s = layout_.Stream(interface_);
    // Only an IN endpoint (bit 7 of bEndpointAddress) that is isochronous (bmAttributes & 3 == 1),
    // on a nonzero alternate of a known streaming interface, counts.
    if (n < 7 || s == nullptr || alternate_ == 0 || (d[2] & 0x80) == 0 || (d[3] & 3) != 1) return;
    const uint16_t w = Get16(d + 4);
    // Bits 0-10 of wMaxPacketSize give the bytes per packet, and at high speed bits 11-12 add
    // transactions. 0x1400 gives 1024 × 3 = 3072 bytes at high speed and 1024 at full speed.
    const uint32_t bytes = (w & 0x7FF) * (high_speed_ ? 1 + ((w >> 11) & 3) : 1);
    // The first endpoint fills the address if it is still 0. An input header read afterwards
    // overwrites it anyway.
    if (s->endpoint == 0) s->endpoint = d[2];
    // Only the first endpoint of an alternate sets that alternate's bandwidth.
    if (s->Alternate(alternate_) == nullptr) s->alternates.push_back({alternate_, bytes});
  }

  void OnControl(const uint8_t* d, size_t n) {
    UnitInfo u;
    // d[3] is the unit or terminal ID. The header has none, but its case returns before the ID is
    // used.
    u.id = n > 3 ? d[3] : 0;
    switch (d[2]) {
      case uvc::kVcHeader:
        // dwClockFrequency at offset 7 replaces the Layout default.
        if (n >= 11) layout_.clock_frequency = Get32(d + 7);
        return;
      case uvc::kVcInputTerminal:
        // Only a camera input terminal (wTerminalType at offset 4) gets controls, with
        // bControlSize at 14 and bmControls from 15. Other input terminals are still listed,
        // without a type.
        if (n >= 15 && Get16(d + 4) == uvc::kItCamera) {
          u.type = UnitType::Camera;
          u.bm_controls = Bitmap(d, n, 15, d[14]);
        }
        break;
      case uvc::kVcProcessingUnit:
        if (n >= 8) {
          u.type = UnitType::Processing;
          // Processing unit: bControlSize at 7, bmControls from 8.
          u.bm_controls = Bitmap(d, n, 8, d[7]);
        }
        break;
      case uvc::kVcExtensionUnit: OnExtension(d, n, u); break;
      case uvc::kVcOutputTerminal:
      // Listed by ID with no type, so Unit finds them but Has answers false.
      case uvc::kVcSelectorUnit: break;
      // Any other subtype adds no unit.
      default: return;
    }
    // If an ID repeats, the first unit listed is kept.
    if (layout_.Unit(u.id) == nullptr) layout_.units.push_back(u);
  }

  static void OnExtension(const uint8_t* d, size_t n, UnitInfo& u) {
    if (n < 22) return;
    // bNrInPins at 21 is followed by one source ID per pin and then bControlSize. With 1 pin, the
    // size is at 23 and the bitmap starts at 24.
    const size_t pins = d[21];
    const size_t size_at = 22 + pins;
    if (size_at >= n) return;
    u.type = UnitType::Extension;
    // guidExtensionCode is the 16 bytes from offset 4, copied in wire order.
    std::memcpy(u.guid.data(), d + 4, 16);
    u.bm_controls = Bitmap(d, n, size_at + 1, d[size_at]);
  }

  static uint32_t Bitmap(const uint8_t* d, size_t n, size_t at, size_t size) {
    uint32_t bits = 0;
    // Little-endian, at most four bytes, and never read past n. A size of 3 with bytes 0x0F 0x00
    // 0x02 gives 0x0002000F.
    for (size_t i = 0; i < size && i < 4 && at + i < n; ++i) bits |= uint32_t{d[at + i]} << (8 * i);
    return bits;
  }

  void OnStreaming(const uint8_t* d, size_t n) {
    StreamInterface* s = layout_.Stream(interface_);
    if (s == nullptr) return;
    switch (d[2]) {
      case uvc::kVsInputHeader:
        if (n >= 10) {
          // bEndpointAddress is at 6 and bStillCaptureMethod at 9 of the input header.
          s->endpoint = d[6];
          s->still_method = d[9];
        }
        break;
      // Uncompressed formats take bBitsPerPixel from 21 (16 if the descriptor is shorter) and the
      // default frame index from 22. MJPEG has its index at 6. MPEG-2 TS passes 0, so its
      // default_frame stays 1.
      case uvc::kVsFormatUncompressed: AddFormat(*s, d, n, UncompressedEncoding(d, n), n > 21 ? d[21] : 16, 22); break;
      case uvc::kVsFormatMjpeg: AddFormat(*s, d, n, Encoding::Mjpeg, 16, 6); break;
      case uvc::kVsFormatFrameBased: AddFormat(*s, d, n, Encoding::H264, 16, 22); break;
      case uvc::kVsFormatMpeg2Ts: AddFormat(*s, d, n, Encoding::Mpeg2Ts, 0, 0); break;
      case uvc::kVsFrameUncompressed:
      // Frame descriptors attach to the last format read, so each frame must follow its format.
      case uvc::kVsFrameMjpeg: AddFrame(*s, d, n, false); break;
      case uvc::kVsFrameFrameBased: AddFrame(*s, d, n, true); break;
      case uvc::kVsStillImageFrame: AddStill(*s, d, n); break;
      default: break;
    }
  }

  static Encoding UncompressedEncoding(const uint8_t* d, size_t n) {
    // The format GUID at 5..20 is compared with the YUY2 and NV12 GUIDs. A shorter descriptor or
    // any other GUID stays Uncompressed.
    if (n < 21) return Encoding::Uncompressed;
    if (std::equal(uvc::kGuidYuy2.begin(), uvc::kGuidYuy2.end(), d + 5)) return Encoding::Yuy2;
    if (std::equal(uvc::kGuidNv12.begin(), uvc::kGuidNv12.end(), d + 5)) return Encoding::Nv12;
    return Encoding::Uncompressed;
  }

  static void AddFormat(StreamInterface& s, const uint8_t* d, size_t n, Encoding e, uint8_t bpp, size_t default_at) {
    if (n < 4) return;
    FormatInfo f;
    f.index = d[3];
    f.encoding = e;
    f.bits_per_pixel = bpp;
    // With no offset, or an offset beyond the descriptor, the default frame is 1.
    f.default_frame = default_at != 0 && default_at < n ? d[default_at] : 1;
    s.formats.push_back(f);
  }

  static void AddFrame(StreamInterface& s, const uint8_t* d, size_t n, bool frame_based) {
    // bFrameIntervalType sits at 25 for uncompressed and MJPEG frames and at 21 for frame-based
    // ones. The descriptor must reach it.
    const size_t type_at = frame_based ? 21 : 25;
    if (s.formats.empty() || n <= type_at) return;
    FormatInfo& format = s.formats.back();
    FrameInfo f;
    f.index = d[3];
    f.width = Get16(d + 5);
    f.height = Get16(d + 7);
    if (f.width == 0 || f.height == 0 || f.width > kMaxFrameSide || f.height > kMaxFrameSide) return;  // not streamed
    // Frame-based frames carry no buffer size, so two bytes per pixel are assumed: 640×480 gives
    // 614400. Other frames read dwMaxVideoFrameBufferSize at 17.
    f.max_frame_size = frame_based ? uint32_t{f.width} * f.height * 2 : Get32(d + 17);
    // dwDefaultFrameInterval sits four bytes before the type byte in both layouts.
    f.default_interval = Get32(d + type_at - 4);
    ReadIntervals(f, d, n, type_at);
    format.frames.push_back(f);
  }

  static void ReadIntervals(FrameInfo& f, const uint8_t* d, size_t n, size_t type_at) {
    const size_t count = d[type_at];
    const size_t first = type_at + (type_at == 21 ? 5 : 1);  // frame-based frames have dwBytesPerLine
    // A type of 0 means continuous, with three values: min, max and step. Otherwise there are
    // count discrete values. The loop runs at least three times for the continuous case, keeps
    // only i < count values for a discrete one, and never reads past n.
    for (size_t i = 0; i < std::max<size_t>(count, 3) && first + 4 * i + 4 <= n; ++i) {
      const uint32_t v = Get32(d + first + 4 * i);
      if (count == 0 && i == 0) f.min_interval = v;
      else if (count == 0 && i == 1) f.max_interval = v;
      else if (count == 0 && i == 2) f.step = v;
      else if (i < count) f.intervals.push_back(v);
    }
    if (!f.intervals.empty()) {
      // A discrete list also fills min and max: {333333, 666666, 1000000} gives 333333..1000000.
      f.min_interval = *std::min_element(f.intervals.begin(), f.intervals.end());
      f.max_interval = *std::max_element(f.intervals.begin(), f.intervals.end());
    }
    // A default of 0 falls back to the shortest interval.
    if (f.default_interval == 0) f.default_interval = f.min_interval;
  }

  static void AddStill(StreamInterface& s, const uint8_t* d, size_t n) {
    if (s.formats.empty() || n < 5) return;
    // bNumImageSizePatterns is at 4, followed by 4-byte width and height pairs from 5. The sizes
    // go to the last format and stop at the descriptor's end.
    for (size_t i = 0; i < d[4] && 5 + 4 * i + 4 <= n; ++i)
      s.formats.back().stills.emplace_back(Get16(d + 5 + 4 * i), Get16(d + 7 + 4 * i));
  }

  Layout& layout_;
  bool high_speed_;
  uint8_t interface_ = 0;
  uint8_t alternate_ = 0;
  uint8_t subclass_ = 0;
};

}  // namespace

Layout ParseLayout(const std::vector<uint8_t>& configuration, bool high_speed) {
  Layout layout;
  Walker walker(layout, high_speed);
  // wTotalLength bounds the walk, clipped to the bytes actually held. Under 4 bytes, nothing is
  // read.
  const size_t total = configuration.size() >= 4 ? std::min<size_t>(Get16(&configuration[2]), configuration.size())
                                                 : 0;
  size_t at = 0;
  while (at + 2 <= total) {
    const size_t n = configuration[at];
    // A bLength under 2 or running past the total stops the walk, and whatever was read so far is
    // kept.
    if (n < 2 || at + n > total) break;
    walker.Handle(&configuration[at], n);
    at += n;
  }
  return layout;
}

}  // namespace camera
