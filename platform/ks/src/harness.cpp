// The harness face: inspection and fault injection.
#include <atomic>
#include <mutex>

#include "ks_harness.h"
#include "ks_internal.h"

namespace {

// A pending fault: its status, or STATUS_SUCCESS when none is armed.
std::atomic<NTSTATUS> g_bag_add_fault{STATUS_SUCCESS};
// The factory fault is one-shot: the first TakeFactoryFault after FailNextFilterFactory returns it
// and disarms it.
std::atomic<NTSTATUS> g_factory_fault{STATUS_SUCCESS};
// Object-bag additions still to succeed before the armed one fails.
std::mutex g_bag_add_mutex;
// Guarded by g_bag_add_mutex together with the arming of g_bag_add_fault, so a skip count and its
// fault are always set as a pair.
uint64_t g_bag_adds_to_pass = 0;

// The exchange reads the armed status and disarms it in one step, so when callers race only one of
// them receives a given fault; the others get false.
bool Take(std::atomic<NTSTATUS>& fault, NTSTATUS* status) {
  *status = fault.exchange(STATUS_SUCCESS);
  return *status != STATUS_SUCCESS;
}

}  // namespace

namespace ksk {

bool TakeBagAddFault(NTSTATUS* status) {
  // This fast path takes no lock while nothing is armed, and the skip count only goes down while a
  // fault is armed.
  if (g_bag_add_fault.load() == STATUS_SUCCESS) return false;
  std::lock_guard lock(g_bag_add_mutex);
  // Example: FailNthObjectBagAdd(3, s) sets the skip count to 2, so the first two additions pass,
  // and the third takes s and disarms it.
  if (g_bag_adds_to_pass > 0) {
    --g_bag_adds_to_pass;
    return false;
  }
  return Take(g_bag_add_fault, status);
}
bool TakeFactoryFault(NTSTATUS* status) { return Take(g_factory_fault, status); }

}  // namespace ksk

namespace harness::ks {

PKSDEVICE DeviceOf(PDEVICE_OBJECT fdo) { return KsGetDeviceForDeviceObject(fdo); }

std::vector<FactoryInfo> FilterFactories(PKSDEVICE device) {
  // The device's header names its Device record as owner, which holds the factory list.
  auto* d = static_cast<ksk::Device*>(ksk::HeaderOf(device)->owner);
  std::lock_guard lock(d->lock);
  std::vector<FactoryInfo> factories;
  for (ksk::FilterFactory* f : d->factories) {
    // The result is a copy taken under the device lock, so a factory deleted later does not change
    // it.
    factories.push_back({&f->object.ks, f->object.ks.FilterDescriptor, f->reference, f->create_flags, f->open_filters});
  }
  return factories;
}

PKSFILTER FilterOf(FilterHandle filter) {
  ksk::Filter* f = ksk::FilterOfFile(filter);
  return f ? &f->object.ks : nullptr;
}

PKSPIN PinOf(PinHandle pin) {
  ksk::Pin* p = ksk::PinOfFile(pin);
  return p ? &p->object.ks : nullptr;
}

size_t ObjectBagCount(KSOBJECT_BAG bag) { return ksk::BagItemCount(bag); }

void FailNextObjectBagAdd(NTSTATUS status) { FailNthObjectBagAdd(1, status); }

void FailNthObjectBagAdd(uint64_t nth, NTSTATUS status) {
  std::lock_guard lock(g_bag_add_mutex);
  // An nth of 0 counts as 1: the very next addition fails.
  g_bag_adds_to_pass = nth > 0 ? nth - 1 : 0;
  g_bag_add_fault = status;
}
void FailNextFilterFactory(NTSTATUS status) { g_factory_fault = status; }

void ClearFaults() {
  {
    // The status and the count are reset together under the lock, so TakeBagAddFault never sees
    // one reset without the other.
    std::lock_guard lock(g_bag_add_mutex);
    g_bag_add_fault = STATUS_SUCCESS;
    g_bag_adds_to_pass = 0;
  }
  g_factory_fault = STATUS_SUCCESS;
}

}  // namespace harness::ks
