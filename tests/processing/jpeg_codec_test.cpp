// The JPEG codec: decode to I420 against the scan-line route, failures and their message
// codes, cut-short and corrupt frames, and the quality-70 4:2:2 encode with its capacity.
#include <gtest/gtest.h>

#include <jerror.h>

#include <random>
#include <string>

#include "../support/driver_build.h"
#include "../support/kernel_fixture.h"
#include "jpeg_codec.h"
#include "jpeg_test_util.h"

namespace {

using jpegtest::Bytes;

struct DecodeCall {
  const UCHAR* src = nullptr;
  int length = 0;
  PUCHAR dst = nullptr;
  ULONG dstSize = 0;
  int width = -1;
  int height = -1;
  jpeg_error_mgr err{};
};

void DecodeRoutine(PVOID context) {
  auto* c = static_cast<DecodeCall*>(context);
  JPEG_DecodeToI420(&c->width, &c->height, c->src, c->dst, c->dstSize, c->length, &c->err);
}

struct EncodeCall {
  int width = 0;
  int height = 0;
  const UCHAR* src = nullptr;
  PUCHAR dst = nullptr;
  ULONG capacity = 0;
  int size = -7;
  jpeg_error_mgr err{};
};

void EncodeRoutine(PVOID context) {
  auto* c = static_cast<EncodeCall*>(context);
  JPEG_EncodeYUV422P(c->width, c->height, c->src, c->dst, c->capacity, &c->size, &c->err);
}

class JpegCodecTest : public KernelTest {
 protected:
  // Decodes on a system thread into a buffer of dstSize bytes prefilled with 0xA5.
  DecodeCall Decode(const Bytes& jpeg, size_t dstSize, Bytes* dst) {
    dst->assign(dstSize, 0xA5);
    DecodeCall call;
    call.src = jpeg.empty() ? nullptr : jpeg.data();
    call.length = static_cast<int>(jpeg.size());
    call.dst = dst->data();
    call.dstSize = static_cast<ULONG>(dstSize);
    EXPECT_TRUE(jpegtest::RunOnSystemThread(DecodeRoutine, &call));
    return call;
  }

  EncodeCall Encode(int w, int h, const Bytes& src, Bytes* dst, ULONG capacity) {
    EncodeCall call;
    call.width = w;
    call.height = h;
    call.src = src.data();
    call.dst = dst->data();
    call.capacity = capacity;
    EXPECT_TRUE(jpegtest::RunOnSystemThread(EncodeRoutine, &call));
    return call;
  }
};

size_t I420Extent(int w, int h) {
  size_t crEnd = size_t(w) * h + size_t(w) * h / 4 + size_t((h + 1) / 2) * (w / 2);
  return std::max(crEnd, size_t(w) * h * 3 / 2);
}

// Every sampling the library can upsample by whole factors, at even and odd sizes: the decode
// writes exactly the bytes of the scan-line route, and nothing past the planes.
TEST_F(JpegCodecTest, DecodeEqualsTheScanLineRouteForEachSampling) {
  struct Case {
    int subsamp;
    int width;
    int height;
  };
  const Case cases[] = {{TJSAMP_422, 640, 480}, {TJSAMP_422, 97, 61}, {TJSAMP_420, 64, 48}, {TJSAMP_420, 33, 17},
                        {TJSAMP_444, 48, 32},   {TJSAMP_440, 32, 48}, {TJSAMP_411, 64, 16}, {TJSAMP_422, 16, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE("sampling " + std::to_string(c.subsamp) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    Bytes jpeg = jpegtest::MakeJpeg(c.width, c.height, c.subsamp);
    const size_t size = I420Extent(c.width, c.height) + 64;
    Bytes dst;
    DecodeCall call = Decode(jpeg, size, &dst);
    EXPECT_FALSE(JPEG_MessageIsFailure(call.err.msg_code)) << call.err.msg_code;
    EXPECT_EQ(call.width, c.width);
    EXPECT_EQ(call.height, c.height);
    EXPECT_TRUE(dst == jpegtest::ReferenceI420(jpeg, size));
  }
}

// For a 4:2:2 frame the I420 chroma is the frame's own chroma samples of the even rows.
TEST_F(JpegCodecTest, DecodeKeepsTheCamerasOwnChromaOfEvenRows) {
  Bytes jpeg = jpegtest::MakeJpeg(320, 240, TJSAMP_422, 3);
  jpegtest::Planes raw = jpegtest::DecodePlanes(jpeg);
  Bytes dst;
  DecodeCall call = Decode(jpeg, 320 * 240 * 3 / 2, &dst);
  ASSERT_FALSE(JPEG_MessageIsFailure(call.err.msg_code));
  EXPECT_TRUE(std::equal(raw.plane[0].begin(), raw.plane[0].end(), dst.begin()));
  for (int c = 1; c < 3; ++c) {
    const UCHAR* plane = dst.data() + 320 * 240 + (c - 1) * 320 * 240 / 4;
    for (int y = 0; y < 120; ++y)
      ASSERT_EQ(0, memcmp(plane + y * 160, raw.plane[c].data() + (2 * y) * 160, 160)) << "plane " << c << " row " << y;
  }
}

TEST_F(JpegCodecTest, UndecodableFramesFailWithTheLibrarysMessage) {
  Bytes good = jpegtest::MakeJpeg(64, 48);
  Bytes notJpeg(200, 0x11);
  Bytes gray = jpegtest::CompressPlanes(jpegtest::TestPlanes(64, 48, TJSAMP_GRAY));
  struct Case {
    const char* name;
    Bytes jpeg;
    int length;  // -1: the whole frame
    size_t dstSize;
    int code;
  };
  const Case cases[] = {
      {"no input", {}, 0, 8192, JERR_INPUT_EMPTY},
      {"length 0", good, 0, 8192, JERR_INPUT_EMPTY},
      {"not a JPEG", notJpeg, -1, 8192, JERR_NO_SOI},
      {"grey image", gray, -1, 8192, JERR_CONVERSION_NOTIMPL},
      {"larger than the frame buffer", good, -1, 64 * 48 * 3 / 2 - 1, JERR_IMAGE_TOO_BIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes dst(c.dstSize, 0xA5);
    DecodeCall call;
    call.src = c.jpeg.empty() ? nullptr : c.jpeg.data();
    call.length = c.length < 0 ? static_cast<int>(c.jpeg.size()) : c.length;
    call.dst = dst.data();
    call.dstSize = static_cast<ULONG>(c.dstSize);
    ASSERT_TRUE(jpegtest::RunOnSystemThread(DecodeRoutine, &call));
    EXPECT_EQ(call.err.msg_code, c.code);
    EXPECT_TRUE(JPEG_MessageIsFailure(call.err.msg_code));
    EXPECT_EQ(dst, Bytes(c.dstSize, 0xA5)) << "nothing decoded";
  }
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 0u);
}

// Frames cut short at every length and frames with damaged bytes: each decode ends (its
// thread possibly ended by the library), reads only the frame and leaks nothing.
TEST_F(JpegCodecTest, CutShortAndCorruptFramesEndCleanly) {
  Bytes jpeg = jpegtest::MakeJpeg(96, 64, TJSAMP_422, 5);
  const size_t size = 96 * 64 * 3 / 2;
  Bytes dst;
  int failures = 0;
  for (size_t cut = 0; cut < jpeg.size(); cut += (cut < 700 ? 7 : 97)) {
    Bytes part(jpeg.begin(), jpeg.begin() + cut);
    DecodeCall call = Decode(part, size, &dst);
    failures += JPEG_MessageIsFailure(call.err.msg_code);
  }
  EXPECT_GT(failures, 0);
  std::mt19937 random(1234);
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = jpeg;
    int flips = 1 + round % 8;
    for (int i = 0; i < flips; ++i) damaged[random() % damaged.size()] = static_cast<UCHAR>(random());
    Decode(damaged, size, &dst);
  }
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 0u);
}

TEST_F(JpegCodecTest, MessageCodesAreJudgedBySymbol) {
  const std::pair<int, bool> cases[] = {
      {JMSG_NOMESSAGE, false},     {JERR_BAD_ALIGN_TYPE, true}, {JERR_INPUT_EMPTY, true},
      {JERR_XMS_WRITE, true},      {JMSG_COPYRIGHT, false},     {JMSG_VERSION, false},
      {JTRC_16BIT_TABLES, false},  {JTRC_EOI, false},           {JTRC_XMS_OPEN, false},
      {JWRN_ADOBE_XFORM, true},    {JWRN_JPEG_EOF, true},       {JWRN_HIT_MARKER, true},
      {JWRN_BOGUS_ICC, true},      {JERR_BAD_DROP_SAMPLING, true},
  };
  for (auto [code, failure] : cases) EXPECT_EQ(JPEG_MessageIsFailure(code), failure) << code;
}

// --- Encode --------------------------------------------------------------------------------

// The encoder's bytes are those of TurboJPEG's 4:2:2 quality-70 encode with the accurate DCT,
// in both builds (whose destinations differ).
TEST_F(JpegCodecTest, EncodeGivesTheStandardQuality70Stream) {
  for (auto [w, h] : {std::pair{640, 480}, std::pair{64, 48}, std::pair{176, 144}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    jpegtest::Planes planes = jpegtest::TestPlanes(w, h, TJSAMP_422, 9);
    Bytes src;
    for (auto& p : planes.plane) src.insert(src.end(), p.begin(), p.end());
    src.resize(src.size() + 16, 0);
    Bytes expected = jpegtest::CompressPlanes(planes, JPEG_ENCODE_QUALITY);
    Bytes dst(size_t(w) * h * 2 + 32, 0xA5);
    EncodeCall call = Encode(w, h, src, &dst, static_cast<ULONG>(w * h * 2));
    ASSERT_FALSE(JPEG_MessageIsFailure(call.err.msg_code)) << call.err.msg_code;
    ASSERT_EQ(call.size, static_cast<int>(expected.size()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin()));
    for (size_t i = w * h * 2; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xA5);
  }
}

// Capacities around the compressed size: room to spare gives the same stream; anything
// smaller fails, leaves the size alone and writes nothing past the capacity. An exact fit
// is whole in the Windows 10 build; the legacy destination rewinds as soon as it is full.
TEST_F(JpegCodecTest, EncodeNeverWritesPastItsCapacity) {
  const int w = 160, h = 120;
  jpegtest::Planes planes = jpegtest::TestPlanes(w, h, TJSAMP_422, 2);
  Bytes src;
  for (auto& p : planes.plane) src.insert(src.end(), p.begin(), p.end());
  src.resize(src.size() + 16, 0);
  Bytes expected = jpegtest::CompressPlanes(planes, JPEG_ENCODE_QUALITY);
  const ULONG exact = static_cast<ULONG>(expected.size());
  const ULONG smallestFit = kBuild == host::DriverBuild::Legacy ? exact + 1 : exact;
  for (ULONG capacity : {exact + 1, exact, exact - 1, exact / 2, 600u, 100u, 1u, 0u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    Bytes dst(exact + 64, 0xA5);
    EncodeCall call = Encode(w, h, src, &dst, capacity);
    for (size_t i = std::min(capacity, exact); i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xA5) << i;
    if (capacity >= smallestFit) {
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin()));
      EXPECT_FALSE(JPEG_MessageIsFailure(call.err.msg_code));
      EXPECT_EQ(call.size, static_cast<int>(exact));
    } else {
      EXPECT_TRUE(JPEG_MessageIsFailure(call.err.msg_code)) << call.err.msg_code;
      EXPECT_EQ(call.size, -7);
    }
  }
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 0u);
}

TEST_F(JpegCodecTest, EncodeRefusesAnEmptyImage) {
  Bytes src(64, 0x80);
  Bytes dst(4096, 0xA5);
  EncodeCall call = Encode(0, 0, src, &dst, 4096);
  EXPECT_EQ(call.err.msg_code, JERR_EMPTY_IMAGE);
  EXPECT_EQ(call.size, -7);
}

TEST_F(JpegCodecTest, I420To422RepeatsEachChromaRow) {
  const int w = 4, h = 4;
  Bytes src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,  // Y
               20, 21, 22, 23,                                        // U 2x2
               30, 31, 32, 33};                                       // V 2x2
  Bytes dst(w * h * 2, 0);
  ConvertI420ToYUV422P(src.data(), dst.data(), w, h);
  Bytes expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                    20, 21, 20, 21, 22, 23, 22, 23, 30, 31, 30, 31, 32, 33, 32, 33};
  EXPECT_EQ(dst, expected);
}

}  // namespace
