// A profile's control ranges checked against the control they lay over: the unit and selector
// are ones the camera's descriptors declare, and every value fits the control's wire field.
#pragma once

#include "camera/profile.h"
#include "json_node.h"
#include "layout.h"

namespace camera {

// `j` is the control's JSON object, `config` what was read from it. Throws
// std::runtime_error("PLACE: expected WHAT, got VALUE") naming the first value the control
// cannot hold.
void CheckControlConfig(const JsonNode& j, const ControlConfig& config, const Layout& layout);

}  // namespace camera
