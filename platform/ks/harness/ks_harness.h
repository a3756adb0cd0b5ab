// Test and host face of the kernel-streaming stand-in: inspection of devices, filter
// factories, filters and object bags, and fault injection. Driver code never includes this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ks_client.h"

namespace harness::ks {

// --- Inspection -------------------------------------------------------------------------------
// The KSDEVICE of a functional device object the class driver created; NULL for any other.
PKSDEVICE DeviceOf(PDEVICE_OBJECT fdo);

struct FactoryInfo {
  PKSFILTERFACTORY factory;
  const KSFILTER_DESCRIPTOR* descriptor;
  std::u16string reference;
  ULONG create_flags;
  ULONG open_filters;
};
// The factories a device offers, in creation order.
std::vector<FactoryInfo> FilterFactories(PKSDEVICE device);

// The KSFILTER of an open filter handle.
PKSFILTER FilterOf(FilterHandle filter);
// The KSPIN of an open pin handle.
PKSPIN PinOf(PinHandle pin);

size_t ObjectBagCount(KSOBJECT_BAG bag);

// Pin worker threads: a pin is served by a worker thread of its driver, which serves the next
// pin of any of the driver's devices once the pin closes and ends when the driver unloads.
// PinWorkerThreads counts the process's workers not yet ended; IdleWorkers those the
// device's driver keeps between pins.
size_t PinWorkerThreads();
size_t IdleWorkers(PKSDEVICE device);

// --- Fault injection ------------------------------------------------------------------------------
// The next KsAddItemToObjectBag fails with `status` (and adds nothing).
void FailNextObjectBagAdd(NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
// The nth KsAddItemToObjectBag from now fails with `status`; the ones before it succeed.
// FailNthObjectBagAdd(1, ...) is FailNextObjectBagAdd.
void FailNthObjectBagAdd(uint64_t nth, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
// The next KsCreateFilterFactory fails with `status` (and creates nothing).
void FailNextFilterFactory(NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
void ClearFaults();

}  // namespace harness::ks
