// Extension-unit reads from several threads: each announce-then-read pair stays whole, so
// every reader gets the answer to its own command.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "xu_test_support.h"

namespace {

using xutest::ExtensionUnitTest;

// Three kernel threads each read their own extension-unit command 40 times, after the test has
// stored a distinct payload under each command, and count the reads that fail or bring back
// another command's bytes. A read is an announce followed by a fetch, so if threads interleaved
// between those two steps, some reader would see a wrong answer; both counters must therefore stay
// zero.
TEST_F(ExtensionUnitTest, ConcurrentReadersEachGetTheirOwnCommandsAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr UCHAR kCommands[] = {1, 2, 5};
  constexpr int kReadsPerThread = 40;
  for (UCHAR command : kCommands) {
    // Byte 2 holds 0x10 times the command and byte 3 holds the command itself. Command 5 stores
    // 0x50 and 5, so a reader can tell whose answer it got.
    UCHAR payload[7] = {0, 0, static_cast<UCHAR>(0x10 * command), command, 0, 0, 0};
    ASSERT_EQ(Set_ExUnit_Control_Value(camera, UVC_SET_CUR, 6, unit, 7, 0, command, payload), STATUS_SUCCESS);
  }

  KSEMAPHORE finished;
  KeInitializeSemaphore(&finished, 0, static_cast<LONG>(std::size(kCommands)));
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (UCHAR command : kCommands) {
    threads.push_back(harness::nt::StartKernelThread([&, command] {
      for (int i = 0; i < kReadsPerThread; ++i) {
        UCHAR answer[7] = {};
        if (Get_ExUnit_Control_Value(camera, UVC_GET_CUR, 6, unit, 7, 0, command, answer) != STATUS_SUCCESS) {
          ++failed;
        } else if (answer[0] != command || answer[2] != 0x10 * command || answer[3] != command) {
          ++wrong;
        }
      }
      KeReleaseSemaphore(&finished, IO_NO_INCREMENT, 1, FALSE);
    }));
  }
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, NULL);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
