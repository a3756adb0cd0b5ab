// The verifier's check for routines the platform allows only at PASSIVE_LEVEL.
#pragma once

#include <string>

#include "nt_internal.h"

namespace ntk {

inline void CheckPassiveLevel(const char* routine) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) Verify(false, (std::string(routine) + " called above PASSIVE_LEVEL").c_str());
}

}  // namespace ntk
