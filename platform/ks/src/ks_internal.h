// Shared between the class driver's own files; not part of either face.
#pragma once

#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <ks.h>

namespace ksk {

// Pool tags of the class driver's records.
constexpr ULONG kDeviceTag = 'vDsK';
constexpr ULONG kFactoryTag = 'aFsK';
constexpr ULONG kFilterTag = 'iFsK';
constexpr ULONG kBagTag = 'gBsK';
constexpr ULONG kRequestTag = 'qRsK';

template <class T, class... Args>
T* PoolNew(ULONG tag, Args&&... args) {
  void* block = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(T), tag);
  return block ? new (block) T(std::forward<Args>(args)...) : nullptr;
}

template <class T>
void PoolDelete(T* object, ULONG tag) {
  object->~T();
  ExFreePoolWithTag(object, tag);
}

// Every KS object's public record (KSDEVICE, KSFILTERFACTORY, KSFILTER, KSPIN) sits right
// after this header, so KsGetDevice can take any of them.
enum class ObjectType : ULONG { Device = 1, FilterFactory, Filter, Pin };
struct Device;
struct ObjectHeader {
  ObjectType type;
  Device* device;
  void* owner;  // the Device, FilterFactory or Filter record
};
template <class Public>
struct KsObject {
  ObjectHeader header;
  Public ks;
};
ObjectHeader* HeaderOf(const void* public_record);

struct FilterFactory;

struct Device {
  KsObject<KSDEVICE> object;
  KMUTEX mutex;  // KsAcquireDevice
  std::mutex lock;  // guards factories and their open-filter counts
  std::vector<FilterFactory*> factories;
};

struct FilterFactory {
  KsObject<KSFILTERFACTORY> object;
  std::u16string reference;
  ULONG create_flags = 0;
  ULONG open_filters = 0;
  bool deleted = false;  // no longer offered; freed when its last filter closes
};

struct Filter {
  KsObject<KSFILTER> object;
  FilterFactory* factory = nullptr;
  KMUTEX control;  // serialises property requests and close
};

// --- driver.cpp --------------------------------------------------------------------------
const KSDEVICE_DESCRIPTOR* DescriptorOf(PDRIVER_OBJECT driver);

// --- device_pnp.cpp ----------------------------------------------------------------------
Device* DeviceFromFdo(PDEVICE_OBJECT fdo);  // NULL when the device is not one of ours
const KSDEVICE_DISPATCH* DispatchOf(const KSDEVICE_DESCRIPTOR* descriptor);  // never NULL
const KSDEVICE_DISPATCH* DispatchOf(Device* device);
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp);
// Sends the request to the next lower device and waits for it to complete there; the
// request is ours again afterwards. Returns its status.
NTSTATUS ForwardAndWait(Device* device, PIRP irp);
NTSTATUS PassDown(Device* device, PIRP irp);  // with this stack location skipped
NTSTATUS Complete(PIRP irp, NTSTATUS status);

// --- device_power.cpp --------------------------------------------------------------------
NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp);

// --- object_bag.cpp ----------------------------------------------------------------------
KSOBJECT_BAG CreateBag();  // NULL when out of pool
void FreeBag(KSOBJECT_BAG bag);  // frees the items (newest first), then the bag
size_t BagItemCount(KSOBJECT_BAG bag);

// --- filter_factory.cpp ------------------------------------------------------------------
NTSTATUS DispatchCreate(PDEVICE_OBJECT fdo, PIRP irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT fdo, PIRP irp);
Filter* FilterOfFile(PFILE_OBJECT file);  // NULL when the file object is not a filter
// Deletes the device's factories (only those created with KSCREATE_ITEM_FREEONSTOP when
// `only_free_on_stop`); a factory with open filters goes when its last filter closes.
// Returns the number of factories kept for open filters.
size_t DeleteFactories(Device* device, bool only_free_on_stop);

// --- property.cpp --------------------------------------------------------------------------
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT fdo, PIRP irp);

// --- faults (harness.cpp) ------------------------------------------------------------------
bool TakeBagAddFault(NTSTATUS* status);
bool TakeFactoryFault(NTSTATUS* status);

}  // namespace ksk
