// Arbitrary text as the class registry's file (hkcr.reg in the state folder, where the
// plug-in's registration is kept): loaded, then saved and loaded again, which must give the
// same file. A file that does not load must leave the hive as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "com_harness.h"
#include "scratch_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto folder = fuzzfiles::Scratch();
  const auto in = folder / "in.reg", out = folder / "out.reg", again = folder / "again.reg";
  fuzzfiles::WriteInput(in, data, size);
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
  if (fuzzfiles::ReadText(out) != fuzzfiles::ReadText(again)) __builtin_trap();
  return 0;
}
