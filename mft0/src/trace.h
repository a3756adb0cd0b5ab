// The plug-in's logging entry points. Their bodies are empty: every call returns at
// once and nothing is written anywhere. The texts passed are fixed by the callers.
#pragma once

#include "guiddef.h"

namespace qel {

constexpr unsigned kTraceMask = 1u << 28;

void TraceFunction(unsigned mask, const char* format, ...);
void TraceInfo(int level, const char* format, ...);
void TraceError(const char* format, ...);
void TraceGuid(const char* label, const GUID& guid);
// Hooks called from DllMain and before each unregistration.
void TraceAttachHook();
void TraceUnregisterHook();

}  // namespace qel

#define QEL_TRACE_ENTRY(name) ::qel::TraceFunction(::qel::kTraceMask, "----> %s()\n", name)
#define QEL_TRACE_EXIT(name, result) \
  ::qel::TraceFunction(::qel::kTraceMask, "<---- %s() 0x%p\n", name, reinterpret_cast<void*>(static_cast<intptr_t>(result)))
// The standard failure line, with the method's name as "CQELThumb::ProcessOutput".
#define QEL_TRACE_HR(hr, func) ::qel::TraceError("HR=%08x Ln:  %d, Func %s\n", (hr), __LINE__, func)
