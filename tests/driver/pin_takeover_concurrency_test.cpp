// A capture pin created on one filter while the application of the pin it would take over
// closes that pin on another, from two threads at once. Whichever comes first, the older pin
// is closed once: every round must end with the newer pin open and counted once, its format
// the device's, and nothing counted open after it closes. The file also runs under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "capture_pin_support.h"

namespace {

constexpr int kRounds = 40;

class TakeOverConcurrency : public CapturePinTest {
 protected:
  void SetUp() override {
    CapturePinTest::SetUp();
    Start();
    DevExt(*device)->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;  // no anti-flicker restarts
    olderFilter_ = OpenFilter();
    newerFilter_ = OpenFilter();
    const KS_DATARANGE_VIDEO* yuy2 = FindRange(kYuy2, 640, 480);
    const KS_DATARANGE_VIDEO* mjpg = FindRange(kMjpg, 640, 480);
    ASSERT_NE(yuy2, nullptr);
    ASSERT_NE(mjpg, nullptr);
    olderFormat_ = FormatFor(olderFilter_, *yuy2);
    newerFormat_ = FormatFor(newerFilter_, *mjpg);
  }

  void TearDown() override {
    if (older_) harness::ks::ClosePin(older_);
    if (newer_) harness::ks::ClosePin(newer_);
    CapturePinTest::TearDown();
  }

  static NTSTATUS Create(harness::ks::FilterHandle filter, const std::vector<uint8_t>& format,
                         harness::ks::PinHandle* pin) {
    return harness::ks::CreatePin(filter, 0, reinterpret_cast<const KSDATAFORMAT*>(format.data()),
                                  static_cast<ULONG>(format.size()), pin);
  }

  void ExpectOpen(LONG count) {
    EXPECT_EQ(DeviceContext()->m_PinOpenCount[0], count);
    EXPECT_EQ(Capture()->m_PinInstanceCount[0], count);
  }

  harness::ks::FilterHandle olderFilter_ = nullptr;
  harness::ks::FilterHandle newerFilter_ = nullptr;
  std::vector<uint8_t> olderFormat_;
  std::vector<uint8_t> newerFormat_;
  harness::ks::PinHandle older_ = nullptr;
  harness::ks::PinHandle newer_ = nullptr;
};

// The older pin idle, and streaming as the application that closes it would have it.
TEST_F(TakeOverConcurrency, TheOlderPinsCloseAndTheNewerPinsCreateAtOnceCountEachPinOnce) {
  for (KSSTATE olderState : {KSSTATE_STOP, KSSTATE_RUN}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(testing::Message() << "older pin in state " << olderState << ", round " << round);
      ASSERT_EQ(Create(olderFilter_, olderFormat_, &older_), STATUS_SUCCESS);
      ASSERT_EQ(harness::ks::SetPinState(older_, olderState), STATUS_SUCCESS);
      NTSTATUS closed = STATUS_PENDING;
      NTSTATUS created = STATUS_PENDING;
      AtOnce([&] { closed = harness::ks::ClosePin(std::exchange(older_, nullptr)); },
             [&] { created = Create(newerFilter_, newerFormat_, &newer_); });
      EXPECT_EQ(closed, STATUS_SUCCESS);
      ASSERT_EQ(created, STATUS_SUCCESS);
      ExpectOpen(1);
      EXPECT_EQ(DeviceContext()->m_PinInUse[0], 0);
      EXPECT_EQ(DevExt(*device)->m_VideoStreamState, KSSTATE_STOP);
      ASSERT_NE(Capture()->m_pVideoInfoHeader[0], nullptr);
      EXPECT_EQ(Capture()->m_pVideoInfoHeader[0]->bmiHeader.biCompression, kMjpg);
      EXPECT_EQ(harness::ks::ClosePin(std::exchange(newer_, nullptr)), STATUS_SUCCESS);
      ExpectOpen(0);
      EXPECT_TRUE(RunUntil([&] { return camera->GetOutstandingIsoCount() == 0; }));
      if (HasFailure()) return;
    }
  }
}

}  // namespace
