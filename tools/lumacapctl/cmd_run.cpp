// lumacapctl run: the main job on the built-in virtual camera.
#include <cstdio>

#include "ks_client.h"
#include "session.h"
#include "verbs.h"

namespace lumacapctl {
namespace {

// Runs the whole job: parse the global options, start the session, open the capture filter once,
// close it, then remove the device; exits 2 for bad arguments, 1 when any step fails, 0 only when
// removal succeeds.
int Run(const std::vector<std::string>& arguments) {
  // A copy, because the global-option parser takes out what it recognises; whatever is left over
  // is an argument this verb does not accept.
  std::vector<std::string> args = arguments;
  GlobalOptions options;
  std::string error;
  if (!ParseGlobalOptions(args, &options, &error) || !args.empty()) {
    // An empty error means parsing succeeded but arguments remain, so the first leftover is named.
    std::fprintf(stderr, "lumacapctl run: %s\n", error.empty() ? ("unexpected argument " + args[0]).c_str() : error.c_str());
    return 2;
  }
  Session session(options);
  if (!session.Start(&error)) {
    std::fprintf(stderr, "lumacapctl run: %s\n", error.c_str());
    return 1;
  }
  std::printf("driver %s (%s build) loaded; camera plugged in and started\n",
              host::DriverFileName(options.build), host::BuildName(options.build));
  harness::ks::FilterHandle filter = nullptr;
  // Opening the filter on the device's top object shows the capture filter answers; it is closed
  // again straight away.
  NTSTATUS status = harness::ks::OpenFilter(session.Device().top, u"GLOBAL", &filter);
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "lumacapctl run: cannot open the capture filter: %s\n", StatusText(status).c_str());
    return 1;
  }
  std::printf("capture filter opened\n");
  harness::ks::CloseFilter(filter);
  status = session.Machine().Remove(session.Device());
  std::printf("capture filter closed; device removed (%s)\n", StatusText(status).c_str());
  // The exit status rests on the removal alone, once the filter opened.
  return NT_SUCCESS(status) ? 0 : 1;
}

LUMACAP_VERB("run", "[global options]", "start the system on the virtual camera and run the main job", Run);

}  // namespace
}  // namespace lumacapctl
