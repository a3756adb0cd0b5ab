// Arbitrary text as the class registry's file (hkcr.reg in the state folder, where the
// plug-in's registration is kept): loaded, then saved and loaded again, which must give the
// same file. A file that does not load must leave the hive as it was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "com_harness.h"

namespace {

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto folder = [] {
    auto f = std::filesystem::temp_directory_path() / ("lumacap-fuzz-hkcr-" + std::to_string(getpid()));
    std::filesystem::create_directories(f);
    return f;
  }();
  const auto in = folder / "in.reg", out = folder / "out.reg", again = folder / "again.reg";
  std::ofstream(in, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                              static_cast<std::streamsize>(size));
  comharness::ClearRegistry();
  comharness::WriteString("Marker", "", "kept");
  std::string error;
  if (!comharness::LoadRegistry(in.string(), &error)) {
    if (error.empty() || comharness::ReadString("Marker") != "kept") __builtin_trap();
    return 0;
  }
  if (!comharness::SaveRegistry(out.string(), &error)) __builtin_trap();
  if (!comharness::LoadRegistry(out.string(), &error) || !comharness::SaveRegistry(again.string(), &error)) {
    __builtin_trap();
  }
  if (ReadText(out) != ReadText(again)) __builtin_trap();
  return 0;
}
