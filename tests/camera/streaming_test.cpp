// Probe and commit, isochronous payloads, frame timing, stills and the transport stream.
#include <gtest/gtest.h>

#include "camera/image.h"
#include "camera_test_util.h"

namespace {

using namespace camera;
using namespace camtest;

// Interface numbers: 1 is the video streaming interface, 2 is the transport stream interface.
constexpr uint8_t kVideo = 1, kTs = 2;

// MPEG-2 CRC-32: over a section including its CRC it gives 0.
uint32_t Crc32Check(const uint8_t* data, size_t n) {
  // Runs MSB first from an all-ones start with no final inversion; each byte is XORed into the top
  // 8 bits and then shifted out one bit at a time.
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t{data[i]} << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

// One frame descriptor of the video interface: the index of its format, its own index, its size,
// its discrete intervals, and whether it is an MJPEG frame.
struct FrameEntry {
  uint8_t format;
  uint8_t frame;
  uint16_t width, height;
  std::vector<uint32_t> intervals;
  bool mjpeg;
};

// Walks the configuration in order and gives each frame descriptor the index of the last format
// descriptor seen before it, so frames are assumed to follow their format.
std::vector<FrameEntry> FramesOf(const Bytes& config) {
  std::vector<FrameEntry> out;
  uint8_t format = 0;
  for (const Desc& d : Walk(config)) {
    if (d.type != uvc::kDescCsInterface || d.subclass != uvc::kSubclassStreaming || d.interface != kVideo) continue;
    // Byte 3 of a format descriptor is its format index.
    if (d.subtype == uvc::kVsFormatUncompressed || d.subtype == uvc::kVsFormatMjpeg) format = d.bytes[3];
    if (d.subtype != uvc::kVsFrameUncompressed && d.subtype != uvc::kVsFrameMjpeg) continue;
    // The frame index is at byte 3, with the width and height as little-endian 16-bit values at
    // bytes 5 and 7.
    FrameEntry e{format, d.bytes[3], Le16(d.bytes, 5), Le16(d.bytes, 7), {}, d.subtype == uvc::kVsFrameMjpeg};
    // Byte 25 holds the number of discrete intervals, each a 32-bit value from byte 26; a count of
    // 0 leaves the list empty, and such a frame is never probed.
    for (size_t i = 0; i < d.bytes[25]; ++i) e.intervals.push_back(Le32(d.bytes, 26 + 4 * i));
    out.push_back(e);
  }
  return out;
}

// The alternate setting whose bandwidth is the payload size asked, selected; its packet size.
uint32_t SelectAlternate(VirtualCamera& cam, const Bytes& config, uint8_t interface, uint32_t payload) {
  for (const Desc& d : Walk(config)) {
    // Alternate setting 0 is skipped.
    if (d.type != uvc::kDescEndpoint || d.interface != interface || d.alternate == 0) continue;
    const uint16_t w = Le16(d.bytes, 4);
    // The low 11 bits are the packet size and bits 11-12 give the extra transactions per
    // microframe, e.g. 0x1400 gives 1024 * 3 = 3072 bytes.
    const uint32_t bytes = (w & 0x7FF) * (1 + ((w >> 11) & 3));
    if (bytes >= payload) {
      EXPECT_TRUE(Transfer(cam, kStdOut, usbsim::kSetInterface, d.alternate, interface, {}).ok());
      return bytes;
    }
  }
  ADD_FAILURE() << "no alternate setting carries " << payload;
  // When no setting fits, the caller gets 0 as the packet size along with the recorded failure.
  return 0;
}

TEST(CameraProbeCommit, EveryFrameOfEveryFormatNegotiates) {
  VirtualCamera cam;
  const Bytes config = Enumerate(cam);
  const std::vector<FrameEntry> frames = FramesOf(config);
  // 17 frame descriptors in all, summed over every format.
  ASSERT_EQ(frames.size(), 17u);
  for (const FrameEntry& f : frames) {
    for (uint32_t interval : f.intervals) {
      SCOPED_TRACE(testing::Message() << f.width << "x" << f.height << " @" << interval);
      const Bytes r = ProbeCommit(cam, kVideo, f.format, f.frame, interval);
      EXPECT_EQ(r[2], f.format);
      EXPECT_EQ(r[3], f.frame);
      EXPECT_EQ(Le32(r, 4), interval);
      // The maximum frame size is width*height*2 for MJPEG frames too.
      EXPECT_EQ(Le32(r, 18), uint32_t{f.width} * f.height * 2) << "dwMaxVideoFrameSize";
      const uint32_t payload = Le32(r, 22);
      EXPECT_LE(payload, 3072u);
      if (!f.mjpeg) {
        // Intervals are in 100 ns units and a high-speed microframe is 1250 of them, so this is
        // the frame's bytes per microframe rounded up, e.g. 640x480 at 333333 gives
        // 768000000/333333 ≈ 2304.002, rounded up to 2305.
        const uint64_t per_microframe = (uint64_t{f.width} * f.height * 2 * 1250 + interval - 1) / interval;
        // The 12 extra bytes cover each packet's header on top of the image data.
        EXPECT_GE(payload, per_microframe + 12) << "YUY2 bandwidth covers the frame rate";
      }
      EXPECT_EQ(Le32(r, 26), 48000000u) << "dwClockFrequency";
      // A GET_CUR of commit returns exactly the bytes the probe and commit answered.
      EXPECT_EQ(In(cam, kClassIn, uvc::kGetCur, uvc::kVsCommit << 8, kVideo, 34).data, r);
    }
  }
}

TEST(CameraProbeCommit, TheCameraCorrectsWhatItCannotDo) {
  VirtualCamera cam;
  Enumerate(cam);
  // Format 7 does not exist: the first format's default frame; 0 interval: its default.
  Bytes r = ProbeCommit(cam, kVideo, 7, 0, 0);
  EXPECT_EQ(r[2], 1);
  EXPECT_EQ(r[3], 1);
  EXPECT_EQ(Le32(r, 4), 333333u);
  // 1280x720 YUY2 runs at 10 or 5 fps: 30 fps is answered with the nearest, 10.
  r = ProbeCommit(cam, kVideo, 1, 8, 333333);
  EXPECT_EQ(Le32(r, 4), 1000000u);
  // A UVC 1.0 host sends and reads 26 bytes.
  r = ProbeCommit(cam, kVideo, 2, 9, 333333, 26);
  EXPECT_EQ(r.size(), 26u);
  EXPECT_EQ(Le32(r, 18), 1920u * 1080u * 2u);

  // GET_MIN and GET_MAX refer to the frame probed last (format 2, frame 9): its shortest interval
  // is 333333 and its longest is 1000000.
  const Bytes min = In(cam, kClassIn, uvc::kGetMin, uvc::kVsProbe << 8, kVideo, 34).data;
  const Bytes max = In(cam, kClassIn, uvc::kGetMax, uvc::kVsProbe << 8, kVideo, 34).data;
  EXPECT_EQ(Le32(min, 4), 333333u);
  EXPECT_EQ(Le32(max, 4), 1000000u);
  // GET_LEN answers 34 as a little-endian 16-bit value.
  EXPECT_EQ(In(cam, kClassIn, uvc::kGetLen, uvc::kVsProbe << 8, kVideo, 2).data, (Bytes{34, 0}));
  // Commit answers GET_CUR only, and a SET_CUR of probe shorter than 26 bytes is refused.
  EXPECT_FALSE(In(cam, kClassIn, uvc::kGetMin, uvc::kVsCommit << 8, kVideo, 34).ok());
  EXPECT_FALSE(Transfer(cam, kClassOut, uvc::kSetCur, uvc::kVsProbe << 8, kVideo, Bytes(20, 0)).ok());
}

TEST(CameraStreaming, Yuy2PatternFramesCarryTheirNumbersAndProperHeaders) {
  VirtualCamera cam;
  const Bytes config = Enumerate(cam);
  const Bytes r = ProbeCommit(cam, kVideo, 1, 1, 333333);
  // The alternate setting comes from dwMaxPayloadTransferSize at byte 22 of the committed answer.
  const uint32_t packet = SelectAlternate(cam, config, kVideo, Le32(r, 22));
  const Capture c = CaptureFrames(cam, 0x81, packet, 4);
  ASSERT_EQ(c.frames.size(), 4u);
  for (size_t i = 0; i < c.frames.size(); ++i) {
    const Frame& f = c.frames[i];
    EXPECT_TRUE(f.eof);
    EXPECT_FALSE(f.still);
    ASSERT_EQ(f.data.size(), 640u * 480u * 2u);
    EXPECT_EQ(ReadFrameNumber(f.data.data(), 640, 480), i);
    EXPECT_EQ(f.data, PatternFrame(640, 480, static_cast<uint32_t>(i)));
    if (i > 0) {
      EXPECT_NE(f.fid, c.frames[i - 1].fid) << "FID toggles per frame";
      // 333333 * 100 ns = 33.3333 ms, and at 48 MHz that is 1599998.4 clock ticks between
      // presentation stamps.
      EXPECT_NEAR(f.pts - c.frames[i - 1].pts, 1599998.4, 1.0) << "33.3 ms of a 48 MHz clock";
    }
  }
}

TEST(CameraStreaming, FramesAreTimedByTheBusFrameNumber) {
  VirtualCamera cam;
  const Bytes config = Enumerate(cam);
  struct Case {
    uint8_t format, frame;
    uint32_t interval;
  } const kCases[] = {{1, 4, 333333}, {1, 4, 1000000}, {2, 4, 666666}};  // 320x240
  for (const Case& k : kCases) {
    const Bytes r = ProbeCommit(cam, kVideo, k.format, k.frame, k.interval);
    const uint32_t packet = SelectAlternate(cam, config, kVideo, Le32(r, 22));
    // Capture starts at bus frame 5000, so due counts from there.
    const Capture c = CaptureFrames(cam, 0x81, packet, 6, 5000);
    ASSERT_EQ(c.frames.size(), 6u);
    for (size_t i = 0; i < c.frames.size(); ++i) {
      // E.g. interval 333333, i = 1: 333333/1250 ≈ 266.67 microframes, rounded up to 267 by the
      // +1249.
      const uint64_t due = (i * uint64_t{k.interval} + 1249) / 1250;  // first microframe at or after i intervals
      EXPECT_EQ(c.frames[i].first_packet - 5000, due) << "frame " << i << " interval " << k.interval;
    }
    // Alternate setting 0 stops the stream, so the next case starts from a clean state.
    EXPECT_TRUE(Transfer(cam, kStdOut, usbsim::kSetInterface, 0, kVideo, {}).ok());
  }
}

TEST(CameraStreaming, FullSpeedCountsMillisecondFrames) {
  Profile p = DefaultProfile();
  // Without high speed the device runs at full speed and counts 1 ms bus frames instead of
  // microframes.
  p.identity.high_speed = false;
  VirtualCamera cam(p);
  EXPECT_EQ(cam.BusSpeed(), usbsim::Speed::Full);
  // A GET_DESCRIPTOR of 0x0600 is refused at full speed.
  EXPECT_FALSE(In(cam, kStdIn, usbsim::kGetDescriptor, 0x0600, 0, 10).ok()) << "no device qualifier";
  const Bytes config = Enumerate(cam);
  const Bytes r = ProbeCommit(cam, kVideo, 1, 2, 1000000);  // 160x120 at 10 fps
  EXPECT_EQ(Le32(r, 22), 512u) << "38400 bytes in 100 frames of 1 ms";
  const uint32_t packet = SelectAlternate(cam, config, kVideo, Le32(r, 22));
  const Capture c = CaptureFrames(cam, 0x81, packet, 3, 0);
  ASSERT_EQ(c.frames.size(), 3u);
  // At 10 fps each frame starts 100 bus frames after the one before it: 0, 100, 200.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c.frames[i].first_packet, 100 * i);
}

TEST(CameraStreaming, MjpegPatternSurvivesTheRoundTrip) {
  VirtualCamera cam;
  const Bytes config = Enumerate(cam);
  const Bytes r = ProbeCommit(cam, kVideo, 2, 1, 333333);
  const uint32_t packet = SelectAlternate(cam, config, kVideo, Le32(r, 22));
  const Capture c = CaptureFrames(cam, 0x81, packet, 3);
  ASSERT_EQ(c.frames.size(), 3u);
  for (size_t i = 0; i < c.frames.size(); ++i) {
    const Bytes& jpeg = c.frames[i].data;
    ASSERT_GT(jpeg.size(), 4u);
    // A JPEG starts with the FF D8 marker and ends with FF D9, so whole frames arrive with no
    // trailing bytes.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg.back(), 0xD9);
    const auto image = DecodeJpeg(jpeg.data(), jpeg.size());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 640);
    EXPECT_EQ(ReadFrameNumber(image->yuy2.data(), 640, 480), i);
  }
}

TEST(CameraStreaming, StillTriggerSendsOneStillFrame) {
  VirtualCamera cam;
  const Bytes config = Enumerate(cam);
  // Still probe bytes: format index, frame index, then zeros; the camera fills in the sizes.
  Bytes still = {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // YUY2, 1280x720
  EXPECT_TRUE(Transfer(cam, kClassOut, uvc::kSetCur, uvc::kVsStillProbe << 8, kVideo, still).ok());
  const Bytes answer = In(cam, kClassIn, uvc::kGetCur, uvc::kVsStillProbe << 8, kVideo, 11).data;
  ASSERT_EQ(answer.size(), 11u);
  // Bytes 3-6 of the answer are the still frame size, 1280*720*2.
  EXPECT_EQ(Le32(answer, 3), 1280u * 720u * 2u);
  EXPECT_TRUE(Transfer(cam, kClassOut, uvc::kSetCur, uvc::kVsStillCommit << 8, kVideo, answer).ok());
  EXPECT_EQ(In(cam, kClassIn, uvc::kGetCur, uvc::kVsStillCommit << 8, kVideo, 11).data, answer);

  const Bytes r = ProbeCommit(cam, kVideo, 1, 4, 333333);  // 320x240
  // The alternate setting is sized from the still's maximum payload at byte 7, not from the video
  // commit.
  const uint32_t packet = SelectAlternate(cam, config, kVideo, Le32(answer, 7));
  // One ordinary frame comes first, so the trigger arrives while the stream is running.
  Capture c = CaptureFrames(cam, 0x81, packet, 1);
  EXPECT_TRUE(Transfer(cam, kClassOut, uvc::kSetCur, uvc::kVsStillTrigger << 8, kVideo, {1}).ok());
  EXPECT_EQ(In(cam, kClassIn, uvc::kGetCur, uvc::kVsStillTrigger << 8, kVideo, 1).data, Bytes{1});
  // Capture resumes at the bus frame where the last one ended, so no timing is lost.
  c = CaptureFrames(cam, 0x81, packet, 2, c.next_bus_frame);
  ASSERT_EQ(c.frames.size(), 2u);
  EXPECT_TRUE(c.frames[0].still);
  EXPECT_EQ(c.frames[0].data.size(), 1280u * 720u * 2u);
  EXPECT_FALSE(c.frames[1].still);
  EXPECT_EQ(c.frames[1].data.size(), 320u * 240u * 2u);
  EXPECT_EQ(cam.Status().stills_sent, 1u);
  // Trigger value 2 is refused.
  EXPECT_FALSE(Transfer(cam, kClassOut, uvc::kSetCur, uvc::kVsStillTrigger << 8, kVideo, {2}).ok())
      << "no bulk still pipe";
}

TEST(CameraStreaming, TransportStreamOfItsOwn) {
  VirtualCamera cam;
  const Bytes config = Enumerate(cam);
  const Bytes r = ProbeCommit(cam, kTs, 1, 0, 0);
  EXPECT_EQ(r[2], 1);
  EXPECT_EQ(Le32(r, 22), 512u) << "the smallest setting carries it";
  const uint32_t packet = SelectAlternate(cam, config, kTs, Le32(r, 22));
  const Capture c = CaptureFrames(cam, 0x82, packet, 3);
  ASSERT_EQ(c.frames.size(), 3u);
  for (const Frame& f : c.frames) {
    // Every frame is a whole number of 188-byte transport packets, each starting with the 0x47
    // sync byte.
    ASSERT_EQ(f.data.size() % 188, 0u);
    for (size_t at = 0; at < f.data.size(); at += 188) EXPECT_EQ(f.data[at], 0x47);
  }
  const Bytes& first = c.frames[0].data;
  // The 13-bit PID comes from the low 5 bits of byte 1 and all of byte 2; the PAT uses PID 0.
  EXPECT_EQ(((first[1] & 0x1F) << 8) | first[2], 0) << "PAT first";
  // The PAT section's CRC covers it: the CRC of section plus CRC is 0.
  const size_t section_length = ((first[6] & 0x0F) << 8) | first[7];
  EXPECT_EQ(Crc32Check(first.data() + 5, section_length + 3), 0u);
}

}  // namespace
