// Shared between the class driver's own files; not part of either face.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <thread>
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
constexpr ULONG kPinTag = 'iPsK';
constexpr ULONG kFormatTag = 'mFsK';
constexpr ULONG kFrameTag = 'rFsK';
constexpr ULONG kPointerTag = 'pSsK';
constexpr ULONG kClockTag = 'lCsK';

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

struct Pin;

struct Filter {
  KsObject<KSFILTER> object;
  FilterFactory* factory = nullptr;
  KMUTEX control;  // serialises property requests, pin create and close, and close
  std::vector<Pin*> pins;  // open pins; guarded by `control`
};

// A frame the client queued: its request and the captured copy of its stream header.
struct Frame {
  PIRP irp;
  PKSSTREAM_HEADER header;  // pool copy the minidriver works on; copied back at completion
  ULONG header_size;
  ULONG clones = 0;                // clones that refer to it
  bool left = false;               // the leading edge has left it
  NTSTATUS status = STATUS_SUCCESS;  // STATUS_CANCELLED once flushed
};

// A stream pointer: the public record first, so either one converts to the other.
struct StreamPointer {
  KSSTREAM_POINTER ks;
  Pin* pin;
  Frame* frame;  // NULL: the pointer holds no frame
  bool locked;
  bool clone;
  bool cancel_called;
  PFNKSSTREAMPOINTER cancel;
};

class ReferenceClock;

// A host thread that serves the pins of one driver's devices, one at a time, until the driver
// unloads (pin_workers.cpp). The worker reads `pin` only when it wakes on `assigned`; it is
// written before that event is set. Like the thread itself, the record is the host's memory,
// not pool: it is no block of any device and pool faults do not reach it.
struct Worker {
  std::thread thread;
  KEVENT assigned;  // a pin to serve was handed over; with `pin` NULL, the worker ends
  KEVENT released;  // the worker has left its pin for good
  Pin* pin = nullptr;
};

struct Pin {
  KsObject<KSPIN> object;
  Filter* filter = nullptr;
  PFILE_OBJECT file = nullptr;  // the pin's own file object
  KMUTEX processing;  // KsPinAcquireProcessingMutex; held around Process and state steps
  KSGATE gate = {1, nullptr};
  std::atomic<KSSTATE> state{KSSTATE_STOP};  // DeviceState, for readers outside the mutexes

  std::mutex queue_lock;  // guards frames, leading and clones
  std::list<Frame*> frames;  // not yet completed, oldest first
  StreamPointer leading = {};
  std::vector<StreamPointer*> clones;  // creation order

  KEVENT work;  // a processing attempt waits
  std::atomic<bool> quit{false};
  std::atomic<PKTHREAD> worker_thread{nullptr};  // of the worker serving the pin
  bool in_process = false;  // worker thread only
  bool rearm = false;       // worker thread only: the process routine asked for itself
  Worker* worker = nullptr;  // from create (after the minidriver's Create) until close

  std::mutex clock_lock;
  ReferenceClock* clock = nullptr;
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
const KSPIN_DESCRIPTOR_EX* PinDescriptorOf(const KSFILTER_DESCRIPTOR* descriptor, ULONG id);  // NULL past the pins
// Deletes the device's factories (only those created with KSCREATE_ITEM_FREEONSTOP when
// `only_free_on_stop`); a factory with open filters goes when its last filter closes.
// Returns the number of factories kept for open filters.
size_t DeleteFactories(Device* device, bool only_free_on_stop);

// --- property.cpp --------------------------------------------------------------------------
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT fdo, PIRP irp);

// --- intersection.cpp, pin_state.cpp: the class driver's own property items ----------------
const KSAUTOMATION_TABLE* ClassFilterTable();
const KSAUTOMATION_TABLE* ClassPinTable();

// --- pin.cpp ---------------------------------------------------------------------------------
Pin* PinOfFile(PFILE_OBJECT file);  // NULL when the file object is not a pin
Pin* PinOf(PKSPIN pin);
// Equal MajorFormat, SubFormat and Specifier (formats and ranges share one layout).
bool SameType(const KSDATARANGE& a, const KSDATARANGE& b);
// The pin's first data range of the format's type; NULL when none.
PKSDATARANGE MatchingRange(const KSPIN_DESCRIPTOR_EX* descriptor, const KSDATAFORMAT& format);
NTSTATUS OfferFormat(PKSPIN pin, PKSDATAFORMAT old_format, const KSDATAFORMAT& format);
NTSTATUS CreatePin(PIRP irp);  // IRP_MJ_CREATE with a RelatedFileObject
NTSTATUS ClosePin(Pin* pin, PIRP irp);

// --- pin_format.cpp --------------------------------------------------------------------------
NTSTATUS SetConnectionFormat(PIRP irp, PKSIDENTIFIER request, PVOID data);  // a property SET handler

// --- pin_state.cpp ---------------------------------------------------------------------------
// Walks the pin to `to` one state at a time (caller holds the filter's control mutex).
// `forced`: every step is taken whatever SetDeviceState answers (pin close).
NTSTATUS WalkState(Pin* pin, KSSTATE to, bool forced);

// --- stream_pointer.cpp ----------------------------------------------------------------------
void InitLeadingEdge(Pin* pin);
NTSTATUS QueueRead(Pin* pin, PIRP irp);  // STATUS_PENDING once queued
// Every frame goes back with STATUS_CANCELLED; clones are cancelled and deleted. The state
// mirror becomes STOP under the queue lock, so no read slips in after.
void FlushQueue(Pin* pin);
bool FrameWaiting(Pin* pin);
// Unlocks a leading edge left locked; true when it was.
bool UnlockLeftLeadingEdge(Pin* pin);

// --- pin_processing.cpp ----------------------------------------------------------------------
// Serves the pin on the calling worker thread until the pin quits; afterwards the pin is
// not touched again.
void ServePin(Pin* pin);
// An attempt the class driver makes on its own (state, arrival): none with
// KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING.
void InitiateProcessing(Pin* pin);

// --- pin_workers.cpp -------------------------------------------------------------------------
// Hands the pin to an idle worker of its driver, or to a new one.
void StartWorker(Pin* pin);
// Makes the pin's worker leave it and waits until it has (no Process call, no touch of the
// pin after the return); the worker then waits, idle, for the next pin of the driver.
void StopWorker(Pin* pin);
// Ends and joins the driver's idle workers (the driver unloads).
void EndIdleWorkers(PDRIVER_OBJECT driver);

// --- reference_clock.cpp ---------------------------------------------------------------------
void ReleasePinClock(Pin* pin);  // the pin goes: its clock reports STOP and loses the pin's reference

// --- faults (harness.cpp) ------------------------------------------------------------------
bool TakeBagAddFault(NTSTATUS* status);
bool TakeFactoryFault(NTSTATUS* status);

}  // namespace ksk
