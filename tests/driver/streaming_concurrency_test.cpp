// A reader on its own thread takes frames while the completion routine fills the slots on
// the bus thread, across pause, run and stop: every frame it gets is whole and newer than
// the one before it in the same run, and nothing stays in flight afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "camera/image.h"
#include "streaming_support.h"

namespace {

constexpr size_t kVgaYuy2 = 640 * 480 * 2;

class StreamingConcurrency : public StreamingTest {
 protected:
  // Reads frames until told to stop; records the picture numbers of whole frames.
  void StartReader() {
    reader_ = harness::nt::StartKernelThread([this] {
      while (!stop_.load()) {
        if (auto frame = TakeFrame(); frame && frame->size() == kVgaYuy2) {
          std::optional<uint32_t> number = camera::ReadFrameNumber(frame->data(), 640, 480);
          std::lock_guard<std::mutex> lock(mutex_);
          numbers_.push_back(number.value_or(~0u));
        }
        LARGE_INTEGER pause;
        pause.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
      }
      done_.store(true);
    });
  }
  void StopReader() {
    stop_.store(true);
    RunUntil([&] { return done_.load(); });  // the virtual clock moves only while this thread waits
    reader_.join();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return numbers_.size();
  }
  std::vector<uint32_t> TakeNumbers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(numbers_, {});
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<uint32_t> numbers_;
};

TEST_F(StreamingConcurrency, AReaderThreadGetsWholeFramesInOrderAcrossPauseRunAndStop) {
  Start();
  KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
  StartReader();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(Run(header), STATUS_SUCCESS);
    size_t before = Count();
    EXPECT_TRUE(RunUntil([&] { return Count() >= before + 5; }));
    if (run < 2) {
      EXPECT_EQ(camera->PauseStreaming(0), STATUS_SUCCESS);
    } else {
      EXPECT_EQ(camera->StopStreaming(0), STATUS_SUCCESS);
    }
    EXPECT_TRUE(RunUntil([&] { return camera->GetOutstandingIsoCount() == 0; }));
    std::vector<uint32_t> numbers = TakeNumbers();
    ASSERT_GE(numbers.size(), 5u);
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_GT(numbers[i], numbers[i - 1]) << i;
  }
  StopReader();
  EXPECT_EQ(camera->GetOutstandingIsoCount(), 0);
}

}  // namespace
