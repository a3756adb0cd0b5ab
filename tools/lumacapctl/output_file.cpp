#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "host_file.h"

namespace lumacapctl {
namespace {

constexpr int kMaxLinks = 40;  // as the system gives up on a loop of links

constexpr size_t kMaxPidDigits = 9;

// The temporaries this process writes (their names, each unique to the process): a temporary
// named with this process's id that is not among them was left by an earlier process that had
// the same id. The mutex is held from a temporary's creation until it is listed, and over each
// look for dead ones, so that a look on another thread never takes one under way for dead.
std::mutex live_mutex;
std::set<std::string> live_temporaries;

void Unlist(const std::filesystem::path& temporary) {
  const std::lock_guard<std::mutex> lock(live_mutex);
  live_temporaries.erase(temporary.filename().string());
}

// The process id in a temporary's name (PREFIX.PID-N.tmp); 0 for a number no process has.
pid_t TemporaryOwner(const hostfile::TemporaryParts& parts) {
  if (parts.pid.empty() || parts.pid.size() > kMaxPidDigits) return 0;
  pid_t pid = 0;
  for (char c : parts.pid) pid = pid * 10 + (c - '0');
  return pid;
}

// Whether the temporary of that name was left by a process that no longer writes it; with
// live_mutex held.
bool Dead(const std::string& name) {
  hostfile::TemporaryParts parts;
  if (!hostfile::SplitTemporary(name, &parts)) return false;
  const pid_t pid = TemporaryOwner(parts);
  if (pid == ::getpid()) return live_temporaries.count(name) == 0;
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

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
  const std::lock_guard<std::mutex> lock(live_mutex);
  return hostfile::RemoveTemporariesOf(file.string(), Dead);
}

int RemoveDeadTemporariesIn(const std::filesystem::path& folder, bool (*named)(const std::string& name)) {
  const std::lock_guard<std::mutex> lock(live_mutex);
  return hostfile::RemoveFilesIn(folder.string(), [named](const std::string& name) {
    hostfile::TemporaryParts parts;
    return hostfile::SplitTemporary(name, &parts) && named(parts.prefix) && Dead(name);
  });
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

std::string OutputFile::Outcome() const { return earlier_ ? " (the earlier file is kept as it was)" : ""; }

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
  if (dead_ == DeadTemporaries::Remove) RemoveDeadTemporaries(target_);
  std::string temporary;
  int cause = 0;
  {
    const std::lock_guard<std::mutex> lock(live_mutex);
    fd_ = hostfile::CreateTemporaryBeside(target_.string(), 0666, &temporary);
    cause = errno;
    if (fd_ >= 0) live_temporaries.insert(std::filesystem::path(temporary).filename().string());
  }
  if (fd_ < 0) {
    *error = "cannot create " + path_.string() + ": " + std::strerror(cause);
    return false;
  }
  written_ = temporary;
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
  Unlist(written_);
  written_.clear();
  return true;
}

bool OutputFile::Discard() {
  if (fd_ < 0 && written_.empty()) return false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  const std::filesystem::path temporary = written_;
  written_.clear();
  if (temporary.empty()) return false;
  const bool removed = ::unlink(temporary.c_str()) == 0;
  Unlist(temporary);
  return removed;
}

bool WriteOutputFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, std::string* error,
                     DeadTemporaries dead) {
  return WriteOutputFiles({{path, &bytes}}, error, dead);
}

bool WriteOutputFiles(const std::vector<OutputBytes>& files, std::string* error, DeadTemporaries dead) {
  std::vector<std::unique_ptr<OutputFile>> outs;
  for (const OutputBytes& file : files) {
    outs.push_back(std::make_unique<OutputFile>(file.path, dead));
    OutputFile& out = *outs.back();
    if (!out.Open(error)) return false;  // the temporaries written so far go with `outs`
    if (!out.Write(file.bytes->data(), file.bytes->size(), error)) {
      out.Discard();
      *error += out.Outcome();
      return false;
    }
    out.MarkWhole();
  }
  for (size_t i = 0; i < outs.size(); ++i) {
    if (outs[i]->Close(error)) continue;
    for (size_t k = 0; k < i; ++k) *error += "; " + outs[k]->Path().string() + " is written";
    return false;
  }
  return true;
}

}  // namespace lumacapctl
