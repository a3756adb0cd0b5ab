#include "state_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "host_file.h"

namespace lumacapctl {
namespace {

std::string run_verb;  // empty: the record names the process only
bool state_busy = false;

// The holder records itself right after taking the lock: a refused run that looks in between
// finds the file empty (or, after a holder that was killed, a process that is gone) and looks
// again, for at most this long.
constexpr int kHolderLooks = 20;
constexpr auto kHolderLookPause = std::chrono::milliseconds(5);
constexpr size_t kMaxRecord = 64;  // "PID VERB\n": whatever else the file holds is not a record
constexpr size_t kMaxVerb = 16;

// The folder's files that are saved whole through a temporary file beside them.
constexpr const char* kSavedFiles[] = {"registry.reg", "hkcr.reg"};

struct Holder {
  long pid = 0;
  std::string verb;
};

// The record of a live process in the lock file; false when there is none (yet).
bool ReadHolder(int fd, Holder* holder) {
  char text[kMaxRecord + 1];
  const ssize_t n = ::pread(fd, text, kMaxRecord, 0);
  if (n <= 0) return false;
  const std::string record(text, static_cast<size_t>(n));
  const size_t space = record.find(' '), end = record.find('\n');
  if (space == std::string::npos || end == std::string::npos || space == 0 || end < space + 1) return false;
  long pid = 0;
  for (size_t i = 0; i < space; ++i) {
    if (record[i] < '0' || record[i] > '9' || pid > 99999999) return false;
    pid = pid * 10 + (record[i] - '0');
  }
  std::string verb = record.substr(space + 1, end - space - 1);
  if (verb.size() > kMaxVerb || verb.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) verb.clear();
  if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) return false;
  holder->pid = pid;
  holder->verb = std::move(verb);
  return true;
}

std::string DescribeHolder(int fd) {
  Holder holder;
  for (int look = 0; look < kHolderLooks; ++look) {
    if (ReadHolder(fd, &holder)) {
      return "another run (pid " + std::to_string(holder.pid) +
             (holder.verb.empty() ? std::string() : ", lumacapctl " + holder.verb) + ")";
    }
    std::this_thread::sleep_for(kHolderLookPause);
  }
  return "another run (its process is not recorded)";
}

// Best effort: a folder on a full disk is still held, only not described.
void Record(int fd, const std::string& verb) {
  const std::string record = std::to_string(::getpid()) + " " + verb + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, record.data(), record.size(), 0);
}

}  // namespace

LockTake TakeRecordedLock(int fd, const std::string& verb, std::string* holder) {
  int status;
  while ((status = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (status == 0) {
    Record(fd, verb);
    return LockTake::Taken;
  }
  if (errno != EWOULDBLOCK) return LockTake::Failed;
  *holder = DescribeHolder(fd);
  return LockTake::Held;
}

void ClearRecord(int fd) { (void)!::ftruncate(fd, 0); }

void SetRunVerb(const std::string& verb) { run_verb = verb; }
const std::string& RunVerb() { return run_verb; }
bool StateBusy() { return state_busy; }

bool StateLock::Take(const std::filesystem::path& folder, const std::string& verb, std::string* error) {
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  if (!code && !std::filesystem::is_directory(folder, code)) code = std::make_error_code(std::errc::not_a_directory);
  if (code) {
    *error = "state folder " + folder.string() + ": " + code.message();
    return false;
  }
  const std::filesystem::path file = folder / kStateLockFile;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    *error = "state folder " + folder.string() + ": cannot lock " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = "state folder " + folder.string() + ": cannot lock " + file.string() + ": not a regular file";
    ::close(fd);
    return false;
  }
  std::string holder;
  const LockTake take = TakeRecordedLock(fd, verb, &holder);
  if (take != LockTake::Taken) {
    const int cause = errno;
    if (take == LockTake::Held) {
      state_busy = true;
      *error = "state folder " + folder.string() + " is in use by " + holder +
               ": one run per state folder at a time; run again when it has ended";
    } else {
      *error = "state folder " + folder.string() + ": cannot lock " + file.string() + ": " + std::strerror(cause);
    }
    ::close(fd);
    return false;
  }
  fd_ = fd;
  // A run killed between writing a temporary file and renaming it left that file; with the
  // folder held, no save of a live run owns one.
  for (const char* name : kSavedFiles) hostfile::RemoveTemporariesOf((folder / name).string());
  return true;
}

StateLock::~StateLock() {
  if (fd_ < 0) return;
  // Emptied while still held, so that the next holder's record is the only one ever read.
  ClearRecord(fd_);
  ::close(fd_);
}

}  // namespace lumacapctl
