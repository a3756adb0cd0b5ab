// The video pin and the transport-stream pin, each on a filter handle of its own, opened,
// started, stopped and closed from two threads at once, as an application capturing both
// streams does. The
// first start of either pin allocates the device's frame buffers and both starts share the
// camera's stream set-up, so the two state changes must not interleave: every round must end
// with each buffer allocated once, both streams running with their eight requests, and
// nothing left in flight after the stops. The file also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include "capture_pin_support.h"

namespace {

constexpr int kRounds = 8;
constexpr LONG kRequestsPerStream = 8;

struct MuxCase {
  const char* name;
  bool mux;
  size_t frameBuffers;  // video slots 0 and 1, the ring; with the multiplexer its packet buffer and slots 2 and 3
};

void PrintTo(const MuxCase& c, std::ostream* os) { *os << c.name; }

const MuxCase kMuxCases[] = {
    {"CameraMultiplexes", false, 3},
    {"DriverMultiplexes", true, 6},
};

class PinStartConcurrency : public CapturePinTest, public ::testing::WithParamInterface<MuxCase> {
 protected:
  void SetUp() override {
    CapturePinTest::SetUp();
    camera::Profile profile = camera::DefaultProfile();
    if (GetParam().mux) {
      profile.descriptors.transport_stream->payload = camera::TsPayload::H264;
      harness::nt::RegistrySetDword(NextDriverKey() + u"\\DefaultSettings", u"TSMuxEnable", 1);
    }
    Start(profile);
    ASSERT_EQ(camera->m_bTsMuxOn != 0, GetParam().mux);
    DevExt(*device)->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;  // no anti-flicker restarts
    videoFilter_ = OpenFilter();
    tsFilter_ = OpenFilter();
    const KS_DATARANGE_VIDEO* range = FindRange(kYuy2, 640, 480);
    ASSERT_NE(range, nullptr);
    videoFormat_ = FormatFor(videoFilter_, *range);
    tsId_ = static_cast<ULONG>(DevExt(*device)->m_TsPinIndex);
    tsRange_ = DevExt(*device)->m_Pins[tsId_].PinDescriptor.DataRanges[0];
    ASSERT_EQ(CreateVideoPin(), STATUS_SUCCESS);
    ASSERT_EQ(CreateTsPin(), STATUS_SUCCESS);
  }

  void TearDown() override {
    if (ts_) harness::ks::ClosePin(ts_);
    if (video_) harness::ks::ClosePin(video_);
    CapturePinTest::TearDown();
  }

  NTSTATUS CreateVideoPin() {
    return harness::ks::CreatePin(videoFilter_, 0, reinterpret_cast<const KSDATAFORMAT*>(videoFormat_.data()),
                                  static_cast<ULONG>(videoFormat_.size()), &video_);
  }
  NTSTATUS CreateTsPin() { return harness::ks::CreatePin(tsFilter_, tsId_, tsRange_, tsRange_->FormatSize, &ts_); }

  // Both pins' open and instance counts.
  void ExpectOpen(int count) {
    EXPECT_EQ(DeviceContext()->m_PinOpenCount[0], count);
    EXPECT_EQ(DeviceContext()->m_PinOpenCount[tsId_], count);
    EXPECT_EQ(Capture()->m_PinInstanceCount[0], count);
    EXPECT_EQ(Capture()->m_PinInstanceCount[tsId_], count);
  }

  // The state the device is in before its first run: no frame buffers yet.
  void ForgetFrameBuffers() {
    camera->FreeFrameBuffers();
    Capture()->m_bFrameBuffersReady = 0;
  }

  // Frame buffers live in pool, allocated or leaked: blocks of the frame-buffer size.
  size_t FrameBufferBlocks() const {
    size_t blocks = 0;
    for (const harness::nt::PoolBlock& block : harness::nt::LivePool()) blocks += block.size == camera->m_FrameBufferSize;
    return blocks;
  }

  void BothTo(KSSTATE state, NTSTATUS* videoStatus, NTSTATUS* tsStatus) {
    AtOnce([&] { *videoStatus = harness::ks::SetPinState(video_, state); },
           [&] { *tsStatus = harness::ks::SetPinState(ts_, state); });
  }

  harness::ks::FilterHandle videoFilter_ = nullptr;
  harness::ks::FilterHandle tsFilter_ = nullptr;
  std::vector<uint8_t> videoFormat_;
  ULONG tsId_ = 0;
  const KSDATARANGE* tsRange_ = nullptr;
  harness::ks::PinHandle video_ = nullptr;
  harness::ks::PinHandle ts_ = nullptr;
};

TEST_P(PinStartConcurrency, BothPinsStartAndStopAtOnceWithoutTreadingOnEachOther) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(harness::ks::SetPinState(video_, KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(harness::ks::SetPinState(ts_, KSSTATE_PAUSE), STATUS_SUCCESS);
    ForgetFrameBuffers();
    ASSERT_EQ(FrameBufferBlocks(), 0u) << "a buffer of an earlier round was lost";

    NTSTATUS video = STATUS_PENDING, ts = STATUS_PENDING;
    BothTo(KSSTATE_RUN, &video, &ts);
    EXPECT_EQ(video, STATUS_SUCCESS);
    EXPECT_EQ(ts, STATUS_SUCCESS);
    EXPECT_TRUE(Capture()->m_bFrameBuffersReady);
    EXPECT_EQ(FrameBufferBlocks(), GetParam().frameBuffers) << "each frame buffer is allocated once";
    EXPECT_EQ(ReadAcquire(&camera->m_VideoIsoPending), kRequestsPerStream);
    EXPECT_EQ(ReadAcquire(&camera->m_SecondIsoPending), kRequestsPerStream);
    EXPECT_EQ(DevExt(*device)->m_VideoStreamState, KSSTATE_RUN);
    EXPECT_EQ(DevExt(*device)->m_TsStreamState, KSSTATE_RUN);

    BothTo(KSSTATE_STOP, &video, &ts);
    EXPECT_EQ(video, STATUS_SUCCESS);
    EXPECT_EQ(ts, STATUS_SUCCESS);
    EXPECT_TRUE(RunUntil([&] { return camera->GetOutstandingIsoCount() == 0; }));
    EXPECT_EQ(camera->m_AltSetting, 0);
    if (HasFailure()) break;
  }
}

// Opening and closing the two pins at once: every create and close is counted once, and
// each pin can be opened again.
TEST_P(PinStartConcurrency, BothPinsOpenAndCloseAtOnce) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    NTSTATUS video = STATUS_PENDING, ts = STATUS_PENDING;
    AtOnce([&] { video = harness::ks::ClosePin(std::exchange(video_, nullptr)); },
           [&] { ts = harness::ks::ClosePin(std::exchange(ts_, nullptr)); });
    EXPECT_EQ(video, STATUS_SUCCESS);
    EXPECT_EQ(ts, STATUS_SUCCESS);
    ExpectOpen(0);
    AtOnce([&] { video = CreateVideoPin(); }, [&] { ts = CreateTsPin(); });
    ASSERT_EQ(video, STATUS_SUCCESS);
    ASSERT_EQ(ts, STATUS_SUCCESS);
    ExpectOpen(1);
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(TransportStream, PinStartConcurrency, ::testing::ValuesIn(kMuxCases),
                         [](const ::testing::TestParamInfo<MuxCase>& info) { return std::string(info.param.name); });

}  // namespace
