// Privacy switched on and off while the application keeps its pins running: nothing of the
// camera's scene gets past the switch into privacy time, and nothing of privacy time reaches
// the application once privacy is off.
// A dark scene with noise reduction on gives frames that are exactly the privacy picture from
// the first one after the switch, and exactly the scene again from the first one after it is
// off; the transport-stream pin left unread while privacy is on hands out none of the bytes
// that came meanwhile; a snapshot file written after privacy came on shows the privacy picture
// although its frame was copied before, and so does one written after privacy went off from
// frames the camera sent while it was on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "capture_pin_support.h"
#include "low_light.h"
#include "picture_support.h"
#include "privacy_support.h"
#include "shell.h"
#include "ts_mux.h"

namespace {

using picture::Format;
using picture::kRgb24;
using picture::Luma;
using picture::LumaOf;
using picture::Name;
using namespace privacy;

constexpr LONG kWidth = 640;
constexpr LONG kHeight = 480;
constexpr ULONGLONG kFiveSeconds = 50000000;

class PrivacySwitch : public CapturePinTest {
 protected:
  void SetUp() override {
    CapturePinTest::SetUp();
    // Driver-wide low-light state as a driver load finds it.
    g_LowLightStep = 0;
    g_LowLightBoost = 0;
    g_LowLightMaxStep = 15;
  }

  void StartCamera(const camera::Profile& profile) {
    ASSERT_NO_FATAL_FAILURE(Start(profile));
    filter_ = OpenFilter();
    ASSERT_NE(filter_, nullptr);
  }

  // Privacy on or off as an application sets it: the camera-control PRIVACY property.
  void SetPrivacy(bool on) {
    KSPROPERTY_CAMERACONTROL_S value{};
    value.Value = on ? 1 : 0;
    value.Flags = KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
    harness::ks::PropertyResult r = harness::ks::SetProperty(
        filter_, PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_PRIVACY, 0,
        harness::ks::PropertyBytes<KSPROPERTY_CAMERACONTROL_S>(), harness::ks::DataBytes(value));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
  }

  // 50 Hz mains: no automatic anti-flicker, and the exposure threshold of low light defined.
  void SetFiftyHertz() {
    KSPROPERTY_VIDEOPROCAMP_S value{};
    value.Value = 1;
    value.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    harness::ks::PropertyResult r = harness::ks::SetProperty(
        filter_, PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY, 0,
        harness::ks::PropertyBytes<KSPROPERTY_VIDEOPROCAMP_S>(), harness::ks::DataBytes(value));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
  }

  // One frame: a single buffer queued and taken back, so that no read is under way between
  // two calls and a switch in between comes before the next frame's read.
  std::vector<uint8_t> NextFrame(harness::ks::PinHandle pin, ULONG size) {
    harness::ks::QueueBuffer(pin, size);
    harness::ks::Frame frame;
    EXPECT_EQ(harness::ks::WaitFrame(pin, kFiveSeconds, &frame), STATUS_SUCCESS);
    return frame.data;
  }

  // Lets the camera, the bus and the driver's threads run for `ms` of virtual time.
  static void Pass(int ms) {
    LARGE_INTEGER pause;
    pause.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
  }

  std::filesystem::path Scratch() const { return ScratchFolder("privacy-switch"); }

  harness::ks::FilterHandle filter_ = nullptr;
};

// --- Noise reduction ------------------------------------------------------------------------------

// A dark, grey scene: vertical stripes 13 levels either side of the privacy picture's grey, with
// its neutral chroma, so that noise reduction would blend the two wherever they meet.
constexpr uint8_t kStripeLow = 122;
constexpr uint8_t kStripeHigh = 148;
constexpr uint8_t kNeutral = 129;

Luma SceneLuma() {
  Luma luma(static_cast<size_t>(kWidth) * kHeight);
  for (size_t i = 0; i < luma.size(); ++i) luma[i] = (i % kWidth / 8) % 2 ? kStripeHigh : kStripeLow;
  return luma;
}

void WriteSceneY4m(const std::filesystem::path& path) {
  const Luma y = SceneLuma();
  const std::vector<uint8_t> chroma(y.size() / 2, kNeutral);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << kWidth << " H" << kHeight << " F30:1 Ip A1:1 C422\nFRAME\n";
  out.write(reinterpret_cast<const char*>(y.data()), static_cast<std::streamsize>(y.size()));
  for (int plane = 0; plane < 2; ++plane) {
    out.write(reinterpret_cast<const char*>(chroma.data()), static_cast<std::streamsize>(chroma.size()));
  }
}

// Pixels of `luma` off `expected`, and the largest difference.
struct Difference {
  size_t pixels = 0;
  int largest = 0;
};

Difference Compare(const Luma& luma, const Luma& expected) {
  Difference d;
  if (luma.size() != expected.size()) return {luma.size() + expected.size(), 255};
  for (size_t i = 0; i < luma.size(); ++i) {
    const int off = std::abs(int{luma[i]} - int{expected[i]});
    d.pixels += off != 0;
    d.largest = std::max(d.largest, off);
  }
  return d;
}

// With noise reduction ramped up on a dark scene, privacy comes on and goes off while the pin
// runs: every frame after the switch on is the privacy picture exactly (a trace of the stripes
// would be the scene blended in), every frame after the switch off is the scene exactly.
TEST_F(PrivacySwitch, NoiseReductionLetsNothingOfTheSceneIntoThePrivacyPictureNorBack) {
  WriteSceneY4m(Scratch() / "scene.y4m");
  camera::Profile profile = camera::DefaultProfile();
  profile.source.video = camera::VideoSourceKind::Y4m;
  profile.source.path = (Scratch() / "scene.y4m").string();
  ASSERT_NO_FATAL_FAILURE(StartCamera(profile));
  ASSERT_NO_FATAL_FAILURE(SetFiftyHertz());
  camera_model->SetExposureValue(20);  // dark at 50 Hz
  ULONG size = 0;
  harness::ks::PinHandle pin = OpenVideoPin(kYuy2, kWidth, kHeight, &size);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);

  const Luma scene = SceneLuma();
  const Luma privacy = PrivacyLuma(kWidth, kHeight);
  // The ramp to full noise reduction, one step a frame.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(NextFrame(pin, size).empty());
  ASSERT_EQ(camera->m_pShell->bTnrActive, 1) << "noise reduction is not on";
  ASSERT_EQ(g_LowLightStep, g_LowLightMaxStep);

  struct Phase {
    const char* name;
    bool privacy;
    const Luma& expected;
  };
  for (const Phase& phase : {Phase{"privacy on", true, privacy}, Phase{"privacy off", false, scene},
                             Phase{"privacy on again", true, privacy}}) {
    SCOPED_TRACE(phase.name);
    ASSERT_NO_FATAL_FAILURE(SetPrivacy(phase.privacy));
    std::vector<uint8_t> frame = NextFrame(pin, size);
    if (!phase.privacy) {
      // Frames the camera sent while privacy was on may still wait to be read (two slots and the
      // one being filled): each is the privacy picture exactly, then the scene comes.
      for (int waiting = 0; waiting < 3 && Compare(LumaOf(FOURCC_YUY2, frame, kWidth, kHeight), privacy).pixels == 0;
           ++waiting) {
        frame = NextFrame(pin, size);
      }
    }
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i + 1) + " after the switch");
      if (i > 0) frame = NextFrame(pin, size);
      const Luma luma = LumaOf(FOURCC_YUY2, frame, kWidth, kHeight);
      ASSERT_FALSE(luma.empty()) << frame.size() << " bytes";
      const Difference d = Compare(luma, phase.expected);
      EXPECT_EQ(d.pixels, 0u) << "largest difference " << d.largest;
    }
  }
  EXPECT_EQ(camera->m_pShell->bTnrActive, 1);
  EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
}

// A camera whose scene changes while privacy is on: `flat` frames of a flat grey 13 levels above
// the stripes' dark level, then `striped` frames of the stripes (a monochrome .y4m; the camera
// plays frame n at n frame intervals after the stream's start).
constexpr uint8_t kFlatGrey = kStripeLow + 13;

void WriteTwoScenesY4m(const std::filesystem::path& path, int flat, int striped) {
  const Luma stripes = SceneLuma();
  const Luma grey(stripes.size(), kFlatGrey);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << kWidth << " H" << kHeight << " F30:1 Ip A1:1 Cmono\n";
  for (int i = 0; i < flat + striped; ++i) {
    const Luma& y = i < flat ? grey : stripes;
    out << "FRAME\n";
    out.write(reinterpret_cast<const char*>(y.data()), static_cast<std::streamsize>(y.size()));
  }
}

// The largest luma difference to `expected`.
int Largest(const Luma& luma, const Luma& expected) { return Compare(luma, expected).largest; }

// Frames decoded from the camera's MJPEG go through noise reduction too (for MJPEG output, and
// for I420 made from it). The scene changes while privacy is on; once privacy is off, the first
// frame of the new scene is blended with nothing of the scene from before privacy: it and the
// frames after it are the same picture, the new scene (to the JPEG's rounding). While privacy
// is on, every frame is the privacy picture, the same each time.
TEST_F(PrivacySwitch, NoiseReductionOfDecodedFramesStartsAfreshAfterPrivacy) {
  constexpr uint32_t kFlatFrames = 40;
  constexpr uint32_t kStripedFrames = 40;
  WriteTwoScenesY4m(Scratch() / "two-scenes.y4m", kFlatFrames, kStripedFrames);
  const Luma stripes = SceneLuma();
  const Luma privacyLuma = PrivacyLuma(kWidth, kHeight);
  for (const ULONG fourcc : {FOURCC_MJPG, FOURCC_I420}) {
    SCOPED_TRACE(fourcc == FOURCC_MJPG ? "MJPEG" : "I420 from MJPEG");
    camera::Profile profile = camera::ParseProfile(kMjpegOnly);
    profile.source.video = camera::VideoSourceKind::Y4m;
    profile.source.path = (Scratch() / "two-scenes.y4m").string();
    ASSERT_NO_FATAL_FAILURE(StartCamera(profile));
    ASSERT_NO_FATAL_FAILURE(SetFiftyHertz());
    camera_model->SetExposureValue(20);  // dark at 50 Hz
    ULONG size = 0;
    harness::ks::PinHandle pin = OpenVideoPin(fourcc, kWidth, kHeight, &size);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(NextFrame(pin, size).empty());
    ASSERT_EQ(camera->m_pShell->bTnrActive, 1) << "noise reduction is not on";
    ASSERT_LT(camera_model->Status().frames_sent, kFlatFrames - 6) << "the first scene ended before privacy";

    ASSERT_NO_FATAL_FAILURE(SetPrivacy(true));
    const std::vector<uint8_t> privacy = NextFrame(pin, size);
    EXPECT_GE(Psnr(LumaOf(fourcc, privacy, kWidth, kHeight), privacyLuma), kShowsPrivacy);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(NextFrame(pin, size), privacy) << "privacy frame " << i + 2;
    while (camera_model->Status().frames_sent < kFlatFrames + 3) Pass(10);
    ASSERT_NO_FATAL_FAILURE(SetPrivacy(false));

    std::vector<uint8_t> first = NextFrame(pin, size);
    for (int waiting = 0; waiting < 3 && first == privacy; ++waiting) first = NextFrame(pin, size);
    const Luma luma = LumaOf(fourcc, first, kWidth, kHeight);
    ASSERT_FALSE(luma.empty()) << first.size() << " bytes";
    EXPECT_LE(Largest(luma, stripes), 2) << "the first frame of the new scene";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(NextFrame(pin, size), first) << "frame " << i + 2 << " of the new scene";
    EXPECT_LT(camera_model->Status().frames_sent, kFlatFrames + kStripedFrames) << "the second scene ended";
    EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    CloseAll();
  }
}

// The camera sends frames while privacy is on, and the application reads none of them until
// privacy is off again; every byte the camera sent meanwhile is marked (inverted). The frames
// read after the switch are the privacy picture while they are of privacy time, then the
// scene: never a marked frame. An MJPEG frame with nothing else to do is handed out as the
// camera sent it, so there only the frame's own privacy-time mark keeps it out; its picture
// is the scene or the privacy picture to the JPEG's rounding.
TEST_F(PrivacySwitch, AFrameSentWhilePrivacyWasOnIsThePrivacyPictureWhenReadAfterIt) {
  WriteSceneY4m(Scratch() / "scene.y4m");
  struct Case {
    const char* camera;
    const char* profile;  // nullptr: the built-in camera
    ULONG fourcc;
    bool exact;  // a frame is the picture exactly; otherwise to the JPEG's rounding
  };
  const Case cases[] = {{"built-in camera", nullptr, kYuy2, true}, {"MJPEG camera", kMjpegOnly, FOURCC_MJPG, false}};
  const Luma scene = SceneLuma();
  const Luma privacy = PrivacyLuma(kWidth, kHeight);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera);
    auto shows = [&c](const Luma& luma, const Luma& picture) {
      return c.exact ? Largest(luma, picture) == 0 : Psnr(luma, picture) >= kShowsPrivacy;
    };
    camera::Profile profile = c.profile ? camera::ParseProfile(c.profile) : camera::DefaultProfile();
    profile.source.video = camera::VideoSourceKind::Y4m;
    profile.source.path = (Scratch() / "scene.y4m").string();
    ASSERT_NO_FATAL_FAILURE(StartCamera(profile));
    ASSERT_NO_FATAL_FAILURE(SetFiftyHertz());
    ULONG size = 0;
    harness::ks::PinHandle pin = OpenVideoPin(c.fourcc, kWidth, kHeight, &size);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_TRUE(shows(LumaOf(c.fourcc, NextFrame(pin, size), kWidth, kHeight), scene));

    ASSERT_NO_FATAL_FAILURE(SetPrivacy(true));
    camera_model->AddPacketFault(camera::PacketFault::Corrupt, 1u << 30);
    Pass(200);
    camera_model->ClearFaults();
    ASSERT_NO_FATAL_FAILURE(SetPrivacy(false));
    int privacyFrames = 0;
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i + 1) + " after the switch");
      const Luma luma = LumaOf(c.fourcc, NextFrame(pin, size), kWidth, kHeight);
      ASSERT_FALSE(luma.empty());
      if (shows(luma, privacy) && i == privacyFrames) {
        ++privacyFrames;
        continue;
      }
      EXPECT_TRUE(shows(luma, scene)) << "neither the scene nor, before it, the privacy picture";
    }
    EXPECT_GE(privacyFrames, 1) << "the frames waiting were sent while privacy was on";
    EXPECT_LE(privacyFrames, 3);
    EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    CloseAll();
  }
}

// --- Transport stream -----------------------------------------------------------------------------

constexpr ULONG kTsReadSize = 8 * TS_PACKET_SIZE;
constexpr USHORT kNullPid = 0x1FFF;

// What is wrong with a packet the pin handed out; empty when it is a null packet or a packet
// as the camera's stream holds it. The camera inverts every byte it sends while the test marks
// its packets, so a byte of that time shows as a packet without its sync byte or, for frames
// the driver multiplexes itself, as a video frame without its start code.
std::string Flaw(const UCHAR* p) {
  if (p[0] != 0x47) return "no sync byte";
  const USHORT pid = static_cast<USHORT>(((p[1] & 0x1F) << 8) | p[2]);
  const bool start = (p[1] & 0x40) != 0;
  if (pid == kNullPid || pid != TS_PID_VIDEO || !start) return "";
  size_t at = 4;
  if (p[3] & 0x20) at = 5 + p[4];
  if (at + 9 > TS_PACKET_SIZE) return "a video packet too short for its header";
  if (p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1) return "no PES start";
  at += 9 + p[at + 8];
  if (at + 4 > TS_PACKET_SIZE) return "";
  const bool startCode = p[at] == 0 && p[at + 1] == 0 && (p[at + 2] == 1 || (p[at + 2] == 0 && p[at + 3] == 1));
  return startCode ? "" : "a video frame without a start code";
}

class PrivacySwitchTs : public PrivacySwitch {
 protected:
  void OpenTsPin() {
    const ULONG id = static_cast<ULONG>(DevExt(*device)->m_TsPinIndex);
    const KSDATARANGE* range = DevExt(*device)->m_Pins[id].PinDescriptor.DataRanges[0];
    std::vector<uint8_t> format(reinterpret_cast<const uint8_t*>(range),
                                reinterpret_cast<const uint8_t*>(range) + range->FormatSize);
    ASSERT_EQ(CreatePin(filter_, format, &ts_, id), STATUS_SUCCESS);
    ASSERT_EQ(harness::ks::SetPinState(ts_, KSSTATE_RUN), STATUS_SUCCESS);
  }

  // Reads, one at a time, until `count` packets other than null packets came; every packet
  // is checked. False when the reads dried up.
  bool ReadCheckedPackets(size_t count) {
    size_t packets = 0;
    for (int reads = 0; packets < count && reads < 400; ++reads) {
      const std::vector<uint8_t> read = NextFrame(ts_, kTsReadSize);
      EXPECT_EQ(read.size() % TS_PACKET_SIZE, 0u);
      for (size_t at = 0; at + TS_PACKET_SIZE <= read.size(); at += TS_PACKET_SIZE) {
        const std::string flaw = Flaw(&read[at]);
        EXPECT_EQ(flaw, "") << "read " << reads << ", packet " << at / TS_PACKET_SIZE;
        if (!flaw.empty()) return true;  // one is enough
        packets += (((read[at + 1] & 0x1F) << 8) | read[at + 2]) != kNullPid;
      }
    }
    return packets >= count;
  }

  // A camera with its own transport stream, or (mux) with H.264 frames the driver packs itself;
  // packetSizes, when given, its streaming interface's packet sizes.
  void StartTsCamera(bool mux, const std::vector<uint16_t>& packetSizes = {}) {
    camera::Profile profile = camera::DefaultProfile();
    if (!packetSizes.empty()) profile.descriptors.transport_stream->packet_sizes = packetSizes;
    if (mux) {
      harness::nt::RegistrySetDword(NextDriverKey() + u"\\DefaultSettings", u"TSMuxEnable", 1);
      profile.descriptors.transport_stream->payload = camera::TsPayload::H264;
    }
    ASSERT_NO_FATAL_FAILURE(StartCamera(profile));
    ASSERT_EQ(camera->m_bTsMuxOn != 0, mux);
    ASSERT_NO_FATAL_FAILURE(OpenTsPin());
    ASSERT_TRUE(ReadCheckedPackets(16)) << "the camera's stream does not arrive";
  }

  // Privacy on while the camera sends marked bytes and nobody reads; the marks stop just
  // before privacy goes off, so that the last marked frame may still be on its way.
  void MarkedPrivacyTime(int ms) {
    ASSERT_NO_FATAL_FAILURE(SetPrivacy(true));
    camera_model->AddPacketFault(camera::PacketFault::Corrupt, 1u << 30);
    Pass(ms);
    camera_model->ClearFaults();
  }

  void StopAndClose() {
    EXPECT_EQ(harness::ks::SetPinState(ts_, KSSTATE_STOP), STATUS_SUCCESS);
    CloseAll();
  }

  static const char* StreamName(bool mux) {
    return mux ? "H.264 frames multiplexed by the driver" : "the camera's transport stream";
  }

  // One read: what is wrong with it, when it is not a whole read of the camera's packets.
  std::string NotTheCamerasPackets(const std::vector<uint8_t>& read) {
    if (read.size() != kTsReadSize) return std::to_string(read.size()) + " bytes";
    for (size_t at = 0; at < read.size(); at += TS_PACKET_SIZE) {
      const std::string flaw = Flaw(&read[at]);
      if (!flaw.empty()) return "packet " + std::to_string(at / TS_PACKET_SIZE) + ": " + flaw;
      if ((((read[at + 1] & 0x1F) << 8) | read[at + 2]) == kNullPid) {
        return "packet " + std::to_string(at / TS_PACKET_SIZE) + " is a null packet";
      }
    }
    return "";
  }

  harness::ks::PinHandle ts_ = nullptr;
};

// The transport-stream pin streams, then privacy comes on and the application stops reading
// for a while; the camera goes on sending, every byte marked. Once privacy is off the reads
// resume: not one marked byte is handed out, and the camera's stream flows again.
TEST_F(PrivacySwitchTs, BytesThatCameWhilePrivacyWasOnNeverReachTheApplication) {
  for (bool mux : {false, true}) {
    SCOPED_TRACE(StreamName(mux));
    ASSERT_NO_FATAL_FAILURE(StartTsCamera(mux));
    ASSERT_NO_FATAL_FAILURE(MarkedPrivacyTime(500));
    Pass(200);  // the last marked packets reach the ring well before privacy goes off
    ASSERT_NO_FATAL_FAILURE(SetPrivacy(false));
    EXPECT_TRUE(ReadCheckedPackets(64)) << "the camera's stream does not come back";
    StopAndClose();
  }
}

// The camera's last frame of privacy time is still being collected when privacy goes off: it
// is complete only when the next frame starts, and the driver packs it after the switch. None
// of it goes out. (The marks stop just before the switch, so the bytes sent after it are the
// camera's own.)
TEST_F(PrivacySwitchTs, TheLastFrameOfPrivacyTimePackedAfterTheSwitchNeverGoesOut) {
  for (bool mux : {true, false}) {
    SCOPED_TRACE(StreamName(mux));
    ASSERT_NO_FATAL_FAILURE(StartTsCamera(mux));
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round + 1));
      ASSERT_NO_FATAL_FAILURE(MarkedPrivacyTime(150 + 40 * round));
      ASSERT_NO_FATAL_FAILURE(SetPrivacy(false));
      EXPECT_TRUE(ReadCheckedPackets(48)) << "the camera's stream does not come back";
    }
    StopAndClose();
  }
}

// Privacy time left unread, then bytes that came after it wait in the ring: the first read
// after the switch drops all the bytes of privacy time and hands out those that came after
// them. The camera's own stream, sent in payloads of 52 bytes, enters the ring in transfers
// that need not hold whole packets, so the bytes of privacy time end inside a packet; the
// multiplexer's enter in whole packets.
TEST_F(PrivacySwitchTs, TheFirstReadAfterPrivacyHandsOutTheBytesThatCameAfterIt) {
  for (bool mux : {false, true}) {
    SCOPED_TRACE(StreamName(mux));
    ASSERT_NO_FATAL_FAILURE(StartTsCamera(mux, mux ? std::vector<uint16_t>{} : std::vector<uint16_t>{0x0040}));
    ASSERT_NO_FATAL_FAILURE(MarkedPrivacyTime(300));
    Pass(100);  // unmarked bytes of privacy time
    // Privacy goes off while the ring holds part of a packet.
    for (int ms = 0; !mux && ms < 1000 && ReadAcquire(&camera->m_TsWithheld) % TS_PACKET_SIZE == 0; ++ms) Pass(1);
    ASSERT_NO_FATAL_FAILURE(SetPrivacy(false));
    const LONG withheld = ReadAcquire(&camera->m_TsWithheld);
    ASSERT_GT(withheld, 0);
    if (!mux) {
      ASSERT_NE(withheld % TS_PACKET_SIZE, 0) << "the case's premise: privacy time ends inside a packet";
    }
    Pass(300);
    EXPECT_EQ(NotTheCamerasPackets(NextFrame(ts_, kTsReadSize)), "");
    EXPECT_TRUE(ReadCheckedPackets(64)) << "the camera's stream does not come back";
    StopAndClose();
  }
}

// The pin stops just after privacy went off and runs again: nothing of the last run's privacy
// time holds back the new run's bytes.
TEST_F(PrivacySwitchTs, ARestartedPinForgetsThePrivacyTimeOfItsLastRun) {
  for (bool mux : {false, true}) {
    SCOPED_TRACE(StreamName(mux));
    ASSERT_NO_FATAL_FAILURE(StartTsCamera(mux));
    ASSERT_NO_FATAL_FAILURE(MarkedPrivacyTime(1500));
    ASSERT_NO_FATAL_FAILURE(SetPrivacy(false));
    const LONG withheld = ReadAcquire(&camera->m_TsWithheld);
    ASSERT_EQ(harness::ks::SetPinState(ts_, KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(harness::ks::SetPinState(ts_, KSSTATE_RUN), STATUS_SUCCESS);
    if (!mux) {
      Pass(300);
      // The new run's bytes are fewer than those of privacy time, which would hide them all.
      ASSERT_GT(withheld, ReadAcquire(&camera->m_TsFill));
    } else {
      // The frame being collected when the last run stopped was of privacy time; the new run's
      // first frame is collected in a fill slot too, and is read as soon as it is packed.
      for (int ms = 0; ms < 1000 && ReadAcquire(&camera->m_TsFill) < static_cast<LONG>(kTsReadSize); ++ms) Pass(1);
    }
    const std::vector<uint8_t> first = NextFrame(ts_, kTsReadSize);
    EXPECT_EQ(NotTheCamerasPackets(first), "");
    if (mux && first.size() == kTsReadSize) {
      EXPECT_EQ(((first[1] & 0x1F) << 8) | first[2], TS_PID_PAT) << "the first read is not the run's first frame";
    }
    StopAndClose();
  }
}

// The application switches privacy on and off on one thread while it reads the transport
// stream on another, and the camera's packets enter the ring on the bus thread meanwhile:
// every read stays whole packets, intact or null, and once privacy stays off the stream flows.
TEST_F(PrivacySwitchTs, PrivacySwitchedOnItsOwnThreadWhileTheStreamIsReadKeepsEveryPacketWhole) {
  ASSERT_NO_FATAL_FAILURE(StartCamera(camera::DefaultProfile()));
  ASSERT_NO_FATAL_FAILURE(OpenTsPin());
  ASSERT_TRUE(ReadCheckedPackets(16)) << "the camera's stream does not arrive";
  std::atomic<bool> done{false};
  std::thread user([&] {
    for (int i = 0; i < 40; ++i) {
      SetPrivacy(i % 2 == 0);
      Pass(15);
    }
    SetPrivacy(false);
    done = true;
  });
  size_t reads = 0;
  while (!done) {
    const std::vector<uint8_t> read = NextFrame(ts_, kTsReadSize);
    ++reads;
    ASSERT_EQ(read.size() % TS_PACKET_SIZE, 0u);
    for (size_t at = 0; at + TS_PACKET_SIZE <= read.size(); at += TS_PACKET_SIZE) {
      ASSERT_EQ(Flaw(&read[at]), "") << "read " << reads << ", packet " << at / TS_PACKET_SIZE;
    }
  }
  user.join();
  EXPECT_GT(reads, 0u);
  EXPECT_TRUE(ReadCheckedPackets(64)) << "the camera's stream does not come back";
  EXPECT_EQ(harness::ks::SetPinState(ts_, KSSTATE_STOP), STATUS_SUCCESS);
}

// --- Snapshot file --------------------------------------------------------------------------------

class PrivacySwitchSnapshot : public PrivacySwitch {
 protected:
  NTSTATUS Trigger() {
    KSPROPERTY_VIDEOCONTROL_MODE_S mode{};
    mode.Mode = KS_VideoControlFlag_Trigger;
    KSPROPERTY_VIDEOCONTROL_MODE_S data = mode;
    return harness::ks::SetProperty(filter_, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, 0,
                                    harness::ks::PropertyBytes(mode), harness::ks::DataBytes(data))
        .status;
  }
  std::filesystem::path SnapshotPath() const {
    return ScratchFolder("state") / "C" / std::u16string(camera->m_SnapShotFileName);
  }
  std::vector<uint8_t> SnapshotFile() const {
    std::ifstream in(SnapshotPath(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
};

// A snapshot is asked for with privacy off: the next frame, the scene, is copied for it. Then
// privacy comes on, and the frame after writes the file: it shows the privacy picture. The
// same with privacy staying off gives the scene, so a file of the scene fails.
TEST_F(PrivacySwitchSnapshot, PrivacyBetweenTheCopyAndTheFileGivesAFileOfThePrivacyPicture) {
  struct Case {
    const char* camera;
    const char* profile;  // nullptr: the built-in camera
    Format format;
  };
  const Case cases[] = {
      {"built-in camera", nullptr, {kYuy2, 640, 480}},
      {"YUY2 camera, converted formats", kSmallYuy2, {kRgb24, 640, 480}},
      {"YUY2 camera, converted formats", kSmallYuy2, {FOURCC_I420, 320, 240}},
      {"YUY2 camera whose frames are copied as they came", kRawTransfer, {kYuy2, 640, 480}},
  };
  for (const Case& c : cases) {
    for (bool privacy : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.camera << ", " << Name(c.format.fourcc) << " " << c.format.width << "x"
                                      << c.format.height << (privacy ? ", privacy on" : ", privacy stays off"));
      ASSERT_NO_FATAL_FAILURE(StartCamera(c.profile ? camera::ParseProfile(c.profile) : camera::DefaultProfile()));
      ASSERT_NO_FATAL_FAILURE(SetFiftyHertz());
      ULONG size = 0;
      harness::ks::PinHandle pin = OpenVideoPin(c.format.fourcc, c.format.width, c.format.height, &size);
      ASSERT_NE(pin, nullptr);
      ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
      ASSERT_FALSE(NextFrame(pin, size).empty());
      std::filesystem::remove(SnapshotPath());
      ASSERT_EQ(Trigger(), STATUS_SUCCESS);
      // Frames until one has been copied for the snapshot; the file comes with the next one.
      for (int i = 0; i < 10 && !ReadUCharAcquire(&camera->m_bStillReady); ++i) {
        NextFrame(pin, size);
      }
      ASSERT_TRUE(ReadUCharAcquire(&camera->m_bStillReady)) << "no frame was copied";
      ASSERT_TRUE(SnapshotFile().empty());
      if (privacy) {
        ASSERT_NO_FATAL_FAILURE(SetPrivacy(true));
      }
      ASSERT_FALSE(NextFrame(pin, size).empty());
      EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
      const std::vector<uint8_t> file = SnapshotFile();
      const Luma luma = SnapshotLuma(file, c.format.width, c.format.height);
      ASSERT_FALSE(luma.empty()) << file.size() << " bytes";
      const double score = Psnr(luma, PrivacyLuma(c.format.width, c.format.height));
      if (privacy) {
        EXPECT_GE(score, kShowsPrivacy);
      } else {
        EXPECT_LT(score, kShowsScene);
      }
      CloseAll();
    }
  }
}

// Privacy comes on, the camera's frames of that time wait unread in both slots (the second
// still being filled), and privacy goes off. A snapshot asked for then is copied from the first
// of them and written with the second: the file shows the privacy picture, also for an MJPEG
// stream, whose file is the camera's own JPEG of that frame decoded.
TEST_F(PrivacySwitchSnapshot, ASnapshotAfterPrivacyFromFramesOfPrivacyTimeIsThePrivacyPicture) {
  struct Case {
    const char* camera;
    const char* profile;  // nullptr: the built-in camera
    ULONG fourcc;
  };
  const Case cases[] = {{"built-in camera", nullptr, kYuy2}, {"MJPEG camera", kMjpegOnly, FOURCC_MJPG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera);
    ASSERT_NO_FATAL_FAILURE(StartCamera(c.profile ? camera::ParseProfile(c.profile) : camera::DefaultProfile()));
    ASSERT_NO_FATAL_FAILURE(SetFiftyHertz());
    ULONG size = 0;
    harness::ks::PinHandle pin = OpenVideoPin(c.fourcc, kWidth, kHeight, &size);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_FALSE(NextFrame(pin, size).empty());
    ASSERT_NO_FATAL_FAILURE(SetPrivacy(true));
    Pass(200);
    ASSERT_NO_FATAL_FAILURE(SetPrivacy(false));
    // One slot waits with a frame; the other is being filled with the next, begun before the
    // switch.
    for (int i = 0; i < 2; ++i) {
      const FRAME_SLOT& slot = camera->m_FrameSlots[i];
      ASSERT_TRUE(slot.State != SLOT_FREE && slot.PrivacyTime) << "the case's premise: slot " << i
                                                               << " holds a frame of privacy time";
    }
    std::filesystem::remove(SnapshotPath());
    ASSERT_EQ(Trigger(), STATUS_SUCCESS);
    ASSERT_FALSE(NextFrame(pin, size).empty());
    ASSERT_TRUE(ReadUCharAcquire(&camera->m_bStillReady)) << "the first frame read was not copied";
    ASSERT_FALSE(NextFrame(pin, size).empty());
    EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    const std::vector<uint8_t> file = SnapshotFile();
    const Luma luma = SnapshotLuma(file, kWidth, kHeight);
    ASSERT_FALSE(luma.empty()) << file.size() << " bytes";
    EXPECT_GE(Psnr(luma, PrivacyLuma(kWidth, kHeight)), kShowsPrivacy);
    CloseAll();
  }
}

}  // namespace
