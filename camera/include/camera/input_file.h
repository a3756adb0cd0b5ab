// Files the camera and the command line read from the user: regular files only (a device
// such as /dev/zero or a FIFO is refused without reading it, so nothing hangs) and no larger
// than a limit, read whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace camera {

constexpr size_t kMaxProfileBytes = size_t{16} << 20;    // a camera profile (JSON)
constexpr size_t kMaxImageBytes = size_t{64} << 20;      // one JPEG picture
constexpr size_t kMaxVideoBytes = size_t{1024} << 20;    // a .y4m video source

// Throws std::runtime_error naming the file and the reason.
std::vector<uint8_t> ReadInputFile(const std::filesystem::path& path, size_t limit);

}  // namespace camera
