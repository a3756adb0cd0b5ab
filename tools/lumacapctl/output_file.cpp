#include "output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host_file.h"

namespace lumacapctl {
namespace {

constexpr int kMaxLinks = 40;  // as the system gives up on a loop of links

constexpr size_t kMaxPidDigits = 9;

// The process id in a temporary's name NAME.PID-N.tmp (one IsTemporaryOf accepted); 0 for a
// number no process has.
pid_t TemporaryOwner(const std::string& name, const std::string& base) {
  const std::string digits = name.substr(base.size() + 1, name.find('-', base.size() + 1) - base.size() - 1);
  if (digits.empty() || digits.size() > kMaxPidDigits) return 0;
  pid_t pid = 0;
  for (char c : digits) pid = pid * 10 + (c - '0');
  return pid;
}

bool ProcessGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::filesystem::path FollowLinks(const std::filesystem::path& path) {
  std::filesystem::path file = path;
  std::error_code code;
  for (int i = 0; i < kMaxLinks && std::filesystem::is_symlink(file, code); ++i) {
    const std::filesystem::path target = std::filesystem::read_symlink(file, code);
    if (code) break;
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  return file;
}

int RemoveDeadTemporaries(const std::filesystem::path& file) {
  const std::string base = file.filename().string();
  return hostfile::RemoveTemporariesOf(
      file.string(), [&base](const std::string& name) { return ProcessGone(TemporaryOwner(name, base)); });
}

bool MakeFolder(const std::filesystem::path& folder, std::string* error) {
  std::error_code code;
  if (folder.empty() || std::filesystem::is_directory(folder, code)) return true;
  std::filesystem::create_directories(folder, code);
  if (!code && !std::filesystem::is_directory(folder, code)) code = std::make_error_code(std::errc::not_a_directory);
  if (code) *error = "cannot create the folder " + folder.string() + ": " + code.message();
  return !code;
}

OutputFile::~OutputFile() { Discard(); }

std::string OutputFile::Outcome() const {
  return earlier_ ? " (the earlier file is kept as it was)" : " (the file is removed)";
}

bool OutputFile::Fail(const std::string& what, int cause, std::string* error) {
  *error = "cannot " + what + " " + path_.string() + ": " + std::strerror(cause ? cause : EIO);
  Discard();
  *error += Outcome();
  return false;
}

bool OutputFile::Open(std::string* error) {
  target_ = FollowLinks(path_);
  if (!MakeFolder(target_.parent_path(), error)) return false;
  struct stat earlier {};
  earlier_ = ::stat(target_.c_str(), &earlier) == 0;
  if (earlier_ && !S_ISREG(earlier.st_mode)) {
    *error = "cannot write " + path_.string() + ": it is there and is not a regular file";
    earlier_ = false;
    return false;
  }
  RemoveDeadTemporaries(target_);
  written_ = hostfile::TemporaryBeside(target_.string());
  fd_ = ::open(written_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    *error = "cannot create " + path_.string() + ": " + std::strerror(errno);
    return false;
  }
  // The earlier file's permission bits; a new file has the ones the umask leaves.
  if (earlier_ && ::fchmod(fd_, earlier.st_mode & 07777) != 0) return Fail("write", errno, error);
  size_ = whole_ = 0;
  failed_ = false;
  cause_ = 0;
  return true;
}

bool OutputFile::Write(const void* data, size_t size, std::string* error) {
  if (fd_ < 0 || failed_) {
    *error = "cannot write " + path_.string() + ": " + std::strerror(fd_ < 0 ? EBADF : cause_);
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      cause_ = n < 0 ? errno : ENOSPC;
      *error = "cannot write " + path_.string() + ": " + std::strerror(cause_);
      return false;
    }
    done += static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  return true;
}

// The temporary is synced before it is renamed over the name: a crash leaves the earlier file
// or the new one whole under the name, never a part of one.
bool OutputFile::Close(std::string* error) {
  if (fd_ < 0) return Fail("write", EBADF, error);
  if (failed_ && whole_ == 0) return Fail("write", cause_, error);
  if (failed_ && ::ftruncate(fd_, static_cast<off_t>(whole_)) != 0) return Fail("write", errno, error);
  if (::fsync(fd_) != 0) return Fail("write", errno, error);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 || std::rename(written_.c_str(), target_.c_str()) != 0) return Fail("write", errno, error);
  written_.clear();
  return true;
}

bool OutputFile::Discard() {
  if (fd_ < 0 && written_.empty()) return false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  const std::filesystem::path temporary = written_;
  written_.clear();
  return !temporary.empty() && ::unlink(temporary.c_str()) == 0;
}

bool WriteOutputFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, std::string* error) {
  OutputFile out(path);
  if (!out.Open(error)) return false;
  if (!out.Write(bytes.data(), bytes.size(), error)) {
    out.Discard();
    *error += out.Outcome();
    return false;
  }
  out.MarkWhole();
  return out.Close(error);
}

}  // namespace lumacapctl
