// Frame rates as the tool prints them.
#pragma once

#include <string>

namespace lumacapctl {

// A rate as people write it: "30", "29.97", "0.5" (never in exponent form).
std::string RateText(double fps);

}  // namespace lumacapctl
