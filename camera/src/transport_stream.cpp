/*
 * Turns H.264 access units into MPEG-2 transport-stream packets, and cuts recorded
 * transport-stream files back into per-frame units. TsMuxer::Mux wraps each unit in a PES packet
 * and splits it over 188-byte packets through Packet. On every 30th unit it first puts PAT and PMT
 * sections in front, built by Section with a Crc32Mpeg checksum. Continuity counters live in the
 * muxer per PID and carry across calls. SplitTsUnits goes the other way, scanning packet headers
 * for PES starts. H264Stream supplies the units, either from a file or from a PatternEncoder.
 */
#include "transport_stream.h"

#include "bytes.h"
#include "camera/input_file.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace camera {
namespace {

constexpr size_t kPacket = 188;
// Payload bytes left after the 4-byte packet header; a payload shorter than this makes Packet add
// an adaptation field to fill the gap.
constexpr size_t kPayloadRoom = 184;
constexpr uint32_t kTablesEvery = 30;

Bytes PesHeader(uint64_t pts) {
  // The 33-bit PTS is spread over the last five bytes with marker bits set; for pts 0 they come
  // out as 0x21, 0x00, 0x01, 0x00, 0x01.
  return {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05,
          static_cast<uint8_t>(((pts >> 29) & 0x0E) | 0x21), static_cast<uint8_t>(pts >> 22),
          static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1), static_cast<uint8_t>(pts >> 7),
          static_cast<uint8_t>(((pts << 1) & 0xFE) | 1)};
}

// The tables carry no CRC; Section appends it over these bytes. The PID is stored with its top
// three bits set by the 0xE0 mask.
Bytes Pat() {
  return {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01,
          static_cast<uint8_t>(0xE0 | (TsMuxer::kPmtPid >> 8)), static_cast<uint8_t>(TsMuxer::kPmtPid & 0xFF)};
}

Bytes Pmt() {
  const uint8_t vh = static_cast<uint8_t>(0xE0 | (TsMuxer::kVideoPid >> 8));
  const uint8_t vl = static_cast<uint8_t>(TsMuxer::kVideoPid & 0xFF);
  return {0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, vh, vl, 0xF0, 0x00, 0x1B, vh, vl, 0xF0, 0x00};
}

}  // namespace

// MSB-first CRC-32 with polynomial 0x04C11DB7, a start value of all ones and no final inversion,
// so a section followed by its own CRC, high byte first, checks to zero.
uint32_t Crc32Mpeg(const uint8_t* data, size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t{data[i]} << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

namespace {

// The unit-start flag must be set, and after skipping any adaptation field (its length byte plus
// that many bytes) the payload must open with the 00 00 01 prefix. The bound check keeps a long
// adaptation field from reading past the packet.
bool PesStart(const uint8_t* packet) {
  if (!(packet[1] & 0x40)) return false;
  size_t at = 4;
  if (packet[3] & 0x20) at += 1 + packet[4];
  return at + 3 <= kPacket && packet[at] == 0 && packet[at + 1] == 0 && packet[at + 2] == 1;
}

// A unit start without a PES start code is taken to be a table section such as a PAT or PMT.
bool SectionStart(const uint8_t* packet) { return (packet[1] & 0x40) && !PesStart(packet); }

// A PES start whose stream id is a video stream's (0xE0..0xEF).
bool VideoPesStart(const uint8_t* packet) {
  if (!PesStart(packet)) return false;
  const size_t at = 4 + ((packet[3] & 0x20) ? 1 + packet[4] : 0);
  return at + 4 <= kPacket && (packet[at + 3] & 0xF0) == 0xE0;
}

}  // namespace

// Each packet that holds a PES start begins a unit, pulled back over the section packets right
// before it so that the tables travel with the frame after them. Example: PES starts at packets 0
// and 42, with a PAT at 40 and a PMT at 41, give cuts 0, 40 and the end.
std::vector<Bytes> SplitTsUnits(const Bytes& file, const std::string& name) {
  if (file.empty() || file.size() % kPacket != 0) throw std::runtime_error(name + " is not whole 188-byte packets");
  if (file[0] != 0x47) throw std::runtime_error(name + " does not start with a sync byte");
  const size_t packets = file.size() / kPacket;
  std::vector<size_t> cuts{0};
  bool video = VideoPesStart(&file[0]);
  for (size_t i = 1; i < packets; ++i) {
    if (file[i * kPacket] != 0x47) throw std::runtime_error(name + ": packet " + std::to_string(i) + " has no sync byte");
    if (!PesStart(&file[i * kPacket])) continue;
    video = video || VideoPesStart(&file[i * kPacket]);
    size_t cut = i;
    while (cut > cuts.back() + 1 && SectionStart(&file[(cut - 1) * kPacket])) --cut;
    // The walk back stops at the packet after the previous cut, and a cut equal to the previous
    // one is dropped, so no unit is empty.
    if (cut > cuts.back()) cuts.push_back(cut);
  }
  if (!video) throw std::runtime_error(name + " carries no video stream: a camera could send none of it");
  // The packet count closes the last unit.
  cuts.push_back(packets);
  std::vector<Bytes> units;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    units.emplace_back(file.begin() + static_cast<long>(cuts[k] * kPacket), file.begin() + static_cast<long>(cuts[k + 1] * kPacket));
  }
  return units;
}

std::vector<Bytes> LoadTsUnits(const std::string& path) { return SplitTsUnits(ReadInputFile(path, kMaxVideoBytes), path); }

H264Stream::H264Stream(const std::string& path, int width, int height) {
  if (path.empty()) {
    encoder_ = std::make_unique<PatternEncoder>(width, height);
    return;
  }
  units_ = SendableAccessUnits(ReadInputFile(path, kMaxVideoBytes), path);
}

Bytes H264Stream::AccessUnit(uint32_t index) {
  // A file's units repeat: with three units, index 7 gives unit 1.
  return encoder_ ? encoder_->Encode(index) : units_[index % units_.size()];
}

// Writes exactly one 188-byte packet: 4 header bytes, then an adaptation field whenever there is a
// PCR or the payload is under 184 bytes, sized so that header, field and payload total 188. The
// PID's continuity counter goes into the header and then steps modulo 16.
void TsMuxer::Packet(Bytes& out, uint16_t pid, bool start, const uint8_t* data, size_t n, const uint64_t* pcr) {
  // operator[] starts a PID not seen before at zero.
  uint8_t& cc = continuity_[pid];
  const bool adaptation = pcr != nullptr || n < kPayloadRoom;
  out.push_back(0x47);
  out.push_back(static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8)));
  out.push_back(static_cast<uint8_t>(pid & 0xFF));
  out.push_back(static_cast<uint8_t>((adaptation ? 0x30 : 0x10) | cc));
  cc = (cc + 1) & 0x0F;
  if (adaptation) {
    // Example: n 183 gives length 0, only the length byte; n 40 gives length 143, which is a flags
    // byte and 142 stuffing bytes.
    const size_t length = kPayloadRoom - 1 - n;  // bytes after the length byte
    out.push_back(static_cast<uint8_t>(length));
    if (length > 0) {
      out.push_back(pcr != nullptr ? 0x10 : 0x00);
      size_t used = 1;
      if (pcr != nullptr) {
        // The 33-bit PCR base fills four bytes and one bit, followed by six reserved bits set to
        // one and a zero 9-bit extension.
        const uint64_t base = *pcr;
        Append(out, {static_cast<uint8_t>(base >> 25), static_cast<uint8_t>(base >> 17),
                               static_cast<uint8_t>(base >> 9), static_cast<uint8_t>(base >> 1),
                               static_cast<uint8_t>(((base & 1) << 7) | 0x7E), 0x00});
        used += 6;
      }
      out.insert(out.end(), length - used, 0xFF);
    }
  }
  out.insert(out.end(), data, data + n);
}

void TsMuxer::Section(Bytes& out, uint16_t pid, const Bytes& section) {
  // A pointer field of zero means the section starts right after it.
  Bytes payload{0x00};  // pointer field
  payload.insert(payload.end(), section.begin(), section.end());
  // The CRC covers the section only, not the pointer field.
  const uint32_t crc = Crc32Mpeg(section.data(), section.size());
  for (int i = 3; i >= 0; --i) payload.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  // Filling to the full 184 bytes keeps Packet from adding an adaptation field, so a section must
  // fit in one packet together with its pointer and CRC.
  payload.resize(kPayloadRoom, 0xFF);
  Packet(out, pid, true, payload.data(), payload.size(), nullptr);
}

Bytes TsMuxer::Mux(const Bytes& access_unit, uint32_t index, uint64_t pts_90khz) {
  Bytes out;
  // Units 0, 30, 60 and so on carry the tables.
  if (index % kTablesEvery == 0) {
    Section(out, 0x0000, Pat());
    Section(out, kPmtPid, Pmt());
  }
  Bytes pes = PesHeader(pts_90khz);
  pes.insert(pes.end(), access_unit.begin(), access_unit.end());
  size_t at = 0;
  bool first = true;
  while (at < pes.size()) {
    // The first packet gives up 8 bytes to the adaptation field with the PCR (length, flags, six
    // PCR bytes), so its payload is 176. A 400-byte PES goes out as 176, 184 and 40 bytes.
    const size_t room = first ? kPayloadRoom - 8 : kPayloadRoom;
    const size_t n = std::min(room, pes.size() - at);
    // The PCR takes the same 90 kHz value as the PTS.
    Packet(out, kVideoPid, first, pes.data() + at, n, first ? &pts_90khz : nullptr);
    at += n;
    first = false;
  }
  return out;
}

}  // namespace camera
