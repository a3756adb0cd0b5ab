// The interval in the stream headers is the one the camera committed, which may differ from the
// AvgTimePerFrame the application's format asked for: the driver probes another row's interval
// for a size it scales (320x240 is negotiated as 640x480), or the minimum interval, and the
// camera answers with the nearest it has. Every delivered frame's Duration is the committed
// interval, the rate reported is the one committed, and the maximum rate reported is never below
// it. (A frame's presentation time is the pin's reference clock when the pin hands it out, so
// it tells nothing of the interval.)
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "capture_pin_support.h"

namespace {

// 320x240 asks 50 ms; the driver probes the 640x480 row, whose interval below the first longer
// one is 40 ms, and the camera commits that: faster than asked.
constexpr char kScaledFaster[] = R"({"descriptors": {"video": {"formats": [
  {"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [400000, 1000000]},
                              {"width": 320, "height": 240, "intervals": [500000]}]}]}}})";
constexpr char kMjpegScaledFaster[] = R"({"descriptors": {"video": {"formats": [
  {"type": "mjpeg", "frames": [{"width": 640, "height": 480, "intervals": [400000, 1000000]},
                               {"width": 320, "height": 240, "intervals": [500000]}]}]}}})";
// 640x480 asks 40 ms, below the driver's minimum interval (80 ms, from the default 320x240
// frame): the driver probes 80 ms and the camera answers the nearest it has for 640x480, 100 ms.
constexpr char kSlower[] = R"({"descriptors": {"video": {"formats": [
  {"type": "yuy2", "default_frame": 2, "frames": [{"width": 640, "height": 480, "intervals": [400000, 1000000]},
                                                  {"width": 320, "height": 240, "intervals": [400000, 800000]}]}]}}})";
// The camera commits what was asked.
constexpr char kAsAsked[] = R"({"descriptors": {"video": {"formats": [
  {"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [500000]}]}]}}})";

constexpr ULONG kI420 = 0x30323449;

class CommittedInterval : public CapturePinTest {
 protected:
  // dwFrameInterval of the last VS_COMMIT SET_CUR to the video streaming interface.
  std::optional<uint32_t> CommittedOnTheWire() {
    std::optional<uint32_t> committed;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      if (t.type != harness::usb::TransferType::Control || t.setup.wIndex != 1) continue;
      if (t.setup.bRequest != UVC_SET_CUR || t.setup.wValue != VS_COMMIT_CONTROL << 8 || t.data.size() < 8) continue;
      uint32_t interval;
      std::memcpy(&interval, &t.data[4], 4);
      committed = interval;
    }
    return committed;
  }

  // The video pin's data range of that format, size and AvgTimePerFrame.
  const KS_DATARANGE_VIDEO* RangeOf(ULONG fourcc, LONG width, LONG height, LONGLONG interval) {
    const KSPIN_DESCRIPTOR& pin = DevExt(*device)->m_Pins[0].PinDescriptor;
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
      auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pin.DataRanges[i]);
      const KS_VIDEOINFOHEADER& v = range->VideoInfoHeader;
      if (v.bmiHeader.biCompression == fourcc && v.bmiHeader.biWidth == width && v.bmiHeader.biHeight == height &&
          v.AvgTimePerFrame == interval) {
        return range;
      }
    }
    return nullptr;
  }

  KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S ActualFrameRate(harness::ks::FilterHandle filter) {
    KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S rate{};
    EXPECT_EQ(harness::ks::GetProperty(filter, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE,
                                       0, harness::ks::PropertyBytes(rate), harness::ks::DataBytes(rate))
                  .status,
              STATUS_SUCCESS);
    return rate;
  }
};

TEST_F(CommittedInterval, EveryFrameCarriesTheCommittedInterval) {
  struct Case {
    const char* camera;
    const char* profile;
    ULONG fourcc;
    LONG width;
    LONG height;
    LONGLONG asked;
    uint32_t committed;
  };
  const Case cases[] = {
      {"YUY2 committed faster", kScaledFaster, kYuy2, 320, 240, 500000, 400000},
      {"I420 committed faster", kScaledFaster, kI420, 320, 240, 500000, 400000},
      {"MJPEG committed faster", kMjpegScaledFaster, kMjpg, 320, 240, 500000, 400000},
      {"YUY2 committed slower", kSlower, kYuy2, 640, 480, 400000, 1000000},
      {"YUY2 committed as asked", kAsAsked, kYuy2, 640, 480, 500000, 500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera);
    ASSERT_NO_FATAL_FAILURE(Start(camera::ParseProfile(c.profile)));
    harness::ks::FilterHandle filter = OpenFilter();
    const KS_DATARANGE_VIDEO* range = RangeOf(c.fourcc, c.width, c.height, c.asked);
    ASSERT_NE(range, nullptr) << "the case's premise: a range that asks " << c.asked;
    const std::vector<uint8_t> format = FormatFor(filter, *range);
    ASSERT_EQ(reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.AvgTimePerFrame,
              c.asked);
    const ULONG size = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
    harness::ks::PinHandle pin = nullptr;
    ASSERT_EQ(CreatePin(filter, format, &pin), STATUS_SUCCESS);
    ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    const std::vector<harness::ks::Frame> frames = Collect(pin, size, 8);
    ASSERT_EQ(CommittedOnTheWire(), c.committed) << "the case's premise: the interval the camera commits";

    ASSERT_EQ(frames.size(), 8u);
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i);
      EXPECT_GT(frames[i].header.DataUsed, 0u);
      EXPECT_EQ(frames[i].header.Duration, static_cast<LONGLONG>(c.committed));
      EXPECT_EQ(frames[i].frame_info.DropCount, 0);
    }
    const KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S rate = ActualFrameRate(filter);
    EXPECT_EQ(rate.CurrentActualFrameRate, static_cast<LONGLONG>(c.committed));
    EXPECT_GT(rate.CurrentMaxAvailableFrameRate, 0);
    EXPECT_LE(rate.CurrentMaxAvailableFrameRate, static_cast<LONGLONG>(c.committed)) << "a maximum rate below the rate streamed";
    EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    CloseAll();
  }
}

}  // namespace
