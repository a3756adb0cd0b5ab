// Fault injection of the COM stand-in.
#include <map>
#include <mutex>

#include "com_harness.h"

namespace comharness {
namespace {

// skip counts how many matching calls still pass before this entry fires; error is handed to the
// call that fires it.
struct Pending {
  int skip;
  DWORD error;
};

std::mutex& FaultLock() {
  static std::mutex lock;
  return lock;
}

std::multimap<ComFault, Pending>& Faults() {
  static std::multimap<ComFault, Pending> faults;
  return faults;
}

}  // namespace

void FailNext(ComFault fault, int skip, DWORD error) {
  std::lock_guard<std::mutex> guard(FaultLock());
  Faults().emplace(fault, Pending{skip, error});
}

void ClearFaults() {
  std::lock_guard<std::mutex> guard(FaultLock());
  Faults().clear();
}

// Every call decrements skip on each pending entry for the fault, and the first entry found at
// zero fires and is removed. Example: FailNext(f, 2, e) lets two calls through and fails the
// third.
bool TakeFault(ComFault fault, DWORD* error) {
  std::lock_guard<std::mutex> guard(FaultLock());
  auto range = Faults().equal_range(fault);
  bool fire = false;
  for (auto it = range.first; it != range.second;) {
    if (it->second.skip-- == 0 && !fire) {
      fire = true;
      if (error) *error = it->second.error;
      it = Faults().erase(it);
    } else {
      ++it;
    }
  }
  return fire;
}

}  // namespace comharness
