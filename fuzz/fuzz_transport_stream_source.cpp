// Arbitrary bytes as the camera's transport-stream sources: cut as a .ts file into the units it
// sends one per frame interval (which put together must be the file byte for byte; a file
// without a video stream is refused), and as an Annex B H.264 file into access units, checked
// as the camera checks a file before it sends it (parameter set and slice, no B slices). A
// refusal must be a std::runtime_error.
#include <cstdint>
#include <stdexcept>

#include "transport_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const camera::Bytes file(data, data + size);
  try {
    camera::Bytes joined;
    for (const camera::Bytes& unit : camera::SplitTsUnits(file, "fuzz.ts")) {
      if (unit.empty()) __builtin_trap();
      joined.insert(joined.end(), unit.begin(), unit.end());
    }
    if (joined != file) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  size_t total = 0;
  for (const camera::Bytes& unit : camera::SplitAccessUnits(file)) total += unit.size();
  if (total > size) __builtin_trap();
  try {
    const std::vector<camera::Bytes> units = camera::SendableAccessUnits(file, "fuzz.h264");
    if (units.empty()) __builtin_trap();  // accepted, so at least one unit to send
  } catch (const std::runtime_error&) {
  }
  return 0;
}
