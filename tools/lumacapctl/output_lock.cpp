#include "output_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "output_file.h"
#include "state_lock.h"

namespace lumacapctl {
namespace {

// A lock file another run removed between our open and our lock is opened again, this often.
constexpr int kLockAttempts = 8;

bool output_busy = false;

// The lock files this process holds, by name; let go (removed, then closed) as it ends.
class HeldLocks {
 public:
  ~HeldLocks() {
    for (const auto& [file, fd] : held_) {
      ClearRecord(fd);
      ::unlink(file.c_str());
      ::close(fd);
    }
  }
  bool Holds(const std::string& file) const { return held_.count(file) != 0; }
  void Add(const std::string& file, int fd) { held_[file] = fd; }

 private:
  std::map<std::string, int> held_;
};

HeldLocks& Held() {
  static HeldLocks held;
  return held;
}

// The user's own folder for the lock files; empty when there is none to be had.
std::filesystem::path LockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::filesystem::path folder = runtime && runtime[0] == '/'
                                           ? std::filesystem::path(runtime) / "lumacapctl"
                                           : std::filesystem::path("/tmp") / ("lumacapctl-" + std::to_string(::getuid()));
  ::mkdir(folder.c_str(), 0700);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return {};
  return folder;
}

// The path the output's name leads to: links followed, absolute, without "." and "..".
std::string OutputPath(const std::filesystem::path& path) {
  std::error_code code;
  const std::filesystem::path file = std::filesystem::absolute(FollowLinks(path), code);
  std::filesystem::path resolved = std::filesystem::weakly_canonical(file, code);
  if (code) resolved = file.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The lock file's name: the output path's 64-bit FNV-1a hash.
std::string LockName(const std::string& output) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : output) hash = (hash ^ c) * 1099511628211ull;
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.lock", static_cast<unsigned long long>(hash));
  return name;
}

// Opens and takes the lock file, and makes sure that it is still the file of its name: a run
// that ends removes its lock file, and a lock taken on the file it removed would hold nothing.
LockTake Lock(const std::string& file, int* fd, std::string* holder) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    *fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (*fd < 0) return LockTake::Failed;
    const LockTake take = TakeRecordedLock(*fd, RunVerb(), holder);
    struct stat opened {}, named {};
    if (take == LockTake::Taken && (::fstat(*fd, &opened) != 0 || ::stat(file.c_str(), &named) != 0 ||
                                    opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)) {
      ::close(*fd);
      continue;
    }
    if (take != LockTake::Taken) ::close(*fd);
    return take;
  }
  return LockTake::Failed;
}

}  // namespace

bool HoldOutput(const std::string& option, const std::filesystem::path& path, std::string* error) {
  const std::filesystem::path folder = LockFolder();
  if (folder.empty()) return true;
  const std::string file = (folder / LockName(OutputPath(path))).string();
  if (Held().Holds(file)) return true;
  int fd = -1;
  std::string holder;
  switch (Lock(file, &fd, &holder)) {
    case LockTake::Taken:
      Held().Add(file, fd);
      return true;
    case LockTake::Held:
      output_busy = true;
      *error = option + " " + path.string() + " is being written by " + holder +
               ": one run per output at a time; run again when it has ended, or give " + option + " another name";
      return false;
    case LockTake::Failed:
      break;
  }
  return true;  // a lock that cannot be taken here refuses nothing
}

bool OutputBusy() { return output_busy; }

}  // namespace lumacapctl
