// Harness face of the Media Foundation stand-in: fault injection on the creation
// functions and counts of live objects and locked buffers. Tests and tools only.
#pragma once

#include "mfapi.h"

namespace mfharness {

enum class MfFault {
  CreateAttributes,
  CreateMediaType,
  CreateSample,
  CreateMemoryBuffer,
  Create2DBuffer,
  CreateEventQueue,
  CreateMediaEvent,
};

// The (skip+1)-th call of that function from now fails with hr, once.
void FailNext(MfFault fault, int skip = 0, HRESULT hr = E_OUTOFMEMORY);
void ClearFaults();

// Media Foundation objects created by this stand-in and not yet destroyed.
long LiveObjects();
// Buffers locked (Lock or Lock2D) and not yet unlocked.
long LockedBuffers();

}  // namespace mfharness
