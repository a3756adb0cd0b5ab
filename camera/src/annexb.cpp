#include "annexb.h"

#include <optional>
#include <stdexcept>

namespace camera {
namespace {

enum : uint8_t { kSliceNonIdr = 1, kSliceIdr = 5, kSei = 6, kSps = 7, kPps = 8, kDelimiter = 9 };
constexpr size_t kTsPacket = 188;
constexpr size_t kSliceHeaderBytes = 16;  // first_mb_in_slice and slice_type fit well within this

bool IsSlice(uint8_t type) { return type == kSliceNonIdr || type == kSliceIdr; }

struct Nal {
  size_t start;   // first byte of the start code
  size_t header;  // the NAL header byte
};

// The NAL units: offsets of each start code (00 00 01, or 00 00 00 01) and of the header
// byte after it; a start code at the very end of the stream has no unit.
std::vector<Nal> NalUnits(const Bytes& s) {
  std::vector<Nal> at;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    at.push_back({i > 0 && s[i - 1] == 0 ? i - 1 : i, i + 3});
    i += 2;
  }
  return at;
}

// Exp-Golomb reading over the first bytes of a NAL unit's payload, emulation-prevention
// bytes removed. Reading past the end gives nullopt.
class BitReader {
 public:
  BitReader(const Bytes& s, size_t from) {
    int zeros = 0;
    for (size_t i = from; i < s.size() && rbsp_.size() < kSliceHeaderBytes; ++i) {
      if (zeros >= 2 && s[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = s[i] == 0 ? zeros + 1 : 0;
      rbsp_.push_back(s[i]);
    }
  }

  std::optional<uint32_t> Ue() {
    int leading = 0;
    for (;;) {
      const std::optional<int> bit = Bit();
      if (!bit) return std::nullopt;
      if (*bit) break;
      if (++leading > 31) return std::nullopt;
    }
    uint64_t value = 0;
    for (int i = 0; i < leading; ++i) {
      const std::optional<int> bit = Bit();
      if (!bit) return std::nullopt;
      value = (value << 1) | static_cast<uint64_t>(*bit);
    }
    return static_cast<uint32_t>((uint64_t{1} << leading) - 1 + value);
  }

 private:
  std::optional<int> Bit() {
    if (bit_ >= rbsp_.size() * 8) return std::nullopt;
    const int b = (rbsp_[bit_ / 8] >> (7 - bit_ % 8)) & 1;
    ++bit_;
    return b;
  }

  Bytes rbsp_;
  size_t bit_ = 0;
};

// slice_type 1 and 6 are B slices.
bool IsBSlice(const Bytes& s, size_t header) {
  BitReader bits(s, header + 1);
  if (!bits.Ue()) return false;  // first_mb_in_slice
  const std::optional<uint32_t> type = bits.Ue();
  return type && *type % 5 == 1;
}

// Whole 188-byte packets, each with its sync byte.
bool LooksLikeTransportStream(const Bytes& s) {
  if (s.empty() || s.size() % kTsPacket != 0) return false;
  for (size_t at = 0; at < s.size(); at += kTsPacket) {
    if (s[at] != 0x47) return false;
  }
  return true;
}

}  // namespace

std::vector<Bytes> SplitAccessUnits(const Bytes& stream) {
  const std::vector<Nal> nals = NalUnits(stream);
  std::vector<Bytes> units;
  bool unit_has_slice = false;  // units after the slices (filler, end of sequence) stay in the unit
  size_t unit_start = nals.empty() ? 0 : nals.front().start;
  for (const Nal& nal : nals) {
    const uint8_t type = stream[nal.header] & 0x1F;
    const bool first_slice = IsSlice(type) && nal.header + 1 < stream.size() && (stream[nal.header + 1] & 0x80);
    const bool boundary =
        type == kDelimiter || (unit_has_slice && (type == kSps || type == kPps || type == kSei || first_slice));
    if (boundary && nal.start > unit_start) {
      units.emplace_back(stream.begin() + static_cast<long>(unit_start), stream.begin() + static_cast<long>(nal.start));
      unit_start = nal.start;
      unit_has_slice = false;
    }
    unit_has_slice = unit_has_slice || IsSlice(type);
  }
  if (unit_start < stream.size()) units.emplace_back(stream.begin() + static_cast<long>(unit_start), stream.end());
  return units;
}

std::vector<Bytes> SendableAccessUnits(const Bytes& stream, const std::string& name) {
  if (LooksLikeTransportStream(stream)) {
    throw std::runtime_error(name + " is an MPEG-2 transport stream, not an H.264 byte stream (give it a .ts name)");
  }
  std::vector<Bytes> units = SplitAccessUnits(stream);
  bool decodable = false;
  for (const Bytes& unit : units) {
    bool parameter_set = false;
    bool slice = false;
    for (const Nal& nal : NalUnits(unit)) {
      const uint8_t type = unit[nal.header] & 0x1F;
      parameter_set = parameter_set || type == kSps || type == kPps;
      slice = slice || IsSlice(type);
      if (IsSlice(type) && IsBSlice(unit, nal.header)) {
        throw std::runtime_error(name + " has B-frames, which a camera does not send: encode it without B-frames");
      }
    }
    decodable = decodable || (parameter_set && slice);
  }
  if (!decodable) {
    throw std::runtime_error(name + " is not an H.264 stream a camera could send: no access unit carries a parameter "
                                    "set and a slice");
  }
  return units;
}

}  // namespace camera
