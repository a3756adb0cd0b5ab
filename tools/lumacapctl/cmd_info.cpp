// lumacapctl info: what the started camera offers.
#include <cstdio>

#include "arguments.h"
#include "device_view.h"
#include "image_view.h"
#include "session.h"
#include "verbs.h"

namespace lumacapctl {
namespace {

// Only words that ParseGlobalOptions leaves behind are checked here, and the only one allowed is
// --json. Any other word is a usage error with exit status 2. A camera that fails to start returns
// 1.
int Info(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = arguments;
  GlobalOptions options;
  options.fast = true;
  std::string error;
  bool json_output = false;
  if (!ParseGlobalOptions(args, &options, &error)) {
    std::fprintf(stderr, "lumacapctl info: %s\n", error.c_str());
    return 2;
  }
  for (const std::string& arg : args) {
    if (arg != "--json") {
      std::fprintf(stderr, "lumacapctl info: %s\n", NotAnOption("info", arg).c_str());
      return 2;
    }
    json_output = true;
  }
  Session session(options);
  if (!session.Start(&error)) {
    std::fprintf(stderr, "lumacapctl info: %s\n", error.c_str());
    return 1;
  }
  // The image description is stored inside the device JSON under "image", so --json prints a
  // single object. The text form renders that same member through ImageReport, ahead of
  // DeviceReport.
  nlohmann::json description = DescribeDevice(session.Device());
  description["image"] = DescribeImage(session.Machine(), options.build);
  std::fputs(json_output ? (description.dump(2) + "\n").c_str()
                         : (ImageReport(description["image"]) + DeviceReport(description)).c_str(),
             stdout);
  return 0;
}

LUMACAP_VERB("info", "[--json] [global options]", "start the camera and show the driver image, pins, formats, units and settings", Info);

}  // namespace
}  // namespace lumacapctl
