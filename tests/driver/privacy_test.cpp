// While the privacy control is on, no picture the driver hands out shows the camera's scene:
// every format and size the capture pin offers (processed, copied as it came or decoded from
// MJPEG), stills in every format the still pin offers, the snapshot file of every stream
// format, and the transport-stream pin, which hands out no camera bytes at all. Each picture
// is held against the privacy picture brought to its size by a bilinear resize written here,
// and the same read with privacy off against it too, so that a picture of the scene fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "camera/image.h"
#include "capture_pin_support.h"
#include "picture_support.h"
#include "privacy_support.h"
#include "shell.h"
#include "still_pin.h"
#include "ts_mux.h"

namespace {

using picture::CameraCase;
using picture::Format;
using picture::kRgb24;
using picture::Luma;
using picture::LumaOf;
using picture::Name;
using namespace privacy;
// Cameras whose frames reach the pins by each of the driver's paths.
const CameraCase kCameras[] = {
    {"built-in camera", nullptr},
    {"YUY2 camera, converted formats and stills from the video", kSmallYuy2},
    {"MJPEG camera, I420 decoded", kMjpegOnly},
    {"YUY2 camera whose frames are copied as they came", kRawTransfer},
};

class Privacy : public CapturePinTest {
 protected:
  void StartCamera(const CameraCase& c) {
    camera::Profile profile = c.profile ? camera::ParseProfile(c.profile) : camera::DefaultProfile();
    // The still pin also for a camera without still frames of its own (stills from the video).
    harness::nt::RegistrySetDword(NextDriverKey() + u"\\DefaultSettings", u"StillPin_Enable", 1);
    ASSERT_NO_FATAL_FAILURE(Start(profile));
    DevExt(*device)->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;
    filter_ = OpenFilter();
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

  std::vector<Format> Offered(ULONG pinId) { return picture::Offered(DevExt(*device), pinId); }

  // The last of a few frames captured in that format; empty when none came (a camera frame
  // that the read path would copy as it came but that does not fit the pin's buffer is not
  // delivered at all).
  std::vector<uint8_t> Capture(const Format& f) { return CaptureLastFrame(f.fourcc, f.width, f.height, 4, 3); }

  std::filesystem::path SnapshotFile() const {
    return ScratchFolder("state") / "C" / std::u16string(camera->m_SnapShotFileName);
  }

  harness::ks::FilterHandle filter_ = nullptr;
};

// Every format and size of the capture pin shows the privacy picture at its own size, also
// where the read path copies the camera's frame as it came or decodes the camera's JPEG.
TEST_F(Privacy, EveryCaptureFormatAndSizeShowsThePrivacyPicture) {
  for (const CameraCase& c : kCameras) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartCamera(c));
    for (const Format& f : Offered(0)) {
      SCOPED_TRACE(testing::Message() << Name(f.fourcc) << " " << f.width << "x" << f.height);
      ASSERT_NO_FATAL_FAILURE(SetPrivacy(true));
      const std::vector<uint8_t> hidden = Capture(f);
      ASSERT_FALSE(hidden.empty());
      EXPECT_GE(PrivacyPsnr(f.fourcc, hidden, f.width, f.height), kShowsPrivacy);
      ASSERT_NO_FATAL_FAILURE(SetPrivacy(false));
      const std::vector<uint8_t> shown = Capture(f);
      if (!shown.empty()) {
        EXPECT_LT(PrivacyPsnr(f.fourcc, shown, f.width, f.height), kShowsScene);
      }
    }
    CloseAll();
  }
}

// A still shows the privacy picture at the still's size in the still's format while privacy
// is on, even when the still image buffer holds a picture of the scene (a frame copied before
// privacy came on); with privacy off the same buffer gives the scene.
TEST_F(Privacy, EveryStillFormatShowsThePrivacyPicture) {
  for (const CameraCase& c : {kCameras[0], kCameras[1]}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartCamera(c));
    const bool dedicated = DevExt(*device)->m_StillCaptureMethod == 2;
    const std::vector<Format> stills = Offered(1);
    ASSERT_FALSE(stills.empty());
    for (const Format& f : stills) {
      SCOPED_TRACE(testing::Message() << "still " << Name(f.fourcc) << " " << f.width << "x" << f.height);
      // A still taken from the video stream has the video's format and size; a dedicated
      // still beside a YUY2 video. The still pin runs first, as an application starts them.
      harness::ks::PinHandle video =
          dedicated ? OpenVideoPin(kYuy2, 640, 480) : OpenVideoPin(f.fourcc, f.width, f.height);
      ASSERT_NE(video, nullptr);
      const KS_DATARANGE_VIDEO* range = FindRange(f.fourcc, f.width, f.height, 1);
      ASSERT_NE(range, nullptr);
      std::vector<uint8_t> format = FormatFor(filter_, *range, 1);
      const ULONG size =
          reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
      harness::ks::PinHandle still = nullptr;
      ASSERT_EQ(CreatePin(filter_, format, &still, 1), STATUS_SUCCESS);
      ASSERT_EQ(harness::ks::SetPinState(still, KSSTATE_RUN), STATUS_SUCCESS);
      ASSERT_EQ(harness::ks::SetPinState(video, KSSTATE_RUN), STATUS_SUCCESS);
      // The scene in the still's format and size, as the snapshot copy leaves it.
      const camera::Bytes pattern = camera::PatternFrame(f.width, f.height, 77);
      camera::Bytes scene = f.fourcc == kMjpg ? camera::EncodeJpeg(pattern.data(), f.width, f.height, 90) : pattern;
      if (f.fourcc == kRgb24) scene.resize(size_t(f.width) * f.height * 3, 0x40);
      if (f.fourcc == FOURCC_I420) scene.resize(size_t(f.width) * f.height * 3 / 2);
      PDEVICE_EXTENSION pDevExt = DevExt(*device);
      for (bool privacy : {true, false}) {
        SCOPED_TRACE(privacy ? "privacy on" : "privacy off");
        ASSERT_NO_FATAL_FAILURE(SetPrivacy(privacy));
        std::memcpy(pDevExt->m_pStillImageBuffer, scene.data(), scene.size());
        camera->m_StillLength = static_cast<ULONG>(scene.size());
        camera->m_bStillReady = TRUE;
        harness::ks::QueueBuffer(still, size);
        TriggerStillPin(static_cast<PSTILL_PIN_CONTEXT>(pDevExt->m_pStillPinContext));
        harness::ks::Frame frame;
        ASSERT_EQ(harness::ks::WaitFrame(still, 10000000, &frame), STATUS_SUCCESS);
        ASSERT_GT(frame.header.DataUsed, 0u);
        const double score = PrivacyPsnr(f.fourcc, frame.data, f.width, f.height);
        if (privacy) {
          EXPECT_GE(score, kShowsPrivacy);
        } else {
          EXPECT_LT(score, kShowsScene);
        }
      }
      EXPECT_EQ(harness::ks::SetPinState(video, KSSTATE_STOP), STATUS_SUCCESS);
      EXPECT_EQ(harness::ks::SetPinState(still, KSSTATE_STOP), STATUS_SUCCESS);
      ClosePin(still);
      ClosePin(video);
    }
    CloseAll();
  }
}

// The snapshot file of every stream format shows the privacy picture: the stream's own frame
// for YUY2, RGB24 and I420 streams (also one copied as the camera sent it), the camera's JPEG
// decoded to RGB24 for an MJPEG stream.
TEST_F(Privacy, TheSnapshotFileOfEveryStreamFormatShowsThePrivacyPicture) {
  struct Case {
    const CameraCase& camera;
    Format format;
  };
  const Case cases[] = {
      {kCameras[0], {kYuy2, 640, 480}}, {kCameras[0], {kMjpg, 640, 480}}, {kCameras[0], {kMjpg, 320, 240}},
      {kCameras[1], {kRgb24, 640, 480}}, {kCameras[1], {FOURCC_I420, 320, 240}}, {kCameras[3], {kYuy2, 640, 480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.camera.name << ", " << Name(c.format.fourcc) << " " << c.format.width << "x"
                                    << c.format.height);
    ASSERT_NO_FATAL_FAILURE(StartCamera(c.camera));
    for (bool privacy : {true, false}) {
      SCOPED_TRACE(privacy ? "privacy on" : "privacy off");
      ASSERT_NO_FATAL_FAILURE(SetPrivacy(privacy));
      ULONG size = 0;
      harness::ks::PinHandle pin = OpenVideoPin(c.format.fourcc, c.format.width, c.format.height, &size);
      ASSERT_NE(pin, nullptr);
      ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
      ASSERT_EQ(Collect(pin, size, 1).size(), 1u);
      std::filesystem::remove(SnapshotFile());
      ASSERT_EQ(camera->TriggerStill(), STATUS_SUCCESS);  // no still pin: the stream's next frame
      ASSERT_EQ(Collect(pin, size, 3).size(), 3u);
      ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
      ClosePin(pin);
      std::ifstream in(SnapshotFile(), std::ios::binary);
      const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
      const Luma luma = SnapshotLuma(file, c.format.width, c.format.height);
      ASSERT_FALSE(luma.empty()) << file.size() << " bytes";
      const double score = Psnr(luma, PrivacyLuma(c.format.width, c.format.height));
      if (privacy) {
        EXPECT_GE(score, kShowsPrivacy);
      } else {
        EXPECT_LT(score, kShowsScene);
      }
    }
    CloseAll();
  }
}

// The transport-stream pin hands out none of the camera's bytes while privacy is on: the
// driver cannot decode the camera's H.264 to show the privacy picture in it, so each read
// gives a null packet instead, while the camera's stream, sent as a transport stream or as
// H.264 frames the driver multiplexes, keeps draining; once privacy is off it flows again.
class PrivacyTs : public Privacy {
 protected:
  std::vector<UCHAR> Read(ULONG size) {
    std::vector<UCHAR> out(size, 0xA5);
    WriteRelease(reinterpret_cast<LONG*>(&camera->m_ReadSize[tsPin_]), static_cast<LONG>(size));
    if (!NT_SUCCESS(camera->ReadFrame(out.data(), nullptr, FALSE))) return {};
    out.resize(camera->m_TsBytesDelivered);
    return out;
  }
  // Reads of `size` bytes until `reads` reads have delivered something; every byte delivered.
  std::vector<UCHAR> ReadStream(int reads, ULONG size = 8 * TS_PACKET_SIZE) {
    std::vector<UCHAR> stream;
    int done = 0;
    RunUntil([&] {
      std::vector<UCHAR> read = Read(size);
      stream.insert(stream.end(), read.begin(), read.end());
      done += read.empty() ? 0 : 1;
      return done >= reads;
    });
    return stream;
  }
  ULONG tsPin_ = 0;
};

bool OnlyNullPackets(const std::vector<UCHAR>& stream) {
  static const UCHAR kHeader[4] = {0x47, 0x1F, 0xFF, 0x10};
  if (stream.empty() || stream.size() % TS_PACKET_SIZE != 0) return false;
  for (size_t at = 0; at < stream.size(); at += TS_PACKET_SIZE) {
    if (!std::equal(kHeader, kHeader + 4, stream.begin() + at)) return false;
    if (!std::all_of(stream.begin() + at + 4, stream.begin() + at + TS_PACKET_SIZE, [](UCHAR b) { return b == 0xFF; }))
      return false;
  }
  return true;
}

TEST_F(PrivacyTs, TheTransportStreamPinHandsOutNoCameraBytes) {
  for (bool mux : {false, true}) {
    SCOPED_TRACE(mux ? "H.264 frames multiplexed by the driver" : "the camera's transport stream");
    camera::Profile profile = camera::DefaultProfile();
    if (mux) {
      harness::nt::RegistrySetDword(NextDriverKey() + u"\\DefaultSettings", u"TSMuxEnable", 1);
      profile.descriptors.transport_stream->payload = camera::TsPayload::H264;
    }
    ASSERT_NO_FATAL_FAILURE(Start(profile));
    filter_ = OpenFilter();
    ASSERT_EQ(camera->m_bTsMuxOn != 0, mux);
    ASSERT_EQ(camera->AllocateFrameBuffers(), STATUS_SUCCESS);
    DevExt(*device)->m_pCaptureDevice->m_bFrameBuffersReady = TRUE;
    tsPin_ = static_cast<ULONG>(DevExt(*device)->m_TsPinIndex);
    ASSERT_EQ(camera->SelectVideoFormat(nullptr), STATUS_SUCCESS);
    KSPIN pin{};
    pin.Id = tsPin_;
    ASSERT_EQ(camera->StartStreaming(nullptr, &pin), STATUS_SUCCESS);

    EXPECT_FALSE(OnlyNullPackets(ReadStream(4))) << "the camera's stream does not arrive";
    ASSERT_NO_FATAL_FAILURE(SetPrivacy(true));
    EXPECT_TRUE(OnlyNullPackets(ReadStream(12)));
    // A buffer of exactly one packet holds the null packet too.
    const std::vector<UCHAR> single = ReadStream(3, TS_PACKET_SIZE);
    EXPECT_EQ(single.size(), 3u * TS_PACKET_SIZE);
    EXPECT_TRUE(OnlyNullPackets(single));
    EXPECT_LT(ReadAcquire(&camera->m_TsFill), static_cast<LONG>(FRAME_BUFFER_SIZE) / 2) << "the ring does not drain";
    ASSERT_NO_FATAL_FAILURE(SetPrivacy(false));
    EXPECT_FALSE(OnlyNullPackets(ReadStream(4))) << "the camera's stream does not come back";
    EXPECT_EQ(camera->StopStreaming(tsPin_), STATUS_SUCCESS);
    EXPECT_TRUE(RunUntil([&] { return camera->GetOutstandingIsoCount() == 0; }));
    CloseAll();
  }
}

}  // namespace
