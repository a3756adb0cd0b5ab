// Arbitrary text as the machine's registry file (the .reg-style text the state folder keeps):
// loaded, then saved and loaded again, which must give the same store.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "nt_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto folder = [] {
    auto f = std::filesystem::temp_directory_path() / ("lumacap-fuzz-registry-" + std::to_string(getpid()));
    std::filesystem::create_directories(f);
    return f;
  }();
  const auto in = folder / "in.reg", out = folder / "out.reg", again = folder / "again.reg";
  std::ofstream(in, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                              static_cast<std::streamsize>(size));
  std::string error;
  harness::nt::Reset();
  if (!harness::nt::RegistryLoad(in, &error)) return 0;
  if (!harness::nt::RegistrySave(out, &error)) __builtin_trap();
  if (!harness::nt::RegistryLoad(out, &error) || !harness::nt::RegistrySave(again, &error)) __builtin_trap();
  std::ifstream a(out, std::ios::binary), b(again, std::ios::binary);
  if (std::string(std::istreambuf_iterator<char>(a), {}) != std::string(std::istreambuf_iterator<char>(b), {})) {
    __builtin_trap();
  }
  return 0;
}
