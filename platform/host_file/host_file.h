// Whole files on the host, for the stand-ins that keep their state in files (the machine's
// registry.reg, the class registry's hkcr.reg).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// A temporary file beside `file` that no other save writes: this process's id and a count of
// its saves. Two saves that shared one name would write into each other's file, and the
// second rename would find the name gone.
inline std::string TemporaryBeside(const std::string& file) {
  static std::atomic<unsigned> saves{0};
  return file + "." + std::to_string(::getpid()) + "-" + std::to_string(saves++) + ".tmp";
}

// Whether `name` is one of TemporaryBeside's names for the file named `base` (both without a
// folder): "BASE.PID-N.tmp", PID and N in decimal digits.
inline bool IsTemporaryOf(const std::string& name, const std::string& base) {
  const std::string prefix = base + ".", suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const size_t dash = middle.find('-');
  const auto digits = [](const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  };
  return dash != std::string::npos && digits(middle.substr(0, dash)) && digits(middle.substr(dash + 1));
}

// Removes the temporary files that saves of `file` left beside it when their process was
// killed between writing and renaming: regular files named as TemporaryBeside names them, and
// of those the ones `removable` (given the name) picks. Only for a caller that knows no save of
// `file` under way is among them. Best effort: a file that cannot be removed stays. Returns how
// many were removed.
template <typename Removable>
inline int RemoveTemporariesOf(const std::string& file, Removable removable) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat info {};
    if (!IsTemporaryOf(name, base) || !removable(name) ||
        ::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

// Every temporary of `file`: for a caller that holds the folder, so that no save is under way.
inline int RemoveTemporariesOf(const std::string& file) {
  return RemoveTemporariesOf(file, [](const std::string&) { return true; });
}

// The whole text on the disk (written, synced and closed), or false with errno set.
inline bool WriteWhole(const std::string& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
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
  const std::string temporary = TemporaryBeside(file);
  if (!WriteWhole(temporary, text)) {
    const int cause = errno;
    ::unlink(temporary.c_str());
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
