// COM and Media Foundation result codes by name and number, as the command line prints them.
#pragma once

#include <string>

#include "winerror.h"

namespace lumacapctl {

std::string HresultText(HRESULT hr);  // "E_OUTOFMEMORY (0x8007000E)"; an unknown code as its number

}  // namespace lumacapctl
