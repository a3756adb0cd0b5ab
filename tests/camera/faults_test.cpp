// Faults on demand: stalled, failed, slow and unanswered requests; dropped, corrupt and
// damaged packets; a JPEG cut short; suspend.
#include <gtest/gtest.h>

#include <algorithm>

#include "camera/image.h"
#include "camera_test_util.h"

namespace {

using namespace camera;
using namespace camtest;

// A fault matches on the fields set here. Because the processing unit's ID sits in the high byte
// of wIndex, brightness is hit only on unit 2. With count 2, the fault is spent after two stalls,
// and contrast is never touched.
TEST(CameraFaults, RequestFaultsHitOnlyWhatTheyMatch) {
  VirtualCamera cam;
  RequestFault stall;
  stall.request = uvc::kGetCur;
  stall.value = uvc::kPuBrightness << 8;
  stall.index = 2 << 8;  // the processing unit (the error code control has the same wValue)
  stall.error_code = uvc::kErrNotReady;
  stall.count = 2;
  cam.AddRequestFault(stall);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(UnitGet(cam, uvc::kGetCur, 2, uvc::kPuBrightness, 2).result.handshake, usbsim::Handshake::Stall);
    EXPECT_EQ(ErrorCode(cam), uvc::kErrNotReady);
  }
  EXPECT_TRUE(UnitGet(cam, uvc::kGetCur, 2, uvc::kPuBrightness, 2).ok()) << "used up after two";
  EXPECT_TRUE(UnitGet(cam, uvc::kGetCur, 2, uvc::kPuContrast, 2).ok());

  // Each fault matches class OUT requests once. Whatever handshake and delay are reported,
  // contrast stays at its starting 50, so a faulted request is not carried out.
  struct Case {
    usbsim::Handshake handshake;
    uint32_t delay_us;
  } const kCases[] = {{usbsim::Handshake::Crc, 0}, {usbsim::Handshake::Hold, 0}, {usbsim::Handshake::Stall, 100}};
  for (const Case& k : kCases) {
    RequestFault f;
    f.request_type = kClassOut;
    f.handshake = k.handshake;
    f.delay_us = k.delay_us;
    f.count = 1;
    cam.AddRequestFault(f);
    const Reply r = UnitSet(cam, 2, uvc::kPuContrast, {10, 0});
    EXPECT_EQ(r.result.handshake, k.handshake);
    EXPECT_EQ(r.result.delay_us, k.delay_us);
    EXPECT_EQ(cam.ControlValue(2, uvc::kPuContrast), std::vector<int64_t>{50}) << "not carried out";
  }

  // An Ack fault with a delay lets the request through. The value changes to 10, and the reply
  // reports 3.5 s (3500000 µs). After ClearFaults, the delay is gone.
  RequestFault slow;
  slow.request = uvc::kSetCur;
  slow.handshake = usbsim::Handshake::Ack;
  slow.delay_us = 3500000;
  cam.AddRequestFault(slow);
  const Reply r = UnitSet(cam, 2, uvc::kPuContrast, {10, 0});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.result.delay_us, 3500000u);
  EXPECT_EQ(cam.ControlValue(2, uvc::kPuContrast), std::vector<int64_t>{10}) << "carried out, late";

  cam.ClearFaults();
  EXPECT_EQ(UnitSet(cam, 2, uvc::kPuContrast, {11, 0}).result.delay_us, 0u);
}

// The vendor register read fails once with a CRC handshake. With count 1, the second identical
// read returns the register's value.
TEST(CameraFaults, VendorAndStandardRequestsCanFailToo) {
  VirtualCamera cam;
  RequestFault f;
  f.request_type = kVendorIn;
  f.request = uvc::kVendorReadRegisters;
  f.value = uvc::kRegChipId;
  f.handshake = usbsim::Handshake::Crc;
  f.count = 1;
  cam.AddRequestFault(f);
  EXPECT_EQ(In(cam, kVendorIn, 0, uvc::kRegChipId, 0x0C45, 1).result.handshake, usbsim::Handshake::Crc);
  EXPECT_EQ(In(cam, kVendorIn, 0, uvc::kRegChipId, 0x0C45, 1).data, Bytes{0x32});

  // Only the request code is set, so SetConfiguration fails and the camera stays unconfigured at
  // 0.
  RequestFault config;
  config.request = usbsim::kSetConfiguration;
  cam.AddRequestFault(config);
  EXPECT_FALSE(Transfer(cam, kStdOut, usbsim::kSetConfiguration, 1, 0, {}).ok());
  EXPECT_EQ(cam.Status().configuration, 0);
}

// Probes format 1, frame 1 at interval 333333 in 100 ns units (about 30 frames per second). It
// then selects alternate 6 on interface 1 and reads endpoint 0x81 in 3072-byte packets. Interface
// 1 is never put back, so each call needs a fresh camera or a reset.
Capture Stream320Yuy2(VirtualCamera& cam, size_t frames) {
  Enumerate(cam);
  ProbeCommit(cam, 1, 1, 4, 333333);
  EXPECT_TRUE(Transfer(cam, kStdOut, usbsim::kSetInterface, 6, 1, {}).ok());
  return CaptureFrames(cam, 0x81, 3072, frames);
}

// The checks assume each full packet carries 3060 bytes of frame data. The dropped packet's 3060
// bytes are missing, while the first three packets' data arrive intact.
TEST(CameraFaults, PacketFaults) {
  const Bytes expected = PatternFrame(320, 240, 0);
  {
    VirtualCamera cam;
    cam.AddPacketFault(PacketFault::Drop, 1, 3);
    const Capture c = Stream320Yuy2(cam, 1);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].data.size(), expected.size() - 3060) << "one packet's payload lost";
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 3 * 3060, c.frames[0].data.begin()));
  }
  {
    VirtualCamera cam;
    // The expected data shows the first two packets' payloads arrive bit-inverted. Everything from
    // byte 2*3060 onward is untouched.
    cam.AddPacketFault(PacketFault::Corrupt, 2);
    const Capture c = Stream320Yuy2(cam, 1);
    ASSERT_EQ(c.frames.size(), 1u);
    ASSERT_EQ(c.frames[0].data.size(), expected.size());
    EXPECT_EQ(c.frames[0].data[0], static_cast<uint8_t>(~expected[0]));
    EXPECT_EQ(c.frames[0].data[2 * 3060 - 1], static_cast<uint8_t>(~expected[2 * 3060 - 1]));
    EXPECT_TRUE(std::equal(expected.begin() + 2 * 3060, expected.end(), c.frames[0].data.begin() + 2 * 3060));
  }
  {
    VirtualCamera cam;
    // Four error packets show up in error_packets and remove 4*3060 bytes from the first frame.
    // The second frame still matches pattern frame 1.
    cam.AddPacketFault(PacketFault::Error, 4, 10);
    const Capture c = Stream320Yuy2(cam, 2);
    EXPECT_EQ(c.error_packets, 4u);
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[0].data.size(), expected.size() - 4 * 3060);
    EXPECT_EQ(c.frames[1].data, PatternFrame(320, 240, 1)) << "the next frame is whole";
  }
}

TEST(CameraFaults, JpegCutShort) {
  VirtualCamera cam;
  // The first MJPEG frame is cut to 500 bytes but still flagged end-of-frame, without the final
  // 0xD9 of the JPEG end marker. The second frame ends normally.
  cam.CutJpeg(500, 1);
  Enumerate(cam);
  ProbeCommit(cam, 1, 2, 4, 333333);
  EXPECT_TRUE(Transfer(cam, kStdOut, usbsim::kSetInterface, 6, 1, {}).ok());
  const Capture c = CaptureFrames(cam, 0x81, 3072, 2);
  ASSERT_EQ(c.frames.size(), 2u);
  EXPECT_EQ(c.frames[0].data.size(), 500u);
  EXPECT_TRUE(c.frames[0].eof);
  EXPECT_NE(c.frames[0].data.back(), 0xD9);
  EXPECT_GT(c.frames[1].data.size(), 500u);
  EXPECT_EQ(c.frames[1].data.back(), 0xD9);
}

// Cameras of a process send the same pattern frames from one kept copy: a cut one camera
// makes is its own, the next camera sends the frame whole.
TEST(CameraFaults, JpegCutStaysWithItsCamera) {
  Capture captures[3];
  for (int i = 0; i < 3; ++i) {
    VirtualCamera cam;
    if (i == 1) cam.CutJpeg(500, 1);
    Enumerate(cam);
    ProbeCommit(cam, 1, 2, 4, 333333);
    EXPECT_TRUE(Transfer(cam, kStdOut, usbsim::kSetInterface, 6, 1, {}).ok());
    captures[i] = CaptureFrames(cam, 0x81, 3072, 2);
    ASSERT_EQ(captures[i].frames.size(), 2u);
  }
  const Bytes& whole = captures[0].frames[0].data;
  const Bytes& cut = captures[1].frames[0].data;
  ASSERT_EQ(cut.size(), 500u);
  // The cut frame is a prefix of the whole one. Camera 2 after it sends the same bytes as camera
  // 0, so the cut did not change the shared copy.
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), whole.begin()));
  EXPECT_EQ(whole.back(), 0xD9);
  EXPECT_EQ(captures[2].frames[0].data, whole);
  EXPECT_EQ(captures[2].frames[1].data, captures[0].frames[1].data);
}

TEST(CameraFaults, SuspendStopsTheStreamAndResumeGoesOn) {
  VirtualCamera cam;
  Capture c = Stream320Yuy2(cam, 1);
  cam.Suspend(true);
  Bytes packet(3072);
  // While suspended, every isochronous read returns zero length, for each of 1000 bus frames.
  for (uint32_t i = 0; i < 1000; ++i) EXPECT_EQ(cam.IsochIn(0x81, c.next_bus_frame + i, packet.data(), 3072).length, 0u);
  EXPECT_TRUE(cam.Status().suspended);
  cam.Suspend(false);
  // Capture resumes at the bus frame after the suspended span. Only the second frame is checked
  // for full 320*240*2 size.
  c = CaptureFrames(cam, 0x81, 3072, 2, c.next_bus_frame + 1000);
  ASSERT_EQ(c.frames.size(), 2u);
  EXPECT_EQ(c.frames[1].data.size(), 320u * 240u * 2u);
  EXPECT_EQ(cam.Status().suspend_count, 1u);
  // A stopped interface or a halted endpoint sends nothing.
  EXPECT_TRUE(Transfer(cam, 0x02, usbsim::kSetFeature, 0, 0x81, {}).ok());
  EXPECT_EQ(CaptureFrames(cam, 0x81, 3072, 1, c.next_bus_frame, 2000).packets, 2000u);
}

// Reset puts back the camera just plugged in: whatever was set, injected, streamed or
// suspended since is gone, and a new stream starts again from the first picture.
TEST(CameraFaults, ResetForgetsEverythingSincePlugged) {
  VirtualCamera cam;
  // The exposure value read before any change is the reference for after the reset.
  const Bytes exposure = UnitGet(cam, uvc::kGetCur, 3, uvc::kXuExposureValue, 2).data;
  const Capture before = Stream320Yuy2(cam, 2);
  ASSERT_EQ(before.frames.size(), 2u);
  EXPECT_TRUE(UnitSet(cam, 2, uvc::kPuContrast, {10, 0}).ok());
  cam.SetExposureValue(17);
  RequestFault stall;
  stall.request = uvc::kGetCur;
  cam.AddRequestFault(stall);
  cam.AddPacketFault(PacketFault::Drop, 5);
  cam.Suspend(true);

  cam.Reset();
  const CameraStatus status = cam.Status();
  EXPECT_EQ(status.configuration, 0);
  EXPECT_FALSE(status.suspended);
  EXPECT_EQ(status.suspend_count, 0u);
  EXPECT_EQ(status.frames_sent, 0u);
  EXPECT_EQ(cam.ControlValue(2, uvc::kPuContrast), std::vector<int64_t>{50});
  EXPECT_EQ(UnitGet(cam, uvc::kGetCur, 3, uvc::kXuExposureValue, 2).data, exposure) << "no stall, value as plugged";
  EXPECT_FALSE(Transfer(cam, kStdOut, usbsim::kSetInterface, 6, 1, {}).ok()) << "not configured";
  const Capture after = Stream320Yuy2(cam, 2);
  ASSERT_EQ(after.frames.size(), 2u);
  // Equal data and pts show that the dropped-packet fault and the earlier stream's progress were
  // both cleared.
  EXPECT_EQ(after.frames[0].data, before.frames[0].data) << "no packet dropped";
  EXPECT_EQ(after.frames[1].data, before.frames[1].data);
  EXPECT_EQ(after.frames[0].pts, before.frames[0].pts);
}

}  // namespace
