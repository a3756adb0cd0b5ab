// Arbitrary text as the machine's registry file (the .reg-style text the state folder keeps):
// loaded, then saved and loaded again, which must give the same store.
#include <cstddef>
#include <cstdint>
#include <string>

#include "nt_harness.h"
#include "scratch_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto folder = fuzzfiles::Scratch();
  const auto in = folder / "in.reg", out = folder / "out.reg", again = folder / "again.reg";
  fuzzfiles::WriteInput(in, data, size);
  std::string error;
  harness::nt::Reset();
  if (!harness::nt::RegistryLoad(in, &error)) return 0;
  if (!harness::nt::RegistrySave(out, &error)) __builtin_trap();
  if (!harness::nt::RegistryLoad(out, &error) || !harness::nt::RegistrySave(again, &error)) __builtin_trap();
  if (fuzzfiles::ReadText(out) != fuzzfiles::ReadText(again)) __builtin_trap();
  return 0;
}
