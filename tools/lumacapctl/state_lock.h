// One run per state folder. A run is one machine with one registry: it holds its state folder
// for its whole life by an exclusive lock (flock) on the folder's run.lock, taken before the
// registry file is read and released after its last write. A second run on a held folder is
// refused at once (a capture may hold it for minutes), naming the process that holds it, and
// the command line exits with kStateBusyExitStatus.
//
// The lock file stays in the folder; while held it reads "PID VERB\n" (the holder, for the
// refusal's message). The kernel drops the lock when its holder ends, however it ends. A run
// that takes the folder removes the temporary files (registry.reg.PID-N.tmp, hkcr.reg.PID-N.tmp)
// that a killed run left between writing a save and renaming it.
//
//   StateLock lock;
//   if (!lock.Take(folder, "set", &error)) ... error (StateBusy() tells a held folder apart)
#pragma once

#include <filesystem>
#include <string>

namespace lumacapctl {

// Exit status of a run refused because another run holds its state folder: the sysexits
// "temporary failure", try again later.
constexpr int kStateBusyExitStatus = 75;

// The lock file's name in the state folder.
constexpr char kStateLockFile[] = "run.lock";

class StateLock {
 public:
  StateLock() = default;
  ~StateLock();  // releases the folder
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  // Creates the folder if need be and takes its lock without waiting, recording this process
  // and `verb`. False with a one-line message when the folder cannot be used or another run
  // holds it (then StateBusy() is true).
  bool Take(const std::filesystem::path& folder, const std::string& verb, std::string* error);

 private:
  int fd_ = -1;
};

// A lock file that records its holder ("PID VERB\n"), as run.lock does and the output locks do.
enum class LockTake { Taken, Held, Failed };
// Takes the exclusive lock of the open lock file `fd` without waiting and records this process
// and `verb` in it. Held: another process holds it, and *holder says which ("another run (pid
// 12, lumacapctl capture)", or that it is not recorded). Failed: errno says why.
LockTake TakeRecordedLock(int fd, const std::string& verb, std::string* holder);
// Empties the record of a lock about to be let go, so that the next holder's is the only one read.
void ClearRecord(int fd);

// The verb this run was started with (main sets it), recorded in the lock file.
void SetRunVerb(const std::string& verb);
const std::string& RunVerb();

// True once this run was refused a state folder another run holds.
bool StateBusy();

}  // namespace lumacapctl
