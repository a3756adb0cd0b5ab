/*
 * Parses the global options every driver verb shares and runs the machine those verbs work on.
 * MoveLeadingGlobalOptions first puts options given before the verb after it. ParseGlobalOptions
 * then takes them out of the arguments, reads the camera profile once, and checks and holds the
 * run's files. Session::Start takes the state folder's lock before anything in the folder is read,
 * then makes the camera, loads the driver, plugs the camera, runs the BeforeStart step and starts
 * the device. Finish, or failing that the destructor, tears this down; failures found after the
 * verb are printed and kept in a file-wide flag that LateFailure reads.
 */
#include "session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>

#include "arguments.h"
#include "run_files.h"

namespace lumacapctl {

namespace {

// A global option's value, taken out of `args` with the option; an empty one is refused, as
// `what` says to give.
bool TakeValue(std::vector<std::string>& args, size_t i, const char* what, std::string* value, std::string* error) {
  // The option is the last argument, so there is no value to take.
  if (i + 1 >= args.size()) {
    *error = "option " + args[i] + " needs a value";
    return false;
  }
  if (args[i + 1].empty()) {
    *error = args[i] + " is empty: " + what;
    return false;
  }
  *value = args[i + 1];
  // Both the option and its value are erased, so `i` now points at the next unread argument; that
  // is why the caller does not advance `i` after a taken option.
  args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
  return true;
}

// Reads the --camera profile once, before the run's files are checked, for Start to make the
// camera from (the reading opens no FIFO: a profile that is none is told as such by Start).
void ReadCameraProfile(GlobalOptions* options) {
  // No name means the built-in camera: `profile` stays null and `profile_error` stays empty.
  if (options->camera_profile.empty()) return;
  try {
    // A load failure is kept in `profile_error` instead of being returned; Start reports it as the
    // run's error.
    options->profile = std::make_shared<const camera::Profile>(camera::LoadProfile(options->camera_profile));
  } catch (const std::exception& e) {
    options->profile_error = std::string("camera profile: ") + e.what();
  }
}

}  // namespace

const char* GlobalOptionsUsage() {
  return "[--state DIR] [--build win10|legacy] [--camera PROFILE.json] [--trace FILE.pcap] [--fast]";
}

std::string GlobalOptionsHelp(unsigned options) {
  static const struct {
    unsigned option;
    const char* text;
  } kLines[] = {
      {kStateOption,
       "  --state DIR            the machine's state folder: registry.reg, hkcr.reg and the drive\n"
       "                         folders (default ./state). One run per state folder at a\n"
       "                         time: a run holds its folder until it ends, and a run on a\n"
       "                         folder another run holds is refused at once, naming that\n"
       "                         process, with exit status 75 (run it again afterwards);\n"
       "                         thumbnail only reads hkcr.reg and holds no folder\n"},
      {kBuildOption, "  --build win10|legacy   the driver build to load (default win10)\n"},
      {kCameraOption, "  --camera PROFILE.json  the virtual camera's profile (default: the built-in camera)\n"},
      {kTraceOption, "  --trace FILE.pcap      write the USB traffic to FILE in the usbmon pcap format\n"},
      {kFastOption, "  --fast                 run on the virtual clock, as fast as the machine allows\n"},
  };
  std::string text;
  for (const auto& line : kLines) {
    if (options & line.option) text += line.text;
  }
  // The header is added only when at least one option was chosen, so a mask of 0 gives an empty
  // string.
  return text.empty() ? text : "global options (before or after the verb):\n" + text;
}

std::string GlobalOptionNames(unsigned options) {
  static const struct {
    unsigned option;
    const char* name;
  } kNames[] = {{kStateOption, "--state"}, {kBuildOption, "--build"}, {kCameraOption, "--camera"},
                {kTraceOption, "--trace"}, {kFastOption, "--fast"}};
  std::string names;
  for (const auto& n : kNames) {
    // The table's order decides the order of the names: kFastOption|kStateOption gives "--state,
    // --fast".
    if (options & n.option) names += (names.empty() ? "" : ", ") + std::string(n.name);
  }
  return names;
}

bool IsGlobalOption(const std::string& arg, bool* takes_value) {
  *takes_value = arg == "--state" || arg == "--build" || arg == "--camera" || arg == "--trace";
  return *takes_value || arg == "--fast";
}

bool MoveLeadingGlobalOptions(std::vector<std::string>& args, std::string* error) {
  size_t count = 0;
  bool takes_value = false;
  // Only the leading arguments that start with "-" are scanned. For {"--state", "S", "info",
  // "-x"}, count stops at 2, and "-x" is left for the verb.
  while (count < args.size() && args[count].rfind("-", 0) == 0) {
    if (!IsGlobalOption(args[count], &takes_value)) {
      *error = "unknown global option " + args[count];
      return false;
    }
    // A value-taking option at the very end is refused here, before anything is rotated.
    if (takes_value && count + 1 >= args.size()) {
      *error = "option " + args[count] + " needs a value";
      return false;
    }
    // The value is skipped without being looked at; an empty value is refused later by TakeValue.
    // After the rotation, {"--state", "S", "info"} becomes {"info", "--state", "S"}.
    count += takes_value ? 2 : 1;
  }
  // The verb and its arguments first, then the global options, as the verbs read them.
  std::rotate(args.begin(), args.begin() + static_cast<long>(count), args.end());
  return true;
}

bool ParseGlobalOptions(std::vector<std::string>& args, GlobalOptions* options, std::string* error) {
  // `i` moves only past arguments that are not global options, and every option that is taken
  // shrinks `args`. A repeated option is therefore read again, and its last value wins.
  for (size_t i = 0; i < args.size();) {
    std::string value;
    const std::string& arg = args[i];
    if (arg == "--state") {
      if (!TakeValue(args, i, kStateWanted, &value, error)) return false;
      options->state = value;
    } else if (arg == "--build") {
      if (!TakeValue(args, i, "give win10 or legacy", &value, error)) return false;
      auto build = host::ParseBuild(value);
      if (!build) {
        *error = "unknown build '" + value + "' (win10 or legacy)";
        return false;
      }
      options->build = *build;
    } else if (arg == "--camera") {
      const char* wanted = "give a profile file, or leave the option out for the built-in camera";
      if (!TakeValue(args, i, wanted, &options->camera_profile, error)) return false;
    } else if (arg == "--trace") {
      if (!TakeValue(args, i, "give the .pcap file to write", &options->trace, error)) return false;
    } else if (arg == "--fast") {
      options->fast = true;
      args.erase(args.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  // This runs after the loop, so the last --camera given is the one read.
  ReadCameraProfile(options);
  // The trace is none of the files the run reads: a verb with outputs of its own checks them too.
  RunFiles files("run");
  files.Globals(*options);
  // Hold runs only when Check succeeds.
  return files.Check(error) && files.Hold(error);
}

void UseSource(const std::string& source, camera::Profile& profile) {
  // An empty source leaves the profile's own frame source untouched.
  if (source.empty()) return;
  profile.source.path = source;
  std::error_code code;
  // The error_code overload does not throw, and a path that cannot be examined is not a directory,
  // so a missing path is taken as a .y4m file.
  profile.source.video =
      std::filesystem::is_directory(source, code) ? camera::VideoSourceKind::JpegFolder : camera::VideoSourceKind::Y4m;
}

void SetDefaultSetting(const host::Device& device, std::u16string_view name, ULONG value) {
  harness::nt::RegistrySetDword(host::Machine::DriverKeyPath(device.instance) + u"\\DefaultSettings", name, value);
}

Session::Session(const GlobalOptions& options, std::function<void(camera::Profile&)> adjust)
    : options_(options), adjust_(std::move(adjust)) {}

namespace {
// This flag is in an unnamed namespace, so only this file can set it, and nothing here clears it.
bool late_failure = false;
}  // namespace

void ReportLateFailure(const std::string& message) {
  // The message is prefixed with the verb, as in "lumacapctl capture: ...".
  std::fprintf(stderr, "lumacapctl %s: %s\n", RunVerb().c_str(), message.c_str());
  late_failure = true;
}

bool LateFailure() { return late_failure; }

bool Session::Finish(std::string* save_error) {
  // There is no machine when Start failed before making one, or when Finish already ran. A second
  // call, such as the destructor's after an explicit Finish, therefore returns true and does
  // nothing.
  if (!machine_) return true;
  // The device is removed only if it was plugged (it has a PDO) and is not already removed.
  if (device_.pdo && !device_.removed) machine_->Remove(device_);
  std::string error;
  // The trace is finished before Shutdown, while the machine's bus still exists.
  if (trace_) FinishTrace();
  const bool saved = machine_->Shutdown(save_error);
  machine_.reset();
  return saved;
}

// The trace goes to a temporary beside its name (OutputFile), put in place once it is whole.
// A trace that could not be started is told once, here: there is none to finish.
bool Session::StartTrace(std::string* error) {
  trace_ = std::make_unique<OutputFile>(options_.trace);
  if (!trace_->Open(error)) {
    trace_.reset();
    return false;
  }
  if (machine_->Bus().StartCapture(trace_->Temporary())) return true;
  *error = "cannot write the trace " + options_.trace + ": " + std::strerror(errno ? errno : EIO);
  trace_->Discard();
  *error += trace_->Outcome();
  trace_.reset();
  return false;
}

void Session::FinishTrace() {
  std::string error;
  if (machine_->Bus().StopCapture(&error)) {
    // The verb has already finished by now, so a close failure can only be reported as a late
    // failure.
    if (!trace_->Close(&error)) ReportLateFailure(error);
  } else {
    // The bus names the temporary: the reason is what follows it.
    const std::string temporary = trace_->Temporary().string() + ": ";
    std::string reason = error.rfind(temporary, 0) == 0 ? error.substr(temporary.size()) : error;
    reason = reason.substr(0, reason.find(" (removed)"));
    trace_->Discard();
    ReportLateFailure("cannot write the trace " + options_.trace + ": " + reason + trace_->Outcome());
  }
  trace_.reset();
}

// Finish runs in the body, so the machine is shut down before any member, and so before the state
// lock, is destroyed.
Session::~Session() {
  std::string error;
  if (!Finish(&error)) ReportLateFailure(error);
}

bool Session::Start(std::string* error) {
  // Before anything in the folder is read: the registry file is this run's until it ends.
  if (!state_lock_.Take(options_.state, RunVerb(), error)) return false;
  // Options not read from a command line (a test's own) have their profile read here.
  if (!options_.profile && options_.profile_error.empty()) ReadCameraProfile(&options_);
  // This holds an error from either reading, the one in ParseGlobalOptions or the one just above.
  if (!options_.profile_error.empty()) {
    *error = options_.profile_error;
    return false;
  }
  // The profile is copied, so adjust_ changes only this run's profile and never the shared one.
  camera::Profile profile = options_.profile ? *options_.profile : camera::DefaultProfile();
  try {
    if (adjust_) adjust_(profile);
    // adjust_ runs inside the try, so an exception it throws is reported as a camera source error,
    // as is one from the VirtualCamera constructor.
    camera_ = std::make_unique<camera::VirtualCamera>(profile);
  } catch (const std::exception& e) {
    *error = std::string("camera source: ") + e.what();
    return false;
  }
  host::MachineOptions machine_options;
  machine_options.state_folder = options_.state;
  machine_options.clock = options_.fast ? harness::nt::ClockMode::Virtual : harness::nt::ClockMode::Real;
  machine_options.persist_registry = true;
  machine_ = std::make_unique<host::Machine>(machine_options);
  // A state folder that cannot be loaded stops the run before the trace is started or the driver
  // is loaded.
  if (!machine_->StateError().empty()) {
    *error = machine_->StateError();
    return false;
  }
  // The trace starts before the driver loads and the camera is plugged, so the capture begins
  // before any of their traffic.
  if (!options_.trace.empty() && !StartTrace(error)) return false;
  NTSTATUS status = machine_->LoadDriver(options_.build);
  if (!NT_SUCCESS(status)) {
    *error = std::string("cannot load the driver ") + host::DriverFileName(options_.build) + ": " + StatusText(status);
    return false;
  }
  status = machine_->Plug(*camera_, &device_);
  // The step runs only after a successful Plug, and the device starts only if Plug succeeded.
  // Either failure reaches the message below with its own status.
  if (NT_SUCCESS(status) && before_start_) before_start_(device_);
  if (NT_SUCCESS(status)) status = machine_->Start(device_);
  if (!NT_SUCCESS(status)) {
    *error = "the camera did not start: " + StatusText(status);
    // The machine is kept on failure; Finish or the destructor later removes any plugged device
    // and shuts the machine down.
    return false;
  }
  return true;
}

}  // namespace lumacapctl
