// Saves of the machine's registry from two threads at once, to one file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "../support/kernel_fixture.h"

using namespace harness::nt;

namespace {

constexpr char16_t kKey[] = u"\\Registry\\Machine\\SOFTWARE\\Kelvor\\VIDPOD\\lumacap";

class RegistrySaveConcurrency : public KernelTest {};

// Two saves of one file at once each write their own temporary file: neither fails, and the
// file is always one whole save (a shared temporary name made the second rename fail, or one
// save write into the file the other had just put in place).
TEST_F(RegistrySaveConcurrency, SavesAtOnceEachPutAWholeFileInPlace) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / ("registry_saves_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "machine.reg";
  for (int i = 0; i < 200; ++i) RegistrySetDword(kKey, u"Value" + std::u16string(1, char16_t(u'A' + i % 26)) +
                                                           std::u16string(1, char16_t(u'a' + i / 26)), ULONG(i));
  const std::string whole = RegistryExport();
  constexpr int kSaves = 100;
  std::atomic<int> failed{0};
  auto saver = [&] {
    std::string error;
    for (int i = 0; i < kSaves; ++i) failed += RegistrySave(file, &error) ? 0 : 1;
  };
  std::thread first(saver), second(saver);
  first.join();
  second.join();
  EXPECT_EQ(failed.load(), 0);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), whole);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
