// Whole files on the host, for the stand-ins that keep their state in files (the machine's
// registry.reg, the class registry's hkcr.reg).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace hostfile {

// The whole file, regular files only; false with a message otherwise.
inline bool ReadWhole(const std::string& file, std::string* text, std::string* error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info {};
  bool ok = fd >= 0 && ::fstat(fd, &info) == 0;
  if (ok && !S_ISREG(info.st_mode)) {
    *error = "not a regular file";
    ::close(fd);
    return false;
  }
  char buffer[65536];
  for (ssize_t n = 1; ok && n != 0;) {
    n = ::read(fd, buffer, sizeof buffer);
    ok = n >= 0 || errno == EINTR;
    if (n > 0) text->append(buffer, static_cast<size_t>(n));
  }
  if (!ok) *error = std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return ok;
}

// The longest name a folder entry may have.
constexpr size_t kMaxName = NAME_MAX;

// A temporary's name as it stands beside the file named `base`, given its suffix: BASE and the
// suffix, BASE cut short (at the start of a UTF-8 character) when the two would be longer than
// a name may be, so that a legal name's temporary is a legal name too.
inline std::string TemporaryPrefix(const std::string& base, size_t suffix) {
  if (base.size() + suffix <= kMaxName) return base;
  size_t keep = suffix < kMaxName ? kMaxName - suffix : 0;
  while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  return base.substr(0, keep);
}

// Temporary `count` of process `pid` beside the file named `base`: "BASE.PID-N.tmp" (BASE cut
// short as TemporaryPrefix cuts it).
inline std::string TemporaryName(const std::string& base, unsigned long pid, unsigned count) {
  const std::string suffix = "." + std::to_string(pid) + "-" + std::to_string(count) + ".tmp";
  return TemporaryPrefix(base, suffix.size()) + suffix;
}

// A temporary's name taken apart: PREFIX.PID-N.tmp, PID and N in decimal digits. False for a
// name of another form.
struct TemporaryParts {
  std::string prefix, pid, count;  // as written
};
inline bool SplitTemporary(const std::string& name, TemporaryParts* parts) {
  const std::string tail = ".tmp";
  if (name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
  const auto digits_before = [&name](size_t end) {
    size_t start = end;
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    return start;
  };
  const size_t count_end = name.size() - tail.size(), count_start = digits_before(count_end);
  if (count_start == count_end || count_start == 0 || name[count_start - 1] != '-') return false;
  const size_t pid_end = count_start - 1, pid_start = digits_before(pid_end);
  if (pid_start == pid_end || pid_start == 0 || name[pid_start - 1] != '.') return false;
  parts->prefix = name.substr(0, pid_start - 1);
  parts->pid = name.substr(pid_start, pid_end - pid_start);
  parts->count = name.substr(count_start, count_end - count_start);
  return true;
}

// Whether `name` is one of TemporaryName's names for the file named `base` (both without a
// folder), a shortened one included.
inline bool IsTemporaryOf(const std::string& name, const std::string& base) {
  TemporaryParts parts;
  return SplitTemporary(name, &parts) && parts.prefix == TemporaryPrefix(base, name.size() - parts.prefix.size());
}

// A temporary file beside `file` that no other save of this process writes: this process's id
// and a count of its saves. Two saves that shared one name would write into each other's file,
// and the second rename would find the name gone.
inline std::string TemporaryBeside(const std::string& file) {
  static std::atomic<unsigned> saves{0};
  const size_t slash = file.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return file.substr(0, start) + TemporaryName(file.substr(start), static_cast<unsigned long>(::getpid()), saves++);
}

// Creates a temporary file beside `file` (TemporaryBeside), for writing, with `mode` as the
// umask leaves it. A name that is there already (left by an earlier process that had this
// one's id) is passed over for the next. The descriptor, or -1 with errno set.
inline int CreateTemporaryBeside(const std::string& file, mode_t mode, std::string* temporary) {
  constexpr int kTries = 100;
  for (int tries = 0; tries < kTries; ++tries) {
    *temporary = TemporaryBeside(file);
    const int fd = ::open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Removes the regular files of `folder` that `removable` (given the name) picks, in one read of
// the folder. Best effort: a file that cannot be removed stays. Returns how many were removed.
template <typename Removable>
inline int RemoveFilesIn(const std::string& folder, Removable removable) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat info {};
    if (!removable(name) || ::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

// Removes the temporary files that saves of `file` left beside it when their process was
// killed between writing and renaming: regular files named as TemporaryBeside names them, and
// of those the ones `removable` (given the name) picks. Only for a caller that knows no save of
// `file` under way is among them. Returns how many were removed.
template <typename Removable>
inline int RemoveTemporariesOf(const std::string& file, Removable removable) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  return RemoveFilesIn(folder, [&](const std::string& name) { return IsTemporaryOf(name, base) && removable(name); });
}

// Every temporary of `file`: for a caller that holds the folder, so that no save is under way.
inline int RemoveTemporariesOf(const std::string& file) {
  return RemoveTemporariesOf(file, [](const std::string&) { return true; });
}

// The whole text into the open file `fd`, synced, and the file closed; false with errno set.
inline bool WriteWhole(int fd, const std::string& text) {
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0 || (n < 0 && errno == EINTR);
    if (n > 0) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int cause = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok && errno == 0) errno = cause;
  return ok;
}

// Puts `text` in place of `file`: written whole to a temporary file of its own beside it, then
// renamed over it, so the old file stays until the new one is whole. False with a message
// ("cannot write FILE: ..." or "cannot replace FILE: ...", with the system's reason); no
// temporary file is left.
inline bool ReplaceWhole(const std::string& file, const std::string& text, std::string* error) {
  std::string temporary;
  const int fd = CreateTemporaryBeside(file, 0644, &temporary);
  if (fd < 0 || !WriteWhole(fd, text)) {
    const int cause = errno;
    if (fd >= 0) ::unlink(temporary.c_str());
    *error = "cannot write " + file + ": " + std::strerror(cause);
    return false;
  }
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    const int cause = errno;
    ::unlink(temporary.c_str());
    *error = "cannot replace " + file + ": " + std::strerror(cause);
    return false;
  }
  return true;
}

}  // namespace hostfile
