// Defaults for parts of the stand-in that are built separately; each is replaced by the
// real definition when that part's file is present.
#include "nt_internal.h"

namespace ntk {
__attribute__((weak)) void ResetDebugState() {}
__attribute__((weak)) void ResetRegistryState() {}
__attribute__((weak)) void ResetFileState() {}
__attribute__((weak)) void ResetDeviceState() {}
}  // namespace ntk
