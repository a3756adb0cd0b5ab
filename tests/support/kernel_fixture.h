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
