// What every driver verb shares: the global options and a running machine with the
// virtual camera plugged in and the driver started.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "camera/virtual_camera.h"
#include "host/machine.h"
#include "output_file.h"
#include "state_lock.h"
#include "verbs.h"

namespace lumacapctl {

struct GlobalOptions {
  std::filesystem::path state = "state";
  host::DriverBuild build = host::DriverBuild::Win10;
  std::string camera_profile;  // empty: the built-in profile
  // The --camera profile as ParseGlobalOptions read it (the run's plan sees the source files it
  // names), or why it could not be read (Start tells it); neither for the built-in profile.
  std::shared_ptr<const camera::Profile> profile;
  std::string profile_error;
  std::string trace;           // pcap file of the USB traffic, empty: none
  bool fast = false;           // virtual clock: run as fast as the machine allows
};

// Takes the global options out of `args`; false with a message on a bad one (an empty value
// included).
bool ParseGlobalOptions(std::vector<std::string>& args, GlobalOptions* options, std::string* error);

// Usage lines of the global options, for the verbs' help.
const char* GlobalOptionsUsage();
// What each of the global options `options` (GlobalOption bits) does, for `lumacapctl help`;
// empty for none.
std::string GlobalOptionsHelp(unsigned options = kAllGlobalOptions);
// "--state, --fast": the names of the global options `options`.
std::string GlobalOptionNames(unsigned options);

// The command line after the program name: global options given before the verb are moved
// after it, so `lumacapctl --state S info` reads as `lumacapctl info --state S`. False with a
// message on an option before the verb that is not a global one.
bool MoveLeadingGlobalOptions(std::vector<std::string>& args, std::string* error);

// The camera's frames from `source` (--source): a folder of JPEG files or a .y4m file; none
// given leaves the profile's own.
void UseSource(const std::string& source, camera::Profile& profile);

// A DefaultSettings value of the device's driver key, as an installation sets it (from a
// Session::BeforeStart step: the registry the state folder holds is loaded by then).
void SetDefaultSetting(const host::Device& device, std::u16string_view name, ULONG value);

// The machine, the camera and the started device.
class Session {
 public:
  // `adjust` may change the camera's profile before the camera is made (a frame source, ...).
  explicit Session(const GlobalOptions& options, std::function<void(camera::Profile&)> adjust = nullptr);
  // Finish, if not done yet (its failures are late failures), then lets the state folder go.
  ~Session();
  // Takes the state folder (refused when another run holds it), loads the driver, plugs the
  // camera, starts the device. False with a message on failure.
  bool Start(std::string* error);
  // Runs once the camera is plugged, before the device starts: the settings an installation
  // would have made.
  void BeforeStart(std::function<void(host::Device&)> step) { before_start_ = std::move(step); }
  // Ends the run: removes the device, stops the trace (a failure is a late failure) and shuts
  // the machine down, which saves the registry. False with the message when the registry was
  // not saved. For a verb that tells what it saved only once it is saved; the handles it
  // opened must be closed first.
  bool Finish(std::string* save_error);
  host::Machine& Machine() { return *machine_; }
  host::Device& Device() { return device_; }
  camera::VirtualCamera& Camera() { return *camera_; }

 private:
  GlobalOptions options_;
  StateLock state_lock_;  // released last, after the machine's final save
  std::function<void(camera::Profile&)> adjust_;
  std::function<void(host::Device&)> before_start_;
  std::unique_ptr<host::Machine> machine_;
  std::unique_ptr<camera::VirtualCamera> camera_;
  host::Device device_;
  std::unique_ptr<OutputFile> trace_;  // --trace, while the bus writes it

  bool StartTrace(std::string* error);
  void FinishTrace();
};

// A failure found once the verb had finished (the state could not be saved, an output could
// not be closed): printed at once, and the exit status is 1 even if the verb succeeded.
void ReportLateFailure(const std::string& message);
bool LateFailure();

std::string StatusText(NTSTATUS status);  // "STATUS_INSUFFICIENT_RESOURCES (0xC000009A)"

}  // namespace lumacapctl
