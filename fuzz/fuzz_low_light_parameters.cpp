// Arbitrary bytes as the noise-reduction parameter file's first bytes, through the driver's
// parser and, beside it, a plain reading of the same token rules: both must agree on whether
// the file is taken and on every value. A file taken gives a ramp that can be walked (steps
// not 0, weights in 32nds).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "low_light.h"

namespace {

constexpr int kFileValues = 9;
constexpr size_t kTokenChars = 3;

bool IsSeparator(uint8_t c) { return c == ' ' || c == '\r' || c == '\n'; }

// Each token: the characters up to the next separator, at most three, placed right-aligned as
// hundreds, tens and units (each character less '0'), the sum modulo 256; one separator skipped.
bool ReadFile(const uint8_t* data, size_t size, int out[kFileValues]) {
  const bool fullRead = size >= TNR_FILE_READ_BYTES;
  if (size > TNR_FILE_READ_BYTES) size = TNR_FILE_READ_BYTES;
  size_t position = 0;
  for (int i = 0; i < kFileValues; ++i) {
    if (position >= size) return false;
    size_t end = position;
    while (end < size && !IsSeparator(data[end])) ++end;
    const size_t length = end - position;
    if (length > kTokenChars || (end == size && fullRead)) return false;
    int places[kTokenChars] = {0, 0, 0};
    for (size_t k = 0; k < length; ++k) places[kTokenChars - length + k] = data[position + k] - '0';
    out[i] = (((100 * places[0] + 10 * places[1] + places[2]) % 256) + 256) % 256;
    position = end + 1;
  }
  if (out[7] == 0) return false;
  for (int weight : {out[2], out[3], out[5], out[6]}) {
    if (weight > 32) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block of exactly the input's size: a read past it is a finding.
  std::vector<UCHAR> text(data, data + size);
  int values[TNR_FILE_VALUE_COUNT + 2] = {};
  const BOOLEAN taken = LowLight_ParseParameters(text.data(), static_cast<ULONG>(text.size()), values);
  int file[kFileValues];
  const bool expected = ReadFile(data, size, file);
  if (static_cast<bool>(taken) != expected) __builtin_trap();
  if (!taken) return 0;
  const int mapped[TNR_FILE_VALUE_COUNT + 2] = {file[0], file[1], file[2], file[3], file[0],
                                               file[4], file[5], file[6], file[7], file[8]};
  for (int i = 0; i < TNR_FILE_VALUE_COUNT + 2; ++i) {
    if (values[i] != mapped[i]) __builtin_trap();
  }
  return 0;
}
