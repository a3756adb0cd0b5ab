// One run per output at a time. A run holds each file and frame folder it writes from before it
// writes anything until it ends: a second run that would write the same output (two captures
// into one frame folder from different state folders, two into one .y4m) is refused at once
// with one line naming the output and the run that holds it, and the command line exits with
// kStateBusyExitStatus, as for a state folder in use. Two runs writing different files of one
// folder both go on.
//
// The lock is an exclusive flock on a lock file of the output's own, named after the path the
// output's name leads to (links followed, made absolute), in the user's runtime folder
// ($XDG_RUNTIME_DIR/lumacapctl, else /tmp/lumacapctl-UID), so that nothing of it is ever in
// the user's folders. While held it records "PID VERB\n" (state_lock.h); the run removes it as
// it ends, and one a killed run left holds nothing.
//
//   if (!HoldOutput("--out", out, &error)) ... refuse (OutputBusy() tells a held output apart)
#pragma once

#include <filesystem>
#include <string>

namespace lumacapctl {

// Holds the output `path` that `option` names until the process ends (holding it again is
// holding it once). False with a one-line message when another run holds it; then OutputBusy()
// is true. Where no runtime folder can be had, nothing is held and nothing refused.
bool HoldOutput(const std::string& option, const std::filesystem::path& path, std::string* error);

// True once this run was refused an output another run holds.
bool OutputBusy();

}  // namespace lumacapctl
