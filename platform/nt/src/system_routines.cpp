// MmGetSystemRoutineAddress: the kernel routines a driver may look up by name. A test can hide
// one to play an older system.
#include <mutex>
#include <set>
#include <string>

#include "nt_harness.h"
#include "nt_internal.h"
#include "system_routines.h"
#include "text.h"

namespace ntk {
namespace {

// One name the lookup answers, with the address it hands back.
struct SystemRoutine {
  std::u16string_view name;
  PVOID address;
};

const SystemRoutine kRoutines[] = {
    {u"RtlQueryRegistryValuesEx", reinterpret_cast<PVOID>(&RtlQueryRegistryValuesEx)},
    {u"RtlQueryRegistryValues", reinterpret_cast<PVOID>(&RtlQueryRegistryValues)},
};

// The mutex guards the hidden names against lookups and changes from any thread; std::less<> lets
// a u16string_view be looked up in the set without building a string.
struct HiddenRoutines {
  std::mutex mutex;
  std::set<std::u16string, std::less<>> names;
};

HiddenRoutines& Hidden() {
  // A function-local static, built on first use.
  static HiddenRoutines hidden;
  return hidden;
}

}  // namespace

void ResetSystemRoutines() {
  auto& hidden = Hidden();
  std::lock_guard lock(hidden.mutex);
  hidden.names.clear();
}

}  // namespace ntk

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
  // The comparison is exact and case-sensitive; a null string gives an empty view, which matches
  // no entry.
  const auto name = ntk::View(SystemRoutineName);
  auto& hidden = ntk::Hidden();
  std::lock_guard lock(hidden.mutex);
  for (const auto& routine : ntk::kRoutines) {
    // A hidden routine yields nullptr, just as a name the table lacks does.
    if (routine.name == name && hidden.names.count(routine.name) == 0) return routine.address;
  }
  return nullptr;
}

namespace harness::nt {

// Names come in UTF-8 and are stored in UTF-16. Hiding a name twice or showing one never hidden
// changes nothing, and a name outside kRoutines has no effect on lookups.
void SetSystemRoutineAvailable(std::string_view name, bool available) {
  auto& hidden = ntk::Hidden();
  std::lock_guard lock(hidden.mutex);
  if (available) {
    hidden.names.erase(Utf16(name));
  } else {
    hidden.names.insert(Utf16(name));
  }
}

}  // namespace harness::nt
