// The video pin and the transport-stream pin streaming side by side, each on a filter handle of
// its own, as an application capturing both streams has them. Either pin may pause, stop or
// close while the other goes on: the other keeps delivering whole frames of its own stream.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "camera/image.h"
#include "capture_pin_support.h"

namespace {

constexpr LONG kWidth = 640;
constexpr LONG kHeight = 480;
constexpr LONGLONG k15Fps = 666666;  // slower than the transport stream's reads come back
constexpr ULONG kTsPacket = 188;
constexpr ULONG kTsReadSize = 16 * kTsPacket;
constexpr USHORT kNullPid = 0x1FFF;
constexpr ULONGLONG kFiveSeconds = 50000000;

enum class Leave { Pause, Stop, StopAndClose };

struct LeaveCase {
  const char* name;
  Leave leave;
};

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

const LeaveCase kLeaveCases[] = {
    {"Paused", Leave::Pause},
    {"Stopped", Leave::Stop},
    {"StoppedAndClosed", Leave::StopAndClose},
};

class CaptureSideBySide : public CapturePinTest, public ::testing::WithParamInterface<LeaveCase> {
 protected:
  void SetUp() override {
    CapturePinTest::SetUp();
    Start();
    DevExt(*device)->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;  // frames pass unprocessed
    harness::ks::FilterHandle videoFilter = OpenFilter();
    harness::ks::FilterHandle tsFilter = OpenFilter();
    ASSERT_TRUE(videoFilter && tsFilter);
    const KS_DATARANGE_VIDEO* range = FindRange(kYuy2, kWidth, kHeight);
    ASSERT_NE(range, nullptr);
    std::vector<uint8_t> format = FormatFor(videoFilter, *range);
    auto& header = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader;
    header.AvgTimePerFrame = k15Fps;
    videoSize_ = header.bmiHeader.biSizeImage;
    ASSERT_EQ(CreatePin(videoFilter, format, &video_), STATUS_SUCCESS);
    const ULONG tsId = static_cast<ULONG>(DevExt(*device)->m_TsPinIndex);
    const KSDATARANGE* tsRange = DevExt(*device)->m_Pins[tsId].PinDescriptor.DataRanges[0];
    std::vector<uint8_t> tsFormat(reinterpret_cast<const uint8_t*>(tsRange),
                                  reinterpret_cast<const uint8_t*>(tsRange) + tsRange->FormatSize);
    ASSERT_EQ(CreatePin(tsFilter, tsFormat, &ts_, tsId), STATUS_SUCCESS);
    ASSERT_EQ(harness::ks::SetPinState(video_, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(harness::ks::SetPinState(ts_, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(DevExt(*device)->m_CurrentFrameInterval, k15Fps);
  }

  // The pin goes the way an application takes it down, one state at a time.
  void TakeDown(harness::ks::PinHandle pin, Leave leave) {
    ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    if (leave == Leave::Pause) return;
    ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    if (leave == Leave::StopAndClose) ClosePin(pin);
  }

  // `count` video frames, each the camera's whole pattern frame, numbered upwards.
  void ExpectPatternFrames(size_t count) {
    std::vector<harness::ks::Frame> frames = Collect(video_, videoSize_, count);
    ASSERT_EQ(frames.size(), count) << "the video pin stopped delivering";
    uint32_t last = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const harness::ks::Frame& frame = frames[i];
      ASSERT_EQ(frame.header.DataUsed, videoSize_);
      std::optional<uint32_t> number = camera::ReadFrameNumber(frame.data.data(), kWidth, kHeight);
      ASSERT_TRUE(number.has_value());
      if (i > 0) {
        EXPECT_GT(*number, last);
      }
      last = *number;
      EXPECT_TRUE(frame.data == camera::PatternFrame(kWidth, kHeight, *number)) << "frame " << *number;
    }
  }

  // Reads of the transport-stream pin until `count` packets other than null packets came; each
  // read holds whole packets. False when the reads dried up.
  bool ReadTsPackets(size_t count) {
    for (int i = 0; i < 4; ++i) harness::ks::QueueBuffer(ts_, kTsReadSize);
    size_t packets = 0;
    for (int reads = 0; packets < count && reads < 200; ++reads) {
      harness::ks::Frame frame;
      if (harness::ks::WaitFrame(ts_, kFiveSeconds, &frame) != STATUS_SUCCESS) return false;
      EXPECT_EQ(frame.data.size() % kTsPacket, 0u);
      for (size_t at = 0; at + kTsPacket <= frame.data.size(); at += kTsPacket) {
        EXPECT_EQ(frame.data[at], 0x47) << "a read that does not start on a packet";
        const USHORT pid = static_cast<USHORT>(((frame.data[at + 1] & 0x1F) << 8) | frame.data[at + 2]);
        packets += pid != kNullPid;
      }
      harness::ks::QueueBuffer(ts_, kTsReadSize);
    }
    return packets >= count;
  }

  ULONG videoSize_ = 0;
  harness::ks::PinHandle video_ = nullptr;
  harness::ks::PinHandle ts_ = nullptr;
};

TEST_P(CaptureSideBySide, TheVideoPinGoesOnWhenTheTransportStreamPinLeavesFirst) {
  ExpectPatternFrames(2);
  ASSERT_TRUE(ReadTsPackets(32));
  TakeDown(ts_, GetParam().leave);
  ExpectPatternFrames(6);
  EXPECT_EQ(DevExt(*device)->m_VideoStreamState, KSSTATE_RUN);
}

TEST_P(CaptureSideBySide, TheTransportStreamPinGoesOnWhenTheVideoPinLeavesFirst) {
  ExpectPatternFrames(2);
  TakeDown(video_, GetParam().leave);
  EXPECT_TRUE(ReadTsPackets(64)) << "the transport-stream pin stopped delivering";
  EXPECT_EQ(DevExt(*device)->m_TsStreamState, KSSTATE_RUN);
}

INSTANTIATE_TEST_SUITE_P(Leaving, CaptureSideBySide, ::testing::ValuesIn(kLeaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
