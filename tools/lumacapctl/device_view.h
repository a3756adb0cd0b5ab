// What a started device offers, read the way a user wants it: pins and their data ranges,
// the format tables, extension units, the chip, and what the start wrote to the registry.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "host/machine.h"

namespace lumacapctl {

nlohmann::json DescribeDevice(host::Device& device);
std::string DeviceReport(const nlohmann::json& description);

}  // namespace lumacapctl
