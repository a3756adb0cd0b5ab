// Live-object and locked-buffer counts, and fault injection of the creation functions.
#include <map>

#include "mf_objects.h"

namespace mfimpl {
namespace {

std::atomic<long> g_liveObjects{0};
std::atomic<long> g_lockedBuffers{0};

struct Pending {
  // Number of matching TakeFault calls to let through before this entry fires: skip 2 makes the
  // third call fail.
  int skip;
  HRESULT hr;
};

std::mutex& FaultLock() {
  static std::mutex lock;
  return lock;
}

std::multimap<mfharness::MfFault, Pending>& Faults() {
  static std::multimap<mfharness::MfFault, Pending> faults;
  return faults;
}

}  // namespace

void CountObject(int delta) { g_liveObjects += delta; }
void CountLock(int delta) { g_lockedBuffers += delta; }

// Decrements every pending entry for this fault. At most one fires per call: the first whose count
// was already zero. That entry is then erased.
HRESULT TakeFault(mfharness::MfFault fault) {
  std::lock_guard<std::mutex> guard(FaultLock());
  auto range = Faults().equal_range(fault);
  HRESULT result = S_OK;
  for (auto it = range.first; it != range.second;) {
    if (it->second.skip-- == 0 && result == S_OK) {
      result = it->second.hr;
      it = Faults().erase(it);
    } else {
      ++it;
    }
  }
  return result;
}

}  // namespace mfimpl

namespace mfharness {

void FailNext(MfFault fault, int skip, HRESULT hr) {
  std::lock_guard<std::mutex> guard(mfimpl::FaultLock());
  mfimpl::Faults().emplace(fault, mfimpl::Pending{skip, hr});
}

void ClearFaults() {
  std::lock_guard<std::mutex> guard(mfimpl::FaultLock());
  mfimpl::Faults().clear();
}

// Counts Counted objects alive now, across every object kind.
long LiveObjects() { return mfimpl::g_liveObjects; }
long LockedBuffers() { return mfimpl::g_lockedBuffers; }

}  // namespace mfharness
