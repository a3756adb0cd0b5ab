#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_file.h"

namespace lumacapctl {
namespace {

// The file a name leads to once a link at its end is followed (a temporary beside the link
// would replace the link rather than the file).
std::filesystem::path Followed(const std::filesystem::path& path) {
  std::error_code code;
  if (!std::filesystem::is_symlink(path, code)) return path;
  const std::filesystem::path followed = std::filesystem::weakly_canonical(path, code);
  return code ? path : followed;
}

}  // namespace

bool MakeFolder(const std::filesystem::path& folder, std::string* error) {
  std::error_code code;
  if (folder.empty() || std::filesystem::is_directory(folder, code)) return true;
  std::filesystem::create_directories(folder, code);
  if (!code && !std::filesystem::is_directory(folder, code)) code = std::make_error_code(std::errc::not_a_directory);
  if (code) *error = "cannot create the folder " + folder.string() + ": " + code.message();
  return !code;
}

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Fail(const std::string& what, int cause, std::string* error) {
  *error = "cannot " + what + " " + path_.string() + ": " + std::strerror(cause ? cause : EIO);
  if (Discard()) *error += earlier_ ? " (the earlier file is kept as it was)" : " (the file is removed)";
  return false;
}

bool OutputFile::Open(std::string* error) {
  if (!MakeFolder(path_.parent_path(), error)) return false;
  written_ = path_;
  if (placement_ == Placement::Beside) {
    target_ = Followed(path_);
    std::error_code code;
    const auto status = std::filesystem::status(target_, code);
    earlier_ = std::filesystem::is_regular_file(status);
    if (earlier_ || !std::filesystem::exists(status)) written_ = hostfile::TemporaryBeside(target_.string());
  }
  file_ = std::fopen(written_.c_str(), "wb");
  opened_ = file_ != nullptr;
  if (!file_) {
    *error = "cannot create " + path_.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool OutputFile::Write(const void* data, size_t size, std::string* error) {
  if (!file_) return Fail("write", EBADF, error);
  errno = 0;
  if (size != 0 && std::fwrite(data, 1, size, file_) != size) return Fail("write", errno, error);
  return true;
}

// Beside, the temporary is synced before it is renamed over the name: a crash leaves the
// earlier file or the new one whole under the name, never a part of one.
bool OutputFile::Close(std::string* error) {
  if (!file_) return Fail("write", EBADF, error);
  errno = 0;
  const bool beside = written_ != path_;
  if (std::fflush(file_) != 0 || (beside && ::fsync(::fileno(file_)) != 0)) return Fail("write", errno, error);
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!closed || (beside && std::rename(written_.c_str(), target_.c_str()) != 0)) return Fail("write", errno, error);
  opened_ = false;
  return true;
}

bool OutputFile::Discard() {
  if (!file_ && !opened_) return false;
  if (file_) std::fclose(file_);
  file_ = nullptr;
  opened_ = false;
  std::error_code code;
  return std::filesystem::is_regular_file(written_, code) && std::filesystem::remove(written_, code);
}

bool WriteOutputFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, std::string* error,
                     Placement placement) {
  OutputFile out(path, placement);
  return out.Open(error) && out.Write(bytes.data(), bytes.size(), error) && out.Close(error);
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace lumacapctl
