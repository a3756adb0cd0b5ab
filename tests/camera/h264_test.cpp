// The camera's H.264: its own pattern encoded (parameter sets and IDR pictures where a
// decoder needs them), and the checks that refuse an Annex B or transport-stream file the
// camera could not send.
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "annexb.h"
#include "h264_encoder.h"
#include "transport_stream.h"

namespace {

using camera::Bytes;

constexpr size_t kMuxSkipsUpTo = 100;  // the driver's multiplexer skips frames of this many bytes or less

// NAL unit types in an access unit, in order.
std::vector<int> NalTypes(const Bytes& unit) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
      types.push_back(unit[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

bool Has(const std::vector<int>& types, int type) { return std::find(types.begin(), types.end(), type) != types.end(); }

Bytes Join(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& u : units) out.insert(out.end(), u.begin(), u.end());
  return out;
}

TEST(CameraH264, OwnStreamStartsEveryThirtyFramesAfreshAndPassesTheCameraChecks) {
  camera::H264Stream stream("", 320, 240);
  std::vector<Bytes> units;
  for (uint32_t i = 0; i < 62; ++i) units.push_back(stream.AccessUnit(i));
  for (uint32_t i = 0; i < units.size(); ++i) {
    const std::vector<int> types = NalTypes(units[i]);
    EXPECT_GT(units[i].size(), 100u) << "frame " << i << ": a receiver takes 100 bytes or less for no frame";
    if (i % 30 == 0) {
      EXPECT_TRUE(Has(types, 7) && Has(types, 8) && Has(types, 5)) << "frame " << i << ": parameter sets and IDR";
    } else {
      EXPECT_TRUE(Has(types, 1) && !Has(types, 5) && !Has(types, 7)) << "frame " << i << ": a P picture alone";
    }
  }
  // Baseline profile: profile_idc 66 right after the sequence parameter set's header.
  const Bytes& first = units[0];
  const Bytes header = {0, 0, 1, 0x67};
  const auto sps = std::search(first.begin(), first.end(), header.begin(), header.end());
  ASSERT_NE(sps, first.end());
  EXPECT_EQ(sps[4], 66);
  // The stream as a file: accepted, and cut back into the same units (filler data after a
  // picture's slice stays with that picture).
  const std::vector<Bytes> cut = camera::SendableAccessUnits(Join(units), "own.h264");
  ASSERT_EQ(cut.size(), units.size());
  for (size_t i = 0; i < cut.size(); ++i) EXPECT_TRUE(cut[i] == units[i]) << "unit " << i;
}

// The driver's multiplexer skips a frame of 100 bytes or less, so a unit that short grows
// past that by one filler-data NAL unit (type 12: 0xFF bytes, then the stop bit) after its
// own bytes; a longer unit is sent as it is.
TEST(CameraH264, AShortUnitIsPaddedPastOneHundredBytesWithOneFillerUnit) {
  const Bytes filler_header = {0, 0, 0, 1, 0x0C};
  for (size_t size : {5, 60, 99, 100, 101, 102, 400}) {
    Bytes unit = {0, 0, 0, 1, 0x41};
    unit.resize(size, 0x9A);
    Bytes padded = unit;
    camera::PadWithFiller(padded);
    if (size > kMuxSkipsUpTo) {
      EXPECT_TRUE(padded == unit) << size << " bytes: changed";
      continue;
    }
    EXPECT_GT(padded.size(), kMuxSkipsUpTo) << size << " bytes";
    ASSERT_GT(padded.size(), size + filler_header.size() + 1) << size << " bytes";
    EXPECT_TRUE(std::equal(unit.begin(), unit.end(), padded.begin())) << size << " bytes: own bytes changed";
    const auto filler = padded.begin() + static_cast<ptrdiff_t>(size);
    EXPECT_TRUE(std::equal(filler_header.begin(), filler_header.end(), filler)) << size << " bytes";
    EXPECT_TRUE(std::all_of(filler + static_cast<ptrdiff_t>(filler_header.size()), padded.end() - 1,
                            [](uint8_t b) { return b == 0xFF; }))
        << size << " bytes";
    EXPECT_EQ(padded.back(), 0x80) << size << " bytes";
    EXPECT_EQ(NalTypes(padded), (std::vector<int>{1, 12})) << size << " bytes";
  }
}

// One decoder for a whole stream, fed an access unit at a time.
class Decoder {
 public:
  Decoder() {
    if (WelsCreateDecoder(&decoder_) != 0 || decoder_ == nullptr) return;
    SDecodingParam parameters{};
    parameters.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    parameters.eEcActiveIdc = ERROR_CON_DISABLE;  // a damaged unit fails instead of being hidden
    if (decoder_->Initialize(&parameters) != cmResultSuccess) {
      WelsDestroyDecoder(decoder_);
      decoder_ = nullptr;
    }
  }
  ~Decoder() {
    if (decoder_ == nullptr) return;
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The unit's picture as its Y, U and V planes without row padding; empty when the decoder
  // reports an error or gives no picture for it.
  Bytes Picture(const Bytes& unit) {
    if (decoder_ == nullptr) return {};
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    if (decoder_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info) != dsErrorFree ||
        info.iBufferStatus != 1) {
      return {};
    }
    const SSysMEMBuffer& buffer = info.UsrData.sSystemBuffer;
    Bytes out;
    for (int plane = 0; plane < 3; ++plane) {
      const int width = plane == 0 ? buffer.iWidth : buffer.iWidth / 2;
      const int height = plane == 0 ? buffer.iHeight : buffer.iHeight / 2;
      const int stride = buffer.iStride[plane == 0 ? 0 : 1];
      for (int row = 0; row < height; ++row) {
        const unsigned char* line = info.pDst[plane] + static_cast<ptrdiff_t>(row) * stride;
        out.insert(out.end(), line, line + width);
      }
    }
    return out;
  }

 private:
  ISVCDecoder* decoder_ = nullptr;
};

// The unit cut before its filler-data NAL unit, if it has one.
Bytes WithoutFiller(const Bytes& unit) {
  const Bytes header = {0, 0, 0, 1, 0x0C};
  return Bytes(unit.begin(), std::search(unit.begin(), unit.end(), header.begin(), header.end()));
}

// Pictures this small that barely change from frame to frame encode short: the camera pads
// them, and a decoder takes each padded unit for the same picture as the bare one.
TEST(CameraH264, PaddedShortPicturesDecodeToThePicturesWithoutTheFiller) {
  constexpr int kSide = 16;
  camera::H264Stream stream("", kSide, kSide);
  Decoder padded_decoder;
  Decoder bare_decoder;
  size_t padded_units = 0;
  for (uint32_t i = 0; i < 40; ++i) {
    const Bytes unit = stream.AccessUnit(i);
    const Bytes bare = WithoutFiller(unit);
    EXPECT_GT(unit.size(), kMuxSkipsUpTo) << "frame " << i;
    if (bare.size() < unit.size()) {
      ++padded_units;
      EXPECT_LE(bare.size(), kMuxSkipsUpTo) << "frame " << i << ": padded though long enough";
    }
    const Bytes picture = padded_decoder.Picture(unit);
    EXPECT_EQ(picture.size(), size_t{kSide * kSide * 3 / 2}) << "frame " << i << ": no picture";
    EXPECT_TRUE(picture == bare_decoder.Picture(bare)) << "frame " << i;
  }
  EXPECT_GT(padded_units, 0u) << "no short picture: the padding went untried";
}

TEST(CameraH264, OwnStreamStartsWithAnIdrPictureAfterAJumpInFrameNumbers) {
  camera::H264Stream stream("", 160, 120);
  const uint32_t numbers[] = {5, 6, 7, 12, 13, 0, 1};
  const std::set<uint32_t> fresh = {5, 12, 0};
  for (uint32_t n : numbers) {
    const std::vector<int> types = NalTypes(stream.AccessUnit(n));
    EXPECT_EQ(Has(types, 5), fresh.count(n) == 1) << "frame " << n;
  }
}

// Bits of a slice header, written MSB first, with emulation prevention added as an encoder does.
class SliceWriter {
 public:
  void Ue(uint32_t value) {
    const uint64_t v = uint64_t{value} + 1;
    int bits = 0;
    while ((v >> bits) > 1) ++bits;
    for (int i = 0; i < bits; ++i) Bit(0);
    for (int i = bits; i >= 0; --i) Bit(static_cast<int>((v >> i) & 1));
  }
  // The NAL unit: start code, header byte, payload with the stop bit.
  Bytes Nal(uint8_t header) {
    Bit(1);
    while (bits_ % 8) Bit(0);
    Bytes out{0, 0, 0, 1, header};
    int zeros = 0;
    for (uint8_t b : rbsp_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      out.push_back(b);
    }
    return out;
  }

 private:
  void Bit(int b) {
    if (bits_ % 8 == 0) rbsp_.push_back(0);
    rbsp_.back() |= static_cast<uint8_t>(b << (7 - bits_ % 8));
    ++bits_;
  }
  Bytes rbsp_;
  size_t bits_ = 0;
};

Bytes Slice(uint8_t header, uint32_t first_mb, uint32_t slice_type) {
  SliceWriter w;
  w.Ue(first_mb);
  w.Ue(slice_type);
  w.Ue(0);  // pic_parameter_set_id
  return w.Nal(header);
}

Bytes Cat(std::initializer_list<Bytes> parts) { return Join(std::vector<Bytes>(parts)); }

TEST(CameraH264, FilesTheCameraCouldNotSendAreRefusedNamingThem) {
  const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA};
  const Bytes pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  const Bytes idr = Slice(0x65, 0, 7);
  const Bytes p = Slice(0x41, 0, 5);
  Bytes random(4000);
  uint32_t seed = 7;
  for (uint8_t& b : random) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24) | 1;  // no zero bytes
  Bytes packets;
  for (int i = 0; i < 4; ++i) {
    Bytes packet(188, 0xFF);
    packet[0] = 0x47;
    packet.insert(packet.begin() + 8, idr.begin(), idr.end());
    packet.resize(188);
    packets.insert(packets.end(), packet.begin(), packet.end());
  }
  struct Case {
    const char* what;
    Bytes file;
    const char* refusal;  // nullptr: accepted
  };
  const Case kCases[] = {
      {"parameter sets, IDR and P pictures", Cat({sps, pps, idr, p, p}), nullptr},
      {"a P picture before the first IDR", Cat({p, sps, pps, idr, p}), nullptr},
      {"empty", {}, "no access unit carries a parameter set and a slice"},
      {"bytes without a start code", random, "no access unit carries a parameter set and a slice"},
      {"start codes alone", Cat({{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 1}}), "no access unit carries"},
      {"slices without parameter sets", Cat({idr, p, p}), "no access unit carries"},
      {"parameter sets without slices", Cat({sps, pps, sps, pps}), "no access unit carries"},
      {"a B picture (slice type 1)", Cat({sps, pps, idr, p, Slice(0x01, 0, 1)}), "encode it without B-frames"},
      {"a B picture (slice type 6)", Cat({sps, pps, idr, Slice(0x01, 0, 6)}), "encode it without B-frames"},
      // The slice type behind an emulation-prevention byte: 22 leading zeros of first_mb_in_slice
      // put 00 00 02 in the payload.
      {"a B picture behind an emulation-prevention byte", Cat({sps, pps, idr, Slice(0x01, 1u << 22, 1)}),
       "encode it without B-frames"},
      {"a P picture behind an emulation-prevention byte", Cat({sps, pps, idr, Slice(0x41, 1u << 22, 5)}), nullptr},
      {"a transport stream", packets, "is an MPEG-2 transport stream"},
  };
  for (const Case& c : kCases) {
    try {
      const std::vector<Bytes> units = camera::SendableAccessUnits(c.file, "clip.h264");
      EXPECT_EQ(c.refusal, nullptr) << c.what << ": accepted";
      EXPECT_EQ(Join(units), c.file) << c.what;
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      ASSERT_NE(c.refusal, nullptr) << c.what << ": " << message;
      EXPECT_NE(message.find(c.refusal), std::string::npos) << c.what << ": " << message;
      EXPECT_EQ(message.rfind("clip.h264", 0), 0u) << c.what << ": " << message;
    }
  }
}

Bytes TsPacket(uint16_t pid, bool start, std::initializer_list<uint8_t> payload) {
  Bytes packet{0x47, static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8)), static_cast<uint8_t>(pid), 0x10};
  packet.insert(packet.end(), payload);
  packet.resize(188, 0xFF);
  return packet;
}

TEST(CameraTransportStreamSource, AFileWithoutVideoIsRefused) {
  const Bytes null = TsPacket(0x1FFF, false, {});
  const Bytes audio = TsPacket(0x101, true, {0, 0, 1, 0xC0, 0, 0});
  const Bytes video = TsPacket(0x100, true, {0, 0, 1, 0xE0, 0, 0});
  const Bytes junk = TsPacket(0x000, true, {0x12, 0x34});
  struct Case {
    const char* what;
    Bytes file;
    size_t units;  // 0: refused
  };
  const Case kCases[] = {
      {"null packets", Cat({null, null, null}), 0},
      {"PID 0 junk", Cat({junk, junk}), 0},
      {"audio alone", Cat({audio, null, audio}), 0},
      {"video after null packets", Cat({null, null, video, null}), 2},
      {"two video frames among audio", Cat({video, audio, null, video}), 3},
  };
  for (const Case& c : kCases) {
    try {
      const std::vector<Bytes> units = camera::SplitTsUnits(c.file, "clip.ts");
      EXPECT_EQ(units.size(), c.units) << c.what;
      EXPECT_EQ(Join(units), c.file) << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.units, 0u) << c.what << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), "clip.ts carries no video stream: a camera could send none of it");
    }
  }
}

}  // namespace
