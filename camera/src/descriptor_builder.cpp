/*
 * Assembles the USB configuration descriptor of a video-class camera, optionally followed by an
 * audio microphone function. DescriptorBuilder keeps each descriptor as a separate byte vector in
 * call order; its chainable methods each add one and leave counts and totals zero. Finish fills
 * the format and frame counts, the header total lengths, and the configuration's total length and
 * interface count on a copy, then concatenates everything. BuildConfiguration drives the builder
 * from a profile in a fixed interface order, and BuildDescriptors pairs that result, or a raw
 * configuration from the profile, with a device descriptor and the string list.
 */
#include "camera/descriptor_builder.h"

#include <algorithm>

#include "bytes.h"
#include "layout.h"

namespace camera {
namespace {

// Frame intervals in 100 ns units, as the bit-rate arithmetic in Frame treats them: 333333 is
// about 30 frames a second and 2000000 is 5. They describe a continuous interval range when a
// frame lists no discrete intervals.
constexpr uint32_t kContinuousMin = 333333;
constexpr uint32_t kContinuousMax = 2000000;
constexpr uint32_t kContinuousStep = 333333;

// Produces bLength, bDescriptorType, then the body, with bLength set from the final size.
std::vector<uint8_t> Descriptor(uint8_t type, std::initializer_list<uint8_t> body) {
  std::vector<uint8_t> d{0, type};
  Append(d, body);
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// Must run after the last byte is appended, because bLength is the first byte.
void Finalize(std::vector<uint8_t>& d) { d[0] = static_cast<uint8_t>(d.size()); }

// A class-specific interface descriptor; byte 2 holds its subtype.
bool IsCs(const std::vector<uint8_t>& d) { return d.size() >= 3 && d[1] == uvc::kDescCsInterface; }
bool IsCs(const std::vector<uint8_t>& d, uint8_t subtype) { return IsCs(d) && d[2] == subtype; }
bool IsFormat(const std::vector<uint8_t>& d) {
  return IsCs(d) && (d[2] == uvc::kVsFormatUncompressed || d[2] == uvc::kVsFormatMjpeg ||
                     d[2] == uvc::kVsFormatMpeg2Ts || d[2] == uvc::kVsFormatFrameBased);
}
bool IsFrame(const std::vector<uint8_t>& d) {
  return IsCs(d) && (d[2] == uvc::kVsFrameUncompressed || d[2] == uvc::kVsFrameMjpeg ||
                     d[2] == uvc::kVsFrameFrameBased);
}

// Sum of the lengths of the class-specific descriptors from `first` on.
uint16_t CsSpanLength(const std::vector<std::vector<uint8_t>>& list, size_t first) {
  // Stops at the first descriptor that is not class-specific, such as an endpoint or the next
  // interface, and includes the starting descriptor itself.
  size_t total = 0;
  for (size_t i = first; i < list.size() && IsCs(list[i]); ++i) total += list[i].size();
  return static_cast<uint16_t>(total);
}

// A streaming input header is stored with one bmaControls byte per format still to be
// counted: rebuild it with the number of formats that follow it.
void FixInputHeader(std::vector<std::vector<uint8_t>>& list, size_t at) {
  // Formats are counted across the class-specific run after the header, up to the next descriptor
  // that is not class-specific.
  uint8_t formats = 0;
  for (size_t i = at + 1; i < list.size() && IsCs(list[i]); ++i) formats += IsFormat(list[i]) ? 1 : 0;
  std::vector<uint8_t>& h = list[at];
  // Cutting back to the 13-byte fixed part, which ends with bControlSize 1, discards any earlier
  // bmaControls bytes before one zero byte per format is appended, so the header becomes 13 +
  // formats bytes. The resize comes before CsSpanLength, so wTotalLength counts the header's final
  // size.
  h.resize(13);
  h.insert(h.end(), formats, 0);
  Finalize(h);
  h[3] = formats;
  Put16(h, 4, CsSpanLength(list, at));
}

// Counts frame descriptors up to the next format, skipping still-image and color-matching
// descriptors in between. An MPEG-2 TS format has no frame count (its byte 4 is the data offset),
// so it is left alone.
void FixFormat(std::vector<std::vector<uint8_t>>& list, size_t at) {
  uint8_t frames = 0;
  for (size_t i = at + 1; i < list.size() && IsCs(list[i]) && !IsFormat(list[i]); ++i)
    frames += IsFrame(list[i]) ? 1 : 0;
  if (list[at][2] != uvc::kVsFormatMpeg2Ts) list[at][4] = frames;
}

// The video interface subclass each descriptor belongs to (0 before the first interface and
// inside interfaces of other classes, such as a microphone's audio interfaces).
std::vector<uint8_t> Subclasses(const std::vector<std::vector<uint8_t>>& list) {
  std::vector<uint8_t> out;
  uint8_t subclass = 0;
  for (const auto& d : list) {
    // An interface descriptor of another class resets the subclass to 0, so class-specific
    // descriptors of audio interfaces, which share the descriptor type, are never rewritten as
    // video formats or headers.
    if (d.size() >= 7 && d[1] == uvc::kDescInterface) subclass = d[5] == uvc::kClassVideo ? d[6] : 0;
    out.push_back(subclass);
  }
  return out;
}

void FixLengths(std::vector<std::vector<uint8_t>>& list) {
  const std::vector<uint8_t> subclass = Subclasses(list);
  for (size_t i = 0; i < list.size(); ++i) {
    // Frame counts are fixed only inside video-streaming interfaces.
    if (subclass[i] == uvc::kSubclassStreaming && IsFormat(list[i]) && list[i].size() > 4) FixFormat(list, i);
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (!IsCs(list[i], uvc::kVsInputHeader)) continue;
    if (subclass[i] == uvc::kSubclassStreaming && list[i].size() >= 13) FixInputHeader(list, i);
    // In the video-control interface, the header's wTotalLength sits at bytes 5-6 and spans the
    // header plus the units and terminals that follow it.
    if (subclass[i] == uvc::kSubclassControl && list[i].size() >= 7) Put16(list[i], 5, CsSpanLength(list, i));
  }
}

}  // namespace

// Total length and interface count start at 0 and are filled by Finish.
DescriptorBuilder& DescriptorBuilder::Config(uint8_t configuration_value, uint8_t attributes, uint8_t max_power) {
  return Raw(Descriptor(uvc::kDescConfiguration, {0, 0, 0, configuration_value, 0, attributes, max_power}));
}

DescriptorBuilder& DescriptorBuilder::Iad(uint8_t first_interface, uint8_t count) {
  // iFunction is string index 2, the product string in BuildDescriptors' device descriptor.
  return Raw(Descriptor(uvc::kDescInterfaceAssociation,
                        {first_interface, count, uvc::kClassVideo, uvc::kSubclassCollection, 0, 2}));
}

DescriptorBuilder& DescriptorBuilder::Interface(uint8_t number, uint8_t alternate, uint8_t endpoints,
                                                uint8_t subclass, uint8_t interface_class) {
  // The arguments put subclass before class, but the descriptor stores class first.
  return Raw(Descriptor(uvc::kDescInterface, {number, alternate, endpoints, interface_class, subclass, 0, 0}));
}

DescriptorBuilder& DescriptorBuilder::Endpoint(uint8_t address, uint8_t attributes, uint16_t max_packet,
                                               uint8_t interval) {
  return Raw(Descriptor(uvc::kDescEndpoint, {address, attributes, Lo(max_packet), Hi(max_packet), interval}));
}

DescriptorBuilder& DescriptorBuilder::InterruptEndpointCs(uint16_t max_transfer) {
  return Raw(Descriptor(uvc::kDescCsEndpoint, {0x03, Lo(max_transfer), Hi(max_transfer)}));
}

DescriptorBuilder& DescriptorBuilder::VcHeader(uint32_t clock_frequency, std::vector<uint8_t> streaming_interfaces,
                                               uint16_t bcd_uvc) {
  std::vector<uint8_t> d = Descriptor(uvc::kDescCsInterface, {uvc::kVcHeader, Lo(bcd_uvc), Hi(bcd_uvc), 0, 0});
  Append32(d, clock_frequency);
  // bInCollection, followed by one interface number per streaming interface.
  d.push_back(static_cast<uint8_t>(streaming_interfaces.size()));
  d.insert(d.end(), streaming_interfaces.begin(), streaming_interfaces.end());
  Finalize(d);
  return Raw(std::move(d));
}

DescriptorBuilder& DescriptorBuilder::CameraTerminal(uint8_t id, uint32_t bm_controls) {
  // The last body byte, 3, is bControlSize and matches the three bitmap bytes that Append24 adds.
  std::vector<uint8_t> d = Descriptor(uvc::kDescCsInterface, {uvc::kVcInputTerminal, id, Lo(uvc::kItCamera),
                                                              Hi(uvc::kItCamera), 0, 0, 0, 0, 0, 0, 0, 0, 3});
  Append24(d, bm_controls);
  Finalize(d);
  return Raw(std::move(d));
}

DescriptorBuilder& DescriptorBuilder::ProcessingUnit(uint8_t id, uint8_t source, uint32_t bm_controls) {
  std::vector<uint8_t> d = Descriptor(uvc::kDescCsInterface, {uvc::kVcProcessingUnit, id, source, 0, 0, 2});
  // bmControls is two bytes wide, so only the low 16 bits of bm_controls reach the descriptor.
  Append16(d, static_cast<uint16_t>(bm_controls));
  d.push_back(0);  // iProcessing
  d.push_back(0);  // bmVideoStandards
  Finalize(d);
  return Raw(std::move(d));
}

DescriptorBuilder& DescriptorBuilder::ExtensionUnit(uint8_t id, const uvc::Guid& guid, uint8_t source,
                                                    uint32_t bm_controls, uint8_t control_size) {
  std::vector<uint8_t> d = Descriptor(uvc::kDescCsInterface, {uvc::kVcExtensionUnit, id});
  d.insert(d.end(), guid.begin(), guid.end());
  uint8_t controls = 0;
  // bNumControls is the number of set bits, counted by clearing the lowest one on each pass:
  // 0b1011 gives 3.
  for (uint32_t bits = bm_controls; bits != 0; bits &= bits - 1) ++controls;
  d.push_back(controls);
  d.push_back(1);  // bNrInPins
  d.push_back(source);
  d.push_back(control_size);
  // bmControls is written little-endian over control_size bytes; bytes past the fourth are zero,
  // since bm_controls has only 32 bits.
  for (uint8_t i = 0; i < control_size; ++i) d.push_back(i < 4 ? static_cast<uint8_t>(bm_controls >> (8 * i)) : 0);
  d.push_back(0);  // iExtension
  Finalize(d);
  return Raw(std::move(d));
}

DescriptorBuilder& DescriptorBuilder::OutputTerminal(uint8_t id, uint8_t source) {
  return Raw(Descriptor(uvc::kDescCsInterface,
                        {uvc::kVcOutputTerminal, id, Lo(uvc::kTtStreaming), Hi(uvc::kTtStreaming), 0, source, 0}));
}

// Stored as the 13-byte fixed part ending in bControlSize 1; without fixing it keeps that size and
// has no bmaControls bytes.
DescriptorBuilder& DescriptorBuilder::VsInputHeader(uint8_t endpoint, uint8_t terminal_link, uint8_t still_method,
                                                    uint8_t trigger_support) {
  // bNumFormats, wTotalLength and bmaControls are filled by Finish().
  return Raw(Descriptor(uvc::kDescCsInterface,
                        {uvc::kVsInputHeader, 0, 0, 0, endpoint, 0, terminal_link, still_method, trigger_support, 0, 1}));
}

DescriptorBuilder& DescriptorBuilder::UncompressedFormat(uint8_t index, const uvc::Guid& guid, uint8_t bits_per_pixel,
                                                         uint8_t default_frame) {
  // bNumFrameDescriptors at byte 4 stays 0 for FixFormat; after the GUID come bits per pixel, the
  // default frame index and four zero bytes.
  std::vector<uint8_t> d = Descriptor(uvc::kDescCsInterface, {uvc::kVsFormatUncompressed, index, 0});
  d.insert(d.end(), guid.begin(), guid.end());
  Append(d, {bits_per_pixel, default_frame, 0, 0, 0, 0});
  Finalize(d);
  return Raw(std::move(d));
}

DescriptorBuilder& DescriptorBuilder::MjpegFormat(uint8_t index, uint8_t default_frame) {
  // bmFlags is 1; the frame count at byte 4 is left for FixFormat.
  return Raw(Descriptor(uvc::kDescCsInterface, {uvc::kVsFormatMjpeg, index, 0, 1, default_frame, 0, 0, 0, 0}));
}

DescriptorBuilder& DescriptorBuilder::Frame(bool mjpeg, uint8_t index, uint16_t width, uint16_t height,
                                            std::vector<uint32_t> intervals, uint32_t max_frame_size) {
  // Without a given maximum, a frame is assumed to take 2 bytes a pixel: 640x480 gives 614400
  // bytes.
  const uint32_t size = max_frame_size != 0 ? max_frame_size : uint32_t{width} * height * 2;
  // The first interval is taken as both the fastest and the default, and the last as the slowest,
  // so intervals must be ordered fastest first.
  const uint32_t fastest = intervals.empty() ? kContinuousMin : intervals.front();
  const uint32_t slowest = intervals.empty() ? kContinuousMax : intervals.back();
  std::vector<uint8_t> d = Descriptor(uvc::kDescCsInterface,
                                      {mjpeg ? uvc::kVsFrameMjpeg : uvc::kVsFrameUncompressed, index, 0});
  Append16(d, width);
  Append16(d, height);
  // Bit rate is frame bytes × 8 × frames per second, computed in 64 bits before dividing: 614400 ×
  // 8 × 10000000 / 333333 gives 147456147.
  Append32(d, static_cast<uint32_t>(uint64_t{size} * 8 * 10000000 / slowest));   // dwMinBitRate
  Append32(d, static_cast<uint32_t>(uint64_t{size} * 8 * 10000000 / fastest));   // dwMaxBitRate
  Append32(d, size);
  Append32(d, fastest);  // dwDefaultFrameInterval
  // bFrameIntervalType: 0 marks a continuous range followed by min, max and step; otherwise the
  // discrete intervals follow.
  d.push_back(static_cast<uint8_t>(intervals.size()));
  if (intervals.empty()) {
    for (uint32_t v : {kContinuousMin, kContinuousMax, kContinuousStep}) Append32(d, v);
  }
  for (uint32_t v : intervals) Append32(d, v);
  Finalize(d);
  return Raw(std::move(d));
}

DescriptorBuilder& DescriptorBuilder::StillFrame(std::vector<std::pair<uint16_t, uint16_t>> sizes, uint8_t endpoint) {
  std::vector<uint8_t> d = Descriptor(uvc::kDescCsInterface,
                                      {uvc::kVsStillImageFrame, endpoint, static_cast<uint8_t>(sizes.size())});
  for (const auto& [w, h] : sizes) {
    Append16(d, w);
    Append16(d, h);
  }
  // A single compression pattern, of value 0, follows the size list.
  d.push_back(1);  // bNumCompressionPattern
  d.push_back(0);
  Finalize(d);
  return Raw(std::move(d));
}

DescriptorBuilder& DescriptorBuilder::ColorMatching() {
  return Raw(Descriptor(uvc::kDescCsInterface, {uvc::kVsColorFormat, 1, 1, 4}));
}

DescriptorBuilder& DescriptorBuilder::Mpeg2TsFormat(uint8_t index) {
  // 188 serves as both packet length and stride length; byte 4, the data offset, is 0.
  std::vector<uint8_t> d = Descriptor(uvc::kDescCsInterface, {uvc::kVsFormatMpeg2Ts, index, 0, 188, 188});
  d.insert(d.end(), 16, 0);  // guidStrideFormat
  Finalize(d);
  return Raw(std::move(d));
}

DescriptorBuilder& DescriptorBuilder::Raw(std::vector<uint8_t> bytes) {
  // Descriptors stay separate so Finish can find and rewrite them; the order of calls is the
  // output order.
  descriptors_.push_back(std::move(bytes));
  return *this;
}

std::vector<uint8_t> DescriptorBuilder::Finish(bool fix_lengths) const {
  // Works on a copy, so Finish leaves the builder unchanged and can be called again.
  std::vector<std::vector<uint8_t>> list = descriptors_;
  if (fix_lengths) FixLengths(list);
  std::vector<uint8_t> out;
  uint8_t interfaces = 0;
  for (const auto& d : list) {
    // Counts only alternate setting 0, so each interface number is counted once however many
    // alternates it has.
    if (d.size() >= 4 && d[1] == uvc::kDescInterface && d[3] == 0) ++interfaces;
    out.insert(out.end(), d.begin(), d.end());
  }
  // Configuration fields are written only when the first descriptor is a configuration descriptor.
  if (fix_lengths && out.size() >= 9 && out[1] == uvc::kDescConfiguration) {
    Put16(out, 2, static_cast<uint16_t>(out.size()));
    out[4] = interfaces;
  }
  return out;
}

namespace {

uint32_t ControlBits(const UnitConfig& unit) {
  uint32_t bits = 0;
  for (uint8_t selector : unit.selectors) {
    const int bit = ControlBit(unit.type, selector);
    // Selectors that ControlBit cannot map (negative result) are skipped, and repeated selectors
    // set the same bit.
    if (bit >= 0) bits |= 1u << bit;
  }
  return bits;
}

// Terminals and units of the video-control interface; returns the id of the last one.
uint8_t AddUnits(DescriptorBuilder& b, const std::vector<UnitConfig>& units) {
  uint8_t previous = 0;
  for (const UnitConfig& u : units) {
    // A unit without an explicit source is chained to the one listed before it; the first such
    // unit gets source 0.
    const uint8_t source = u.source != 0 ? u.source : previous;
    switch (u.type) {
      case UnitType::Camera: b.CameraTerminal(u.id, ControlBits(u)); break;
      case UnitType::Processing: b.ProcessingUnit(u.id, source, ControlBits(u)); break;
      case UnitType::Extension: b.ExtensionUnit(u.id, u.guid, source, ControlBits(u)); break;
    }
    previous = u.id;
  }
  // 0 when there are no units.
  return previous;
}

// One past the highest unit id, so the output terminal never reuses a unit's id: ids 1, 2, 3 give
// 4.
uint8_t NextId(const std::vector<UnitConfig>& units) {
  uint8_t id = 0;
  for (const UnitConfig& u : units) id = std::max(id, u.id);
  return static_cast<uint8_t>(id + 1);
}

void AddFormats(DescriptorBuilder& b, const std::vector<FormatConfig>& formats) {
  // Format indexes start at 1, and frame indexes restart at 1 within each format, in list order;
  // uncompressed formats are always YUY2 at 16 bits a pixel.
  uint8_t index = 1;
  for (const FormatConfig& f : formats) {
    const bool mjpeg = f.type == FormatType::Mjpeg;
    if (mjpeg) b.MjpegFormat(index, f.default_frame);
    else b.UncompressedFormat(index, uvc::kGuidYuy2, 16, f.default_frame);
    uint8_t frame = 1;
    for (const FrameConfig& fr : f.frames) b.Frame(mjpeg, frame++, fr.width, fr.height, fr.intervals);
    // Each format is closed by its still-image sizes, if any, and then a color-matching
    // descriptor, so both follow its frames.
    if (!f.stills.empty()) b.StillFrame(f.stills);
    b.ColorMatching();
    ++index;
  }
}

void AddAlternates(DescriptorBuilder& b, uint8_t interface, uint8_t endpoint, const std::vector<uint16_t>& sizes) {
  // Alternates start at 1 because the caller adds alternate 0 without an endpoint. Each alternate
  // gets one isochronous asynchronous endpoint (attributes 0x05) with the listed packet size.
  uint8_t alt = 1;
  for (uint16_t size : sizes) {
    b.Interface(interface, alt++, 1, uvc::kSubclassStreaming);
    b.Endpoint(endpoint, 0x05, size, 1);
  }
}

// A built-in microphone's audio function on interfaces `first` (control) and `first` + 1
// (streaming, 48 kHz 16-bit mono on endpoint 0x84).
void AddMicrophone(DescriptorBuilder& b, uint8_t first) {
  constexpr uint8_t kClassAudio = 0x01;
  const uint8_t stream = static_cast<uint8_t>(first + 1);
  b.Raw({8, uvc::kDescInterfaceAssociation, first, 2, kClassAudio, 0x00, 0x00, 0});
  b.Interface(first, 0, 0, 0x01, kClassAudio);
  // The header's total length, 30, is the sum of it and the two terminal descriptors, 9 + 12 + 9,
  // and must change if any of them does.
  b.Raw({9, 0x24, 0x01, 0x00, 0x01, 30, 0, 1, stream});            // header: 30 bytes of descriptors
  b.Raw({12, 0x24, 0x02, 1, 0x01, 0x02, 0, 1, 0, 0, 0, 0});        // input terminal: microphone
  b.Raw({9, 0x24, 0x03, 2, 0x01, 0x01, 0, 1, 0});                  // output terminal: USB streaming
  b.Interface(stream, 0, 0, 0x02, kClassAudio);
  // Alternate 0 of the audio stream has no endpoint; alternate 1 carries the audio endpoint.
  b.Interface(stream, 1, 1, 0x02, kClassAudio);
  b.Raw({7, 0x24, 0x01, 2, 1, 0x01, 0x00});                        // general: PCM from terminal 2
  b.Raw({11, 0x24, 0x02, 1, 1, 2, 16, 1, 0x80, 0xBB, 0x00});       // type I, 48000 Hz
  // 0x60 is 96 bytes: 48 samples of 2 bytes in each millisecond.
  b.Raw({9, uvc::kDescEndpoint, 0x84, 0x05, 0x60, 0x00, 4, 0, 0});  // 96 bytes a millisecond
  b.Raw({7, 0x25, 0x01, 0, 0, 0, 0});
}

}  // namespace

std::vector<uint8_t> BuildConfiguration(const Profile& profile) {
  const DescriptorConfig& config = profile.descriptors;
  const bool ts = config.transport_stream.has_value();
  DescriptorBuilder b;
  // Interface 0 is video control, 1 the video stream and 2 the transport stream when one is
  // configured; the association spans 2 or 3 interfaces, and the microphone takes the next number.
  b.Config().Iad(0, ts ? 3 : 2);
  b.Interface(0, 0, 1, uvc::kSubclassControl);
  b.VcHeader(config.clock_frequency, ts ? std::vector<uint8_t>{1, 2} : std::vector<uint8_t>{1});
  const uint8_t last = AddUnits(b, config.units);
  const uint8_t video_terminal = NextId(config.units);
  // The video output terminal takes the next free id and reads from the last unit; a transport
  // stream gets a second terminal with the following id, fed by the same unit.
  b.OutputTerminal(video_terminal, last);
  if (ts) b.OutputTerminal(static_cast<uint8_t>(video_terminal + 1), last);
  // Interrupt status endpoint 0x83 of the control interface, with 16-byte packets.
  b.Endpoint(0x83, 0x03, 16, 6).InterruptEndpointCs(16);

  // Alternate 0 of each streaming interface declares no endpoint; AddAlternates adds the ones that
  // carry data.
  b.Interface(1, 0, 0, uvc::kSubclassStreaming);
  b.VsInputHeader(0x81, video_terminal, config.still_method);
  AddFormats(b, config.formats);
  AddAlternates(b, 1, 0x81, config.video_packet_sizes);
  if (ts) {
    b.Interface(2, 0, 0, uvc::kSubclassStreaming);
    // The transport stream's header has no still method and no trigger support.
    b.VsInputHeader(0x82, static_cast<uint8_t>(video_terminal + 1), 0, 0);
    b.Mpeg2TsFormat(1);
    AddAlternates(b, 2, 0x82, config.transport_stream->packet_sizes);
  }
  if (config.microphone) AddMicrophone(b, ts ? 3 : 2);
  return b.Finish();
}

DeviceDescriptors BuildDescriptors(const Profile& profile) {
  const Identity& id = profile.identity;
  DeviceDescriptors out;
  // Device class 0xEF/0x02/0x01 announces an interface-association device, as the configuration's
  // IAD requires; string indexes 1, 2 and 3 match the order of out.strings below.
  out.device = {18, uvc::kDescDevice, 0x00, 0x02, 0xEF, 0x02, 0x01, 64,
                Lo(id.vid), Hi(id.vid), Lo(id.pid), Hi(id.pid), Lo(id.bcd_device), Hi(id.bcd_device),
                1, 2, 3, 1};
  // A raw configuration from the profile is used byte for byte, with no length or count fixing.
  out.configuration = profile.descriptors.raw_configuration.empty() ? BuildConfiguration(profile)
                                                                    : profile.descriptors.raw_configuration;
  out.strings = {id.manufacturer, id.product, id.serial};
  return out;
}

}  // namespace camera
