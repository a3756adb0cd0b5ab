// Empty logging entry points.
#include "trace.h"

namespace qel {

void TraceFunction(unsigned, const char*, ...) {}
void TraceInfo(int, const char*, ...) {}
void TraceError(const char*, ...) {}
void TraceGuid(const char*, const GUID&) {}
void TraceAttachHook() {}
void TraceUnregisterHook() {}

}  // namespace qel
