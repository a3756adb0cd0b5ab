// Reset hook of the routine lookup (system_routines.cpp), called with the device state's.
#pragma once

namespace ntk {
void ResetSystemRoutines();
}
