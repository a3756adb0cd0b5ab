/*
 * Reads a whole input file into memory under a size limit, refusing folders, FIFOs and other files
 * that are not regular. Every failure throws std::runtime_error naming the path. Descriptor closes
 * the descriptor on every exit, including the throws from Fail.
 */
#include "camera/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace camera {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void Fail(const std::filesystem::path& path, const std::string& why) {
  throw std::runtime_error(path.string() + ": " + why);
}

}  // namespace

std::vector<uint8_t> ReadInputFile(const std::filesystem::path& path, size_t limit) {
  // Non-blocking: opening a FIFO must not wait for a writer.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) Fail(path, std::strerror(errno));
  struct stat info {};
  // The type and size come from the open descriptor, so they describe the same file that is then
  // read.
  if (::fstat(fd.get(), &info) != 0) Fail(path, std::strerror(errno));
  if (S_ISDIR(info.st_mode)) Fail(path, "is a folder, not a file");
  if (!S_ISREG(info.st_mode)) Fail(path, "not a regular file");
  if (static_cast<uint64_t>(info.st_size) > limit) {
    Fail(path, "larger than " + std::to_string(limit >> 20) + " MiB (" + std::to_string(info.st_size) + " bytes)");
  }
  // The buffer starts at the reported size and grows in 64 KiB steps, up to the limit, if the file
  // turns out longer.
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t done = 0;
  // One byte more than the size, to see a file that grew while it was read.
  for (;;) {
    if (done == bytes.size()) {
      if (bytes.size() >= limit) break;
      bytes.resize(std::min(limit, bytes.size() + 65536));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(path, std::strerror(errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == limit) {
    char extra;
    // A file of exactly the limit passes because this extra read returns 0; one byte more is
    // refused.
    if (::read(fd.get(), &extra, 1) > 0) Fail(path, "larger than " + std::to_string(limit >> 20) + " MiB");
  }
  // Shrinks the buffer when the file was shorter than fstat reported.
  bytes.resize(done);
  return bytes;
}

}  // namespace camera
