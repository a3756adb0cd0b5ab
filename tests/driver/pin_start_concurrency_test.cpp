// The video pin and the transport-stream pin, each on a filter handle of its own, started and
// stopped from two threads at once, as an application capturing both streams does. The
// first start of either pin allocates the device's frame buffers and both starts share the
// camera's stream set-up, so the two state changes must not interleave: every round must end
// with each buffer allocated once, both streams running with their eight requests, and
// nothing left in flight after the stops. The file also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <thread>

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
    video_ = OpenVideoPin(kYuy2, 640, 480);
    ASSERT_NE(video_, nullptr);
    ULONG tsId = static_cast<ULONG>(DevExt(*device)->m_TsPinIndex);
    const KSDATARANGE* range = DevExt(*device)->m_Pins[tsId].PinDescriptor.DataRanges[0];
    ASSERT_EQ(harness::ks::CreatePin(OpenFilter(), tsId, range, range->FormatSize, &ts_), STATUS_SUCCESS);
  }

  void TearDown() override {
    if (ts_) harness::ks::ClosePin(ts_);
    CapturePinTest::TearDown();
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

  // Moves both pins to `state` from two threads released together.
  void BothTo(KSSTATE state, NTSTATUS* videoStatus, NTSTATUS* tsStatus) {
    std::atomic<int> ready{0};
    std::atomic<int> done{0};
    auto change = [&](harness::ks::PinHandle pin, NTSTATUS* status) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      *status = harness::ks::SetPinState(pin, state);
      done.fetch_add(1);
    };
    std::thread a = harness::nt::StartKernelThread([&] { change(video_, videoStatus); });
    std::thread b = harness::nt::StartKernelThread([&] { change(ts_, tsStatus); });
    EXPECT_TRUE(RunUntil([&] { return done.load() == 2; }));  // the virtual clock moves only while this thread waits
    a.join();
    b.join();
  }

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

INSTANTIATE_TEST_SUITE_P(TransportStream, PinStartConcurrency, ::testing::ValuesIn(kMuxCases),
                         [](const ::testing::TestParamInfo<MuxCase>& info) { return std::string(info.param.name); });

}  // namespace
