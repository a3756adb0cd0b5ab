/*
 * Emulates one UVC video-streaming interface: it answers class requests for probe, commit, still
 * probe, still commit and still trigger, and fills isochronous packets with the committed format's
 * frames. Request sends each selector to VideoProbe, StillProbeRequest or Trigger, which keep the
 * probe_ and commit_ records, clamped by Negotiate and NegotiateStill to formats and frames the
 * interface declares. Packet reads commit_, still_commit_ and trigger_ only when a frame starts,
 * so a new commit takes effect at the next frame. SetAlternate resets the timing, and Packet then
 * counts time from the first USB frame it sees.
 */
#include "streaming.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"

namespace camera {
namespace {

constexpr uint32_t kDefaultInterval = 333333;  // streams without frame intervals run at 30 fps
// 100 ns units per second, the unit of frame intervals and of next_due_.
constexpr uint64_t kTicksPerSecond = 10000000;

// Copies at most `length` bytes of the record and reports the count written, so a short GET gets a
// truncated record.
template <size_t N>
RequestOutcome Answer(const std::array<uint8_t, N>& record, uint8_t* data, uint16_t length) {
  const uint32_t n = std::min<uint32_t>(length, N);
  std::memcpy(data, record.data(), n);
  return {uvc::kErrNone, n};
}

RequestOutcome AnswerBytes(std::initializer_list<uint8_t> bytes, uint8_t* data, uint16_t length) {
  const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(bytes.size()));
  std::copy_n(bytes.begin(), n, data);
  return {uvc::kErrNone, n};
}

bool Uncompressed(Encoding e) { return e == Encoding::Yuy2 || e == Encoding::Nv12 || e == Encoding::Uncompressed; }

// Compressed encodings are sized at 2 bytes per pixel; uncompressed ones at their bit depth, e.g.
// 640x480 at 16 bits is 614400 bytes.
uint32_t ImageBytes(const FormatInfo& format, uint32_t width, uint32_t height) {
  return Uncompressed(format.encoding) ? width * height * format.bits_per_pixel / 8 : width * height * 2;
}

// Whole seconds and the remainder are scaled apart to keep the product small, e.g. 333333 at 48
// MHz gives 0 + 333333*48000000/10^7 = 1599998; the result wraps at 32 bits.
uint32_t DeviceTicks(uint64_t time_100ns, uint32_t frequency) {
  return static_cast<uint32_t>(time_100ns / kTicksPerSecond * frequency +
                               time_100ns % kTicksPerSecond * frequency / kTicksPerSecond);
}

bool HasStills(const FormatInfo& f) { return !f.stills.empty(); }

}  // namespace

// Starts from zeroed records, so probe and commit hold whatever Negotiate falls back to; the still
// records stay zeroed if no format has stills.
Stream::Stream(const StreamInterface& interface, StreamClock clock) : interface_(interface), clock_(clock) {
  Negotiate(probe_, 0);
  commit_ = probe_;
  NegotiateStill(still_probe_);
  still_commit_ = still_probe_;
}

// For uncompressed video the need is one packet's share of the image, rounded up, plus the header:
// 614400 bytes over 1250-tick packets at interval 333333 gives 2305 bytes. The smallest alternate
// that carries it wins; a transport stream asks 1 byte, so it gets the smallest alternate.
uint32_t Stream::PayloadSize(const FormatInfo& format, const FrameInfo* frame, uint32_t interval) const {
  uint64_t need = interface_.MaxBandwidth();
  if (format.encoding == Encoding::Mpeg2Ts) need = 1;
  if (Uncompressed(format.encoding) && frame != nullptr && interval != 0) {
    const uint64_t image = ImageBytes(format, frame->width, frame->height);
    need = (image * clock_.TicksPerPacket() + interval - 1) / interval + uvc::kPayloadHeaderLength;
  }
  uint32_t best = 0;
  for (const AltSetting& a : interface_.alternates) {
    if (a.bytes_per_interval >= need && (best == 0 || a.bytes_per_interval < best)) best = a.bytes_per_interval;
  }
  if (best == 0) best = interface_.MaxBandwidth();
  return best != 0 ? best : static_cast<uint32_t>(need);
}

// Offsets follow the probe record: 2 format, 3 frame, 4 interval, 18 maximum frame size, 22
// maximum payload, 26 clock. An unknown format falls back to the first; an unknown frame to the
// default, then the first. A format without frames leaves bytes 4 and 18 as the host sent them.
void Stream::Negotiate(Probe& r, int which) const {
  if (interface_.formats.empty()) return;
  const FormatInfo* format = interface_.Format(r[2]);
  if (format == nullptr) format = &interface_.formats.front();
  r[2] = format->index;
  const FrameInfo* frame = nullptr;
  uint32_t interval = 0;
  if (!format->frames.empty()) {
    frame = format->Frame(r[3]);
    if (frame == nullptr) frame = format->Frame(format->default_frame);
    if (frame == nullptr) frame = &format->frames.front();
    r[3] = frame->index;
    interval = which < 0 ? frame->min_interval : which > 0 ? frame->max_interval : frame->NearestInterval(Get32(&r[4]));
    Put32(&r[4], interval);
    Put32(&r[18], frame->max_frame_size);
  }
  Put32(&r[22], PayloadSize(*format, frame, interval));
  Put32(&r[26], clock_.frequency);
  r[30] = 0x03;  // bmFramingInfo: FID and EOF are used
  // The remaining bytes are cleared whatever the host sent.
  r[31] = r[32] = r[33] = 0;
}

// Falls back to the first format with stills; with none it returns false and leaves the record as
// it was. The still size index is 1-based, and 0 or too large resets it to 1.
bool Stream::NegotiateStill(StillProbe& r) const {
  const FormatInfo* format = interface_.Format(r[0]);
  if (format == nullptr || !HasStills(*format)) {
    const auto it = std::find_if(interface_.formats.begin(), interface_.formats.end(), HasStills);
    if (it == interface_.formats.end()) return false;
    format = &*it;
  }
  r[0] = format->index;
  if (r[1] == 0 || r[1] > format->stills.size()) r[1] = 1;
  const auto [w, h] = format->stills[r[1] - 1];
  Put32(&r[3], ImageBytes(*format, w, h));
  Put32(&r[7], interface_.MaxBandwidth());
  return true;
}

RequestOutcome Stream::Request(uint8_t selector, uint8_t request, uint8_t* data, uint16_t length) {
  // Without still method 2 or higher and a format with stills, the three still selectors fail as
  // invalid controls.
  const bool stills = interface_.still_method >= 2 && std::any_of(interface_.formats.begin(), interface_.formats.end(), HasStills);
  switch (selector) {
    case uvc::kVsProbe: return VideoProbe(probe_, false, request, data, length);
    case uvc::kVsCommit: return VideoProbe(commit_, true, request, data, length);
    case uvc::kVsStillProbe:
      if (stills) return StillProbeRequest(still_probe_, false, request, data, length);
      break;
    case uvc::kVsStillCommit:
      if (stills) return StillProbeRequest(still_commit_, true, request, data, length);
      break;
    case uvc::kVsStillTrigger:
      if (stills) return Trigger(request, data, length);
      break;
    default: break;
  }
  return {uvc::kErrInvalidControl, 0};
}

RequestOutcome Stream::VideoProbe(Probe& record, bool commit, uint8_t request, uint8_t* data, uint16_t length) {
  // Zeroed so a SET_CUR shorter than the full record reads missing bytes as 0, and GET_DEF and
  // GET_RES start from nothing.
  Probe r{};
  switch (request) {
    case uvc::kSetCur:
      if (length < uvc::kProbeLength10) return {uvc::kErrInvalidRequest, 0};
      std::memcpy(r.data(), data, std::min<size_t>(length, r.size()));
      Negotiate(r, 0);
      record = r;
      return {uvc::kErrNone, 0};
    case uvc::kGetCur: return Answer(record, data, length);
    case uvc::kGetLen: return AnswerBytes({uvc::kProbeLength, 0}, data, length);
    case uvc::kGetInfo: return AnswerBytes({uvc::kInfoGet | uvc::kInfoSet}, data, length);
    default: break;
  }
  // Commit answers only CUR, LEN and INFO; MIN, MAX, DEF and RES are probe-only.
  if (commit) return {uvc::kErrInvalidRequest, 0};
  switch (request) {
    // Minimum and maximum keep the current format and frame and change only the interval, to the
    // fastest or slowest the frame allows.
    case uvc::kGetMin:
    case uvc::kGetMax:
      r = record;
      Negotiate(r, request == uvc::kGetMin ? -1 : 1);
      return Answer(r, data, length);
    case uvc::kGetDef:
      Negotiate(r, 0);
      return Answer(r, data, length);
    // The resolution record is all zeros.
    case uvc::kGetRes: return Answer(r, data, length);
    default: return {uvc::kErrInvalidRequest, 0};
  }
}

RequestOutcome Stream::StillProbeRequest(StillProbe& record, bool commit, uint8_t request, uint8_t* data,
                                         uint16_t length) {
  StillProbe r{};
  switch (request) {
    case uvc::kSetCur:
      if (length < uvc::kStillProbeLength) return {uvc::kErrInvalidRequest, 0};
      std::memcpy(r.data(), data, r.size());
      NegotiateStill(r);
      record = r;
      return {uvc::kErrNone, 0};
    case uvc::kGetCur: return Answer(record, data, length);
    case uvc::kGetLen: return AnswerBytes({uvc::kStillProbeLength, 0}, data, length);
    case uvc::kGetInfo: return AnswerBytes({uvc::kInfoGet | uvc::kInfoSet}, data, length);
    // Minimum, maximum and default are all the same negotiated fallback record.
    case uvc::kGetMin:
    case uvc::kGetMax:
    case uvc::kGetDef:
      if (commit) break;
      NegotiateStill(r);
      return Answer(r, data, length);
    default: break;
  }
  return {uvc::kErrInvalidRequest, 0};
}

// 1 arms one still for the next frame StartFrame begins; 0 and 3 disarm it.
RequestOutcome Stream::Trigger(uint8_t request, uint8_t* data, uint16_t length) {
  switch (request) {
    case uvc::kSetCur:
      if (length < 1) return {uvc::kErrInvalidRequest, 0};
      if (data[0] == 1) trigger_ = 1;
      else if (data[0] == 0 || data[0] == 3) trigger_ = 0;
      else return {uvc::kErrOutOfRange, 0};  // 2 (bulk still) needs method 3
      return {uvc::kErrNone, 0};
    case uvc::kGetCur: return AnswerBytes({trigger_}, data, length);
    case uvc::kGetLen: return AnswerBytes({1, 0}, data, length);
    case uvc::kGetInfo: return AnswerBytes({uvc::kInfoGet | uvc::kInfoSet}, data, length);
    default: return {uvc::kErrInvalidRequest, 0};
  }
}

// fid_ and the sent counters carry on across alternate changes.
void Stream::SetAlternate(uint8_t alternate) {
  alternate_ = alternate;
  have_start_ = false;
  frame_index_ = 0;
  next_due_ = 0;
  sending_ = false;
  offset_ = 0;
}

uint32_t Stream::FrameInterval() const {
  const uint32_t interval = Get32(&commit_[4]);
  return interval != 0 ? interval : kDefaultInterval;
}

// With interval 333333 and frame_index_ 0, now 1000000 jumps frame_index_ to 3, so frame 3 is sent
// and the next is due at 4*333333 = 1333332.
void Stream::StartFrame(uint64_t now, Media& media, Faults& faults) {
  const uint32_t interval = FrameInterval();
  const FormatInfo* format = interface_.Format(commit_[2]);
  // Frames missed are skipped; a transport stream goes on where it was, nothing of it is lost.
  if (format->encoding != Encoding::Mpeg2Ts && now >= (frame_index_ + 1) * interval) frame_index_ = now / interval;
  const uint32_t index = static_cast<uint32_t>(frame_index_);
  ++frame_index_;
  next_due_ = frame_index_ * interval;

  const FormatInfo* still = interface_.Format(still_commit_[0]);
  sending_still_ = trigger_ == 1 && still != nullptr && HasStills(*still);
  // A still uses the still commit's size and clears the trigger, so each arming yields one still.
  if (sending_still_) {
    format = still;
    const auto [w, h] = format->stills[still_commit_[1] - 1];
    frame_ = media.Video(*format, w, h, index);
    trigger_ = 0;
  } else if (const FrameInfo* frame = format->Frame(commit_[3])) {
    frame_ = media.Video(*format, frame->width, frame->height, index);
  } else {
    frame_ = std::make_shared<const Bytes>(media.Transport(format->encoding, index));
  }
  frame_size_ = frame_->size();
  // A JPEG cut only shortens what is sent; the frame bytes stay whole.
  if (format->encoding == Encoding::Mjpeg) {
    if (std::optional<uint32_t> keep = faults.NextJpegCut()) frame_size_ = std::min<size_t>(*keep, frame_size_);
  }
  // FID toggles each frame so the host can tell frame boundaries.
  fid_ ^= 1;
  offset_ = 0;
  sending_ = true;
  pts_ = DeviceTicks(uint64_t{index} * interval, clock_.frequency);  // when the sensor took it
}

usbsim::IsoPacketResult Stream::Packet(uint32_t frame, uint8_t* data, uint32_t max_length, Media& media,
                                       Faults& faults) {
  // Nothing is sent while stopped, or when the buffer cannot hold the header plus a byte.
  if (alternate_ == 0 || max_length <= uvc::kPayloadHeaderLength || interface_.formats.empty()) return {};
  if (!have_start_) {
    have_start_ = true;
    start_frame_ = frame;
  }
  const uint64_t now = uint64_t{frame - start_frame_} * clock_.TicksPerPacket();
  if (!sending_) {
    if (now < next_due_) return {};
    StartFrame(now, media, faults);
  }
  const size_t n = std::min<size_t>(max_length - uvc::kPayloadHeaderLength, frame_size_ - offset_);
  const bool last = offset_ + n == frame_size_;
  // Header: length, flags, PTS at 2, SCR source clock at 6, and an 11-bit SOF count at 10; high
  // speed counts microframes, so it is divided by 8.
  data[0] = uvc::kPayloadHeaderLength;
  data[1] = static_cast<uint8_t>(uvc::kHdrEoh | uvc::kHdrPts | uvc::kHdrScr | fid_ | (last ? uvc::kHdrEof : 0) |
                                 (sending_still_ ? uvc::kHdrStill : 0));
  Put32(data + 2, pts_);
  Put32(data + 6, DeviceTicks(now, clock_.frequency));
  Put16(data + 10, static_cast<uint16_t>((clock_.high_speed ? frame / 8 : frame) & 0x7FF));
  std::memcpy(data + uvc::kPayloadHeaderLength, frame_->data() + offset_, n);
  offset_ += n;
  // The frame is counted before faults apply, so a dropped last packet still counts.
  if (last) {
    sending_ = false;
    ++(sending_still_ ? stills_sent_ : frames_sent_);
  }
  const uint32_t length = static_cast<uint32_t>(uvc::kPayloadHeaderLength + n);
  const std::optional<PacketFault> fault = faults.NextPacket();
  if (!fault) return {length, false};
  switch (*fault) {
    case PacketFault::Drop: return {};
    case PacketFault::Corrupt:
      // Corruption inverts only payload bytes; the header stays readable.
      for (uint32_t i = uvc::kPayloadHeaderLength; i < length; ++i) data[i] ^= 0xFF;
      break;
    case PacketFault::Error: return {length, true};
  }
  return {length, false};
}

}  // namespace camera
