// Whole-kernel reset and the end-of-test check.
#include <sstream>

#include "nt_harness.h"
#include "nt_internal.h"

namespace harness::nt {

// Reset clears the state of each kernel part in turn. CheckClean gathers every leftover into one
// report with a line per problem, and the report is empty when nothing is left. IRQL and spin
// locks are tracked per thread, so those two checks see only the calling thread.
void Reset() {
  ntk::ResetClockState();
  ntk::ResetPoolState();
  ntk::ResetThreadState();
  ntk::ResetDebugState();
  ntk::ResetRegistryState();
  ntk::ResetFileState();
  ntk::ResetDeviceState();
}

std::string CheckClean() {
  std::ostringstream out;
  for (const PoolBlock& block : LivePool()) {
    out << "leaked pool: tag '" << TagText(block.tag) << "' type " << block.type << " size " << block.size
        << " (allocation #" << block.serial << ")\n";
  }
  if (size_t threads = LiveSystemThreads()) out << "system threads still running: " << threads << "\n";
  for (const std::string& handle : ntk::OpenHandles()) out << "handle left open: " << handle << "\n";
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) out << "IRQL left at " << int(KeGetCurrentIrql()) << "\n";
  if (ntk::HeldSpinLocks()) out << "spin locks still held: " << ntk::HeldSpinLocks() << "\n";
  return out.str();
}

}  // namespace harness::nt
