// A scratch folder of the running test case, unique to this process: the same test of the
// two driver builds may run at the same time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

inline std::filesystem::path ScratchRoot() {
  return std::filesystem::path(::testing::TempDir()) / ("lumacap-" + std::to_string(getpid()));
}

inline std::filesystem::path ScratchFolder(const char* what) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ScratchRoot() / what / (info ? info->name() : "global");
}
