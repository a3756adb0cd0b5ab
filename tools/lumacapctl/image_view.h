// What the loaded driver image carries: its build, the framework binding its entry made, its
// export directory and its version resource (lumacapctl info).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "host/machine.h"

namespace lumacapctl {

nlohmann::json DescribeImage(const host::Machine& machine, host::DriverBuild build);
std::string ImageReport(const nlohmann::json& image);

}  // namespace lumacapctl
