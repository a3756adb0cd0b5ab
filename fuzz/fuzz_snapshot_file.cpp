// Arbitrary bytes as the raw snapshot file the command line reads back from drive C: (the
// 24-byte header and the pixels): refused with a message, or read into a picture of exactly
// the header's size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "snapshot_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block of exactly the input's size: a read past it is a finding.
  std::vector<uint8_t> file(data, data + size);
  lumacapctl::SnapshotPicture picture;
  std::string error;
  if (!lumacapctl::ParseSnapshotFile(file.data(), file.size(), &picture, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  if (picture.bgr.size() != static_cast<size_t>(picture.width) * picture.height * 3) __builtin_trap();
  return 0;
}
