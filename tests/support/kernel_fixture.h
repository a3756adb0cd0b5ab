// A test fixture that starts every case on a fresh kernel and fails it when the case leaves
// pool, threads, handles or a raised IRQL behind.
#pragma once

#include <gtest/gtest.h>

#include "nt_harness.h"

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { harness::nt::Reset(); }
  void TearDown() override { EXPECT_EQ(harness::nt::CheckClean(), ""); }
};

// For a loop that starts the same code over and over to fail each of its steps in turn: each
// round reuses the large blocks the last one freed, holding what they held (a test of what a
// failing step leaves behind does not read them), instead of faulting in and filling some
// 70 MB of fresh frame buffers, most of such a loop's time.
class RecycledPool {
 public:
  RecycledPool() { harness::nt::SetPoolRecycling(true); }
  ~RecycledPool() { harness::nt::SetPoolRecycling(false); }
  RecycledPool(const RecycledPool&) = delete;
  RecycledPool& operator=(const RecycledPool&) = delete;
};
