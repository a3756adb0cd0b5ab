// What a started device offers, read the way a user wants it: pins and their data ranges,
// the format tables, extension units, the chip, and what the start wrote to the registry.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "host/machine.h"

namespace lumacapctl {

nlohmann::json DescribeDevice(host::Device& device);
std::string DeviceReport(const nlohmann::json& description);
// The size is one of the driver's output sizes: a video stream of any other size is offered
// when the camera has it, but the driver refuses to start it.
bool IsDriverOutputSize(long width, long height);

}  // namespace lumacapctl
