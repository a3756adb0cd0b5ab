// The transport-stream multiplexer: table and PES bytes, packet splits, continuity counters,
// the output capacity, and a real H.264 stream read back by ffprobe.
#include <gtest/gtest.h>

#include "../support/scratch.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/kernel_fixture.h"
#include "ts_mux.h"

namespace {

using Bytes = std::vector<UCHAR>;

// One parsed 188-byte transport packet; `counter` is the 4-bit continuity counter and `payload` is
// everything after the header and any adaptation field.
struct Packet {
  USHORT pid;
  bool unitStart;
  bool adaptation;
  int counter;
  int adaptationLength;  // -1 without adaptation field
  Bytes adaptationField;  // after the length byte
  Bytes payload;
};

// Reads the PID from the low 5 bits of byte 1 and all of byte 2, and the unit-start flag from bit
// 0x40. Only adaptation-field-control 0x30 (adaptation field and payload) counts as having an
// adaptation field. Its length byte at offset 4 moves the payload start, so 9 gives a payload from
// byte 14.
Packet ParsePacket(const UCHAR* p) {
  Packet packet;
  packet.pid = static_cast<USHORT>(((p[1] & 0x1F) << 8) | p[2]);
  packet.unitStart = (p[1] & 0x40) != 0;
  packet.adaptation = (p[3] & 0x30) == 0x30;
  packet.counter = p[3] & 0x0F;
  size_t offset = 4;
  packet.adaptationLength = -1;
  if (packet.adaptation) {
    packet.adaptationLength = p[4];
    packet.adaptationField.assign(p + 5, p + 5 + p[4]);
    offset = 5 + p[4];
  }
  packet.payload.assign(p + offset, p + TS_PACKET_SIZE);
  return packet;
}

// Parses every whole packet in the first `length` bytes, checking each sync byte. Trailing bytes
// that don't fill a packet are skipped by the loop and flagged by the modulo check.
std::vector<Packet> ParseAll(const Bytes& out, ULONG length) {
  std::vector<Packet> packets;
  for (ULONG at = 0; at + TS_PACKET_SIZE <= length; at += TS_PACKET_SIZE) {
    EXPECT_EQ(out[at], 0x47) << "sync byte at " << at;
    packets.push_back(ParsePacket(&out[at]));
  }
  EXPECT_EQ(length % TS_PACKET_SIZE, 0u);
  return packets;
}

// Deterministic frame bytes `seed + 7*i`, wrapping mod 256, so misplaced or shifted bytes show up
// when compared.
Bytes Frame(size_t size, UCHAR seed = 1) {
  Bytes frame(size);
  for (size_t i = 0; i < size; ++i) frame[i] = static_cast<UCHAR>(seed + i * 7);
  return frame;
}

struct Muxed {
  Bytes out;
  ULONG length = 0;
  BOOLEAN result = FALSE;
};

// Capacity 0 means the size `TS_MuxedSize` reports for this frame. The buffer is 64 bytes larger
// and pre-filled with 0xCD, so any write past the reported length stays visible.
Muxed Mux(LONG number, const Bytes& frame, ULONG capacity = 0) {
  Muxed m;
  ULONG cap = capacity ? capacity : static_cast<ULONG>(TS_MuxedSize(number, static_cast<ULONG>(frame.size())));
  m.out.assign(cap + 64, 0xCD);
  m.result = TS_MuxFrame(number, frame.data(), static_cast<ULONG>(frame.size()), m.out.data(), cap, &m.length);
  return m;
}

// Upper-case hex bytes separated by single spaces, matching the expected strings in the tests.
std::string Hex(const UCHAR* p, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof(buf), i ? " %02X" : "%02X", p[i]);
    s += buf;
  }
  return s;
}

class TsMuxTest : public KernelTest {
 protected:
  // `TS_Reset` clears the muxer state that persists between calls (continuity counters and clock),
  // so each test starts from counter 0.
  void SetUp() override {
    KernelTest::SetUp();
    TS_Reset();
  }
};

TEST_F(TsMuxTest, FrameZeroStartsWithPatAndPmtThenThePes) {
  Bytes frame = Frame(100);
  Muxed m = Mux(0, frame);
  ASSERT_TRUE(m.result);
  ASSERT_EQ(m.length, 3u * TS_PACKET_SIZE);
  EXPECT_EQ(Hex(&m.out[0], 21), "47 40 00 10 00 00 B0 0D 00 00 C1 00 00 00 01 E0 30 B5 73 2E FB");
  // The rest of the PAT packet after its section is 0xFF filler up to byte 188.
  for (size_t i = 21; i < TS_PACKET_SIZE; ++i) ASSERT_EQ(m.out[i], 0xFF) << i;
  EXPECT_EQ(Hex(&m.out[188], 26),
            "47 40 30 10 00 02 B0 12 00 01 C1 00 00 E1 00 F0 00 1B E1 00 F0 00 15 BD 4D 56");
  for (size_t i = 188 + 26; i < 2 * TS_PACKET_SIZE; ++i) ASSERT_EQ(m.out[i], 0xFF) << i;
  // Third packet: video PID, unit start, adaptation field with payload, counter 0.
  EXPECT_EQ(Hex(&m.out[376], 4), "47 41 00 30");
  // The byte right after the last packet still holds Mux's 0xCD fill.
  EXPECT_EQ(m.out[m.length], 0xCD) << "nothing written past the packets";
}

TEST_F(TsMuxTest, PesHeaderCarriesPtsAndFirstPacketThePcr) {
  const ULONGLONG clock = 0x1ABCDEF12ULL;  // 33 bits, high bit set
  TS_AdvanceClock(clock);
  Bytes frame = Frame(20);
  Muxed m = Mux(5, frame);
  ASSERT_TRUE(m.result);
  ASSERT_EQ(m.length, static_cast<ULONG>(TS_PACKET_SIZE));
  // T = 34: adaptation field of 149 bytes: flags, PCR, 142 bytes of stuffing.
  EXPECT_EQ(Hex(&m.out[0], 12), "47 41 00 30 95 10 D5 E6 F7 89 7E 00");
  // Stuffing runs from after the flags and 6 PCR bytes up to the end of the 149-byte adaptation
  // field, at byte 5+149.
  for (size_t i = 12; i < 5 + 149; ++i) ASSERT_EQ(m.out[i], 0xFF) << i;
  const UCHAR* pes = &m.out[5 + 149];
  // PTS: 0010 b32..30 1 | b29..22 | b21..15 1 | b14..7 | b6..0 1.
  EXPECT_EQ(Hex(pes, 14), "00 00 01 E0 00 00 84 80 05 2D AF 37 DE 25");
  // The 20 frame bytes follow the 14-byte PES header directly.
  EXPECT_EQ(Bytes(pes + 14, pes + 34), frame);
}

// Packet splits: the adaptation field length and payload of each packet of one PES.
struct SplitCase {
  ULONG frameSize;
  std::vector<int> adaptationLengths;  // -1: payload only
  std::vector<size_t> payloads;
};

// With the 14-byte PES header, the first packet carries at most 174 payload bytes. For example,
// frame 161 gives a 175-byte PES: 174 bytes in the first packet and 1 in a second, whose 182-byte
// adaptation field fills 4+1+182+1=188.
TEST_F(TsMuxTest, PacketSplitsFollowThePesLength) {
  const std::vector<SplitCase> cases = {
      {0, {169}, {14}},                         // header only
      {160, {9}, {174}},                        // T = 174: one packet
      {161, {9, 182}, {174, 1}},                // one byte left
      {160 + 176, {9, 7}, {174, 176}},          // R = 176: last packet at once
      {160 + 177, {9, 6}, {174, 177}},          // R = 177
      {160 + 180, {9, 3}, {174, 180}},          // R = 180: two packets in all
      {160 + 181, {9, 3, 182}, {174, 180, 1}},  // R = 181
      {160 + 183, {9, 3, 180}, {174, 180, 3}},  // R = 183: three packets
      {160 + 184, {9, -1}, {174, 184}},         // R = 184: payload only
      {160 + 184 + 184 + 5, {9, -1, -1, 178}, {174, 184, 184, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("frame size " + std::to_string(c.frameSize));
    // Reset per case so every case's counters start at 0 and frame number 1 carries no tables.
    TS_Reset();
    Muxed m = Mux(1, Frame(c.frameSize));
    ASSERT_TRUE(m.result);
    auto packets = ParseAll(m.out, m.length);
    ASSERT_EQ(packets.size(), c.adaptationLengths.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].adaptationLength, c.adaptationLengths[i]) << "packet " << i;
      EXPECT_EQ(packets[i].payload.size(), c.payloads[i]) << "packet " << i;
      // Only the first packet of the PES has the unit-start flag.
      EXPECT_EQ(packets[i].unitStart, i == 0);
    }
  }
}

// Every size from an empty frame to several packets: the payloads put together give the PES
// header and the frame, the first packet alone has a PCR, fields are stuffed with 0xFF.
TEST_F(TsMuxTest, PayloadsReassembleThePesForEveryFrameSize) {
  // Runs 0..1400 bytes, which crosses every split boundary several times. The seed differs per
  // size so frames differ.
  for (ULONG size = 0; size <= 1400; ++size) {
    TS_Reset();
    Bytes frame = Frame(size, static_cast<UCHAR>(size));
    Muxed m = Mux(7, frame);
    ASSERT_TRUE(m.result);
    ASSERT_EQ(m.out[m.length], 0xCD);
    auto packets = ParseAll(m.out, m.length);
    Bytes pes;
    for (size_t i = 0; i < packets.size(); ++i) {
      const Packet& p = packets[i];
      ASSERT_EQ(p.pid, TS_PID_VIDEO);
      // Counters restart at 0 after each reset and wrap at 16.
      ASSERT_EQ(p.counter, static_cast<int>(i % 16));
      if (p.adaptation) {
        ASSERT_GE(p.adaptationField.size(), 1u);
        // The first packet's flags byte is 0x10 (PCR present); later adaptation fields only stuff,
        // so their flags are 0x00.
        ASSERT_EQ(p.adaptationField[0], i == 0 ? 0x10 : 0x00) << "size " << size << " packet " << i;
        // Skips the flags byte and, in the first packet, the 6 PCR bytes; the rest must be 0xFF.
        for (size_t k = (i == 0 ? 7 : 1); k < p.adaptationField.size(); ++k)
          ASSERT_EQ(p.adaptationField[k], 0xFF) << "size " << size << " packet " << i;
      } else {
        // A packet without an adaptation field is never the first, since the first carries the
        // PCR.
        ASSERT_NE(i, 0u);
      }
      pes.insert(pes.end(), p.payload.begin(), p.payload.end());
    }
    // The reassembled payloads are exactly the 14-byte header plus the frame.
    ASSERT_EQ(pes.size(), size + 14u) << size;
    ASSERT_TRUE(std::equal(frame.begin(), frame.end(), pes.begin() + 14)) << size;
  }
}

TEST_F(TsMuxTest, TablesOnlyAtFrameNumbersZero895And1787) {
  // Neighbours of each table frame, the 16-bit extremes and negative numbers all check that tables
  // appear only at the listed numbers.
  const std::vector<std::pair<LONG, bool>> cases = {{0, true},     {1, false},     {894, false},   {895, true},
                                                    {896, false},  {1787, true},   {1788, false},  {32767, false},
                                                    {-1, false},   {-32768, false}, {-895, false}};
  for (auto [number, tables] : cases) {
    Muxed m = Mux(number, Frame(10));
    ASSERT_TRUE(m.result);
    EXPECT_EQ(m.length, (tables ? 3u : 1u) * TS_PACKET_SIZE) << number;
  }
}

TEST_F(TsMuxTest, ContinuityCountersRunPerPid) {
  std::vector<int> video;
  std::vector<int> pat;
  std::vector<int> pmt;
  for (LONG number : {0, 1, 2, 895, 3, 1787}) {
    // A 500-byte frame gives a 514-byte PES: 174 + 184 + 156 bytes, so three video packets.
    Muxed m = Mux(number, Frame(500));  // three packets each
    for (const auto& p : ParseAll(m.out, m.length)) {
      if (p.pid == TS_PID_VIDEO) video.push_back(p.counter);
      if (p.pid == TS_PID_PAT) pat.push_back(p.counter);
      if (p.pid == TS_PID_PMT) pmt.push_back(p.counter);
    }
  }
  // Six frames of three packets make 18 video packets, so the counter wraps and the last two are 0
  // and 1. The three table frames give PAT and PMT counters of 0, 1, 2.
  ASSERT_EQ(video.size(), 18u);
  for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(video[i], static_cast<int>(i % 16));
  EXPECT_EQ(pat, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pmt, (std::vector<int>{0, 1, 2}));
  TS_Reset();
  Muxed again = Mux(0, Frame(10));
  // After `TS_Reset` the PAT and video counters (low nibble of byte 3) are 0 again.
  EXPECT_EQ(Hex(&again.out[0], 4), "47 40 00 10");
  EXPECT_EQ(Hex(&again.out[376], 4), "47 41 00 30");
}

TEST_F(TsMuxTest, FrameThatWouldOverrunTheOutputIsRefused) {
  // The 1014-byte PES is 174 + 4×184 + 104 bytes.
  Bytes frame = Frame(1000);  // 6 packets, plus PAT and PMT at frame 0
  const ULONG needed = 8 * TS_PACKET_SIZE;
  ASSERT_EQ(TS_MuxedSize(0, 1000), needed);

  Muxed refused = Mux(0, frame, needed - 1);
  EXPECT_FALSE(refused.result);
  EXPECT_EQ(refused.length, 0u);
  // A refused frame writes nothing anywhere in the buffer.
  for (UCHAR b : refused.out) ASSERT_EQ(b, 0xCD);

  // An already filled output counts against the capacity too.
  Bytes out(needed + 188, 0xCD);
  // 188 bytes are already in use, so 188 + 8×188 exceeds the capacity `needed`; the call fails and
  // leaves `length` unchanged.
  ULONG length = 188;
  EXPECT_FALSE(TS_MuxFrame(0, frame.data(), 1000, out.data(), needed, &length));
  EXPECT_EQ(length, 188u);
  length = 200;
  // Here `length` already exceeds the capacity itself; refusal still leaves it as it was.
  EXPECT_FALSE(TS_MuxFrame(0, frame.data(), 1000, out.data(), 100, &length));
  EXPECT_EQ(length, 200u);

  // The refusal moved no counter: an exact fit starts at counter 0.
  Muxed fits = Mux(0, frame, needed);
  EXPECT_TRUE(fits.result);
  EXPECT_EQ(fits.length, needed);
  EXPECT_EQ(Hex(&fits.out[0], 4), "47 40 00 10");
  EXPECT_EQ(Hex(&fits.out[376], 4), "47 41 00 30");
  EXPECT_EQ(fits.out[needed], 0xCD);
}

TEST_F(TsMuxTest, PacketsAppendAfterTheCurrentLength) {
  Bytes a = Frame(50, 3);
  Bytes b = Frame(300, 9);
  Bytes out(4 * TS_PACKET_SIZE, 0);
  ULONG length = 0;
  // Frame 1 with 50 bytes makes one packet at offset 0 and advances `length` to 188.
  ASSERT_TRUE(TS_MuxFrame(1, a.data(), 50, out.data(), static_cast<ULONG>(out.size()), &length));
  // Frame 2 with 300 bytes makes a 314-byte PES, 174 + 140, so two packets appended after the
  // first.
  ASSERT_TRUE(TS_MuxFrame(2, b.data(), 300, out.data(), static_cast<ULONG>(out.size()), &length));
  EXPECT_EQ(length, 3u * TS_PACKET_SIZE);
  auto packets = ParseAll(out, length);
  EXPECT_TRUE(packets[0].unitStart);
  EXPECT_TRUE(packets[1].unitStart);
  // Counters carry across frames: the third video packet overall has counter 2.
  EXPECT_EQ(packets[2].counter, 2);
}

// ---------------------------------------------------------------------------------------
// A real H.264 stream, cut into access units at its access-unit delimiters.

std::vector<Bytes> SplitAccessUnits(const Bytes& stream) {
  std::vector<size_t> starts;
  // Looks for a 4-byte start code followed by NAL type 9 (access unit delimiter). Bytes before the
  // first delimiter belong to no unit, and 3-byte start codes are not matched.
  for (size_t i = 0; i + 4 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
        (stream[i + 4] & 0x1F) == 9)
      starts.push_back(i);
  }
  std::vector<Bytes> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    // Each unit runs to the next delimiter, and the last one to the end of the stream.
    size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    units.emplace_back(stream.begin() + starts[k], stream.begin() + end);
  }
  return units;
}

// Captures only the command's stdout (stderr only where the command redirects it); the result is
// empty if `popen` fails.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

TEST_F(TsMuxTest, FfprobeReadsTheMuxedH264Stream) {
  // Skips rather than fails when either tool is absent.
  if (std::system("command -v ffprobe >/dev/null 2>&1 && command -v ffmpeg >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg or ffprobe missing";
  auto dir = ScratchFolder("tsmux");
  std::filesystem::create_directories(dir);
  auto h264 = dir / "in.h264";
  auto ts = dir / "out.ts";
  // `aud=1` makes x264 emit the access unit delimiters that `SplitAccessUnits` cuts at; `-bf 0`
  // disables B-frames.
  std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 25 -c:v libx264 "
                     "-x264-params aud=1 -bf 0 -f h264 '" + h264.string() + "' 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "ffmpeg cannot encode H.264 here";

  std::ifstream in(h264, std::ios::binary);
  Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto units = SplitAccessUnits(stream);
  ASSERT_EQ(units.size(), 25u);

  // `length` restarts at 0 for each frame, so every frame's packets are written from offset 0 and
  // flushed to the file before the next.
  Bytes output(1 << 20);
  std::ofstream file(ts, std::ios::binary);
  for (size_t i = 0; i < units.size(); ++i) {
    // The clock is advanced before each frame, so frame i is stamped (i+1)×3600.
    TS_AdvanceClock(3600);  // 40 ms at 90 kHz
    ULONG length = 0;
    ASSERT_TRUE(TS_MuxFrame(static_cast<LONG>(i), units[i].data(), static_cast<ULONG>(units[i].size()),
                            output.data(), static_cast<ULONG>(output.size()), &length));
    file.write(reinterpret_cast<const char*>(output.data()), length);
  }
  file.close();

  std::string probe = RunCommand("ffprobe -v error -count_frames -show_entries format=format_name,nb_streams "
                          "-show_entries stream=codec_type,codec_name,nb_read_frames -of default=nw=1 '" +
                          ts.string() + "'");
  EXPECT_NE(probe.find("format_name=mpegts"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_streams=1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_type=video"), std::string::npos) << probe;
  // ffprobe must count all 25 frames back from the stream.
  EXPECT_NE(probe.find("nb_read_frames=25"), std::string::npos) << probe;
  // Decoding with stderr folded into the output: any decoder error makes the string non-empty.
  std::string errors = RunCommand("ffmpeg -v error -i '" + ts.string() + "' -f null - 2>&1");
  EXPECT_EQ(errors, "");
}

}  // namespace
