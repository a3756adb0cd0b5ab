// The test and host face of the kernel stand-in: clock control, pool inspection and
// faults, the verifier, captured debug output, system threads, registry and files.
// Driver code never includes this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <wdm.h>

namespace harness::nt {

// --- Whole-kernel state ----------------------------------------------------------------
// Fresh state for a test: virtual clock, empty pool journal, no faults, empty debug lines,
// empty registry, state folder unchanged. Registers the calling thread as a kernel thread.
void Reset();
// Empty when nothing is left behind; otherwise one line per leaked pool block, live
// system thread, open handle, or an IRQL above PASSIVE_LEVEL on the calling thread.
std::string CheckClean();

// --- Verifier ------------------------------------------------------------------------------
// Called on a rule the real kernel would bug-check on (wait at DISPATCH_LEVEL, paged pool at
// DISPATCH_LEVEL, double free, spin-lock misuse, ...). The default prints the message and
// aborts the process. A handler that returns lets the offending call go on.
using VerifierHandler = std::function<void(const std::string& message)>;
void SetVerifierHandler(VerifierHandler handler);
[[noreturn]] void VerifierStop(const std::string& message);  // what KeBugCheckEx calls
void VerifierReport(const std::string& message);             // handler or stop

// --- Clock ---------------------------------------------------------------------------------
// Virtual: time moves only to the earliest deadline of a timed wait or delay, and only when
// every kernel thread is waiting, so waits cost no real time and are deterministic.
// Real: system time and waits follow the machine's clock.
enum class ClockMode { Virtual, Real };
void SetClockMode(ClockMode mode);
ClockMode GetClockMode();
int64_t SystemTime();             // 100 ns units since 1601, as KeQuerySystemTime
int64_t InterruptTime();          // 100 ns units since Reset()
void AdvanceClock(int64_t delta); // virtual clock only: moves time forward now
uint64_t DelayCount();            // KeDelayExecutionThread calls since Reset()
int64_t DelayTotal();             // their intervals summed (100 ns)
// Called on the waiting thread whenever a wait on dispatcher objects (not a delay) ends by
// its time-out, before the wait returns: a test uses it to make something happen just
// after a time-out. nullptr removes it.
void SetTimeoutHook(std::function<void()> hook);

// A thread that is not a system thread but calls into the kernel (the test's main thread,
// the bus thread) is counted by the virtual clock while this scope lives.
class KernelThreadScope {
 public:
  KernelThreadScope();
  ~KernelThreadScope();
  KernelThreadScope(const KernelThreadScope&) = delete;
  KernelThreadScope& operator=(const KernelThreadScope&) = delete;
};

// Starts a thread that is counted as a kernel thread from the moment it is created until
// `body` returns (a KernelThreadScope inside the new thread would leave a gap in which the
// clock could move past waits that thread is about to end). `name`, when given, is the
// thread's name as the system shows it (15 characters at most); system threads are named
// "system-thread".
std::thread StartKernelThread(std::function<void()> body, const char* name = nullptr);

// Holds the waits on a dispatcher object: while held, the object satisfies no wait even when
// signalled, as if its waiters were not being scheduled (the virtual clock still moves past
// them). Releasing the hold lets a signalled object satisfy its waiters at once.
void HoldWaits(PVOID object, bool hold);

// --- Pool ----------------------------------------------------------------------------------
struct PoolBlock {
  POOL_TYPE type;
  ULONG tag;
  size_t size;
  uint64_t serial;  // 1, 2, ... in allocation order since Reset()
};
std::vector<PoolBlock> LivePool();
uint64_t PoolAllocationCount();  // successful and failed allocations since Reset()
std::string TagText(ULONG tag);  // 'Lcap' -> "Lcap"
// Fault injection. FailNthAllocation(1) fails the next allocation.
void FailNthAllocation(uint64_t nth);
using PoolFilter = std::function<bool(POOL_TYPE type, ULONG tag, size_t size)>;
void FailAllocationsWhere(PoolFilter filter);  // every allocation the filter accepts fails
void ClearPoolFaults();
// Freed blocks of 64 KB and more are kept (up to 256 MB: others are freed to make room) and
// handed out again for an allocation of the same size, without the fresh fill: such a block
// holds what its last owner left in it, as the platform's pool may. A fuzzer that starts a
// camera for every input sets it, so the driver's frame buffers cost neither page faults nor
// filling after the first input.
// A kept block is closed until it is handed out again (a use after free is still caught): the
// pages its owner touched are poisoned for the address sanitizer, long runs of untouched pages
// are protected. It is not live. Off frees what is kept. A host setting: Reset keeps it.
void SetPoolRecycling(bool on);

// --- Debug output --------------------------------------------------------------------------
std::vector<std::string> DebugLines();  // complete lines, without the newline
void ClearDebugLines();
bool HasDebugLine(std::string_view line);
size_t CountDebugLines(std::string_view line);
void SetDebugEcho(bool echo);  // also print lines to stderr (LUMACAP_DEBUG=1 sets it)

// --- System threads -------------------------------------------------------------------------
size_t LiveSystemThreads();
// Blocks the host thread until every system thread that has ended (signalled its thread object)
// has also run its last step and freed what it held: a leak check right after a wait on a
// system thread would otherwise find the thread's last allocations in flight.
void WaitForEndedSystemThreads();
void FailNextThreadCreation();

// --- Device objects ---------------------------------------------------------------------------
void SetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, std::u16string value);
struct DeviceInterface {
  PDEVICE_OBJECT pdo;
  GUID guid;
  std::u16string reference;
  std::u16string link;
  bool enabled;
};
std::vector<DeviceInterface> DeviceInterfaces();
void FailDeviceInterfaceRegistration(bool fail);
void SetWdmVersion(UCHAR major, UCHAR minor);  // the version IoIsWdmVersionAvailable compares with
// Names MmGetSystemRoutineAddress finds; hiding one simulates an older system.
void SetSystemRoutineAvailable(std::string_view name, bool available);

// --- Registry -------------------------------------------------------------------------------
// Paths are absolute kernel paths ("\Registry\Machine\..."), case-insensitive.
struct RegistryValue {
  ULONG type;
  std::vector<uint8_t> data;
};
bool RegistryGet(std::u16string_view key, std::u16string_view name, RegistryValue* out);
bool RegistryGetDword(std::u16string_view key, std::u16string_view name, ULONG* out);
void RegistrySet(std::u16string_view key, std::u16string_view name, ULONG type, const void* data, size_t size);
void RegistrySetDword(std::u16string_view key, std::u16string_view name, ULONG value);
void RegistrySetString(std::u16string_view key, std::u16string_view name, std::u16string_view value);
bool RegistryDeleteKey(std::u16string_view key);  // with its subkeys
std::vector<std::u16string> RegistryValueNames(std::u16string_view key);
std::vector<std::u16string> RegistrySubkeys(std::u16string_view key);
void RegistryClear();
// The store as .reg-style text ("Windows Registry Editor Version 5.00" and [HKEY_LOCAL_MACHINE\...]
// sections); Load replaces the store. Returns false (and leaves the store) on a bad file. Text
// is read in UTF-8, or in UTF-16 with its byte-order mark; Save writes UTF-8 to a temporary
// file of its own beside `file` (this process's id and a count) and renames it over `file`.
std::string RegistryExport();
bool RegistryImport(std::string_view text, std::string* error);
bool RegistryLoad(const std::filesystem::path& file, std::string* error);
bool RegistrySave(const std::filesystem::path& file, std::string* error);
struct RegistryWrite {
  std::u16string key;
  std::u16string name;
  ULONG type;
  std::vector<uint8_t> data;
  bool deleted;
};
std::vector<RegistryWrite> RegistryJournal();  // writes and deletes through the kernel calls
void ClearRegistryJournal();
// Fault injection: writes (RtlWriteRegistryValue) of this value name fail with the status.
void FailRegistryWrite(std::u16string_view name, NTSTATUS status);
void ClearRegistryFaults();

// --- Files ----------------------------------------------------------------------------------
// NT paths map into this folder: "\DosDevices\C:\x" and "\??\C:\x" become <state>/C/x,
// "\SystemRoot\x" becomes <state>/Windows/x. Default: ./state.
void SetStateFolder(const std::filesystem::path& folder);
std::filesystem::path StateFolder();
// The host path an NT path maps to; false for a path outside the mapped roots or one that
// climbs out of them.
bool MapNtPath(std::u16string_view nt_path, std::filesystem::path* out);
struct FileWrite {
  std::u16string nt_path;
  uint64_t offset;
  std::vector<uint8_t> data;
};
std::vector<FileWrite> FileJournal();
void ClearFileJournal();
// Fault injection: opens of NT paths containing `fragment` fail with the status.
void FailFileOpen(std::u16string_view fragment, NTSTATUS status);
void ClearFileFaults();

// --- Text helpers -----------------------------------------------------------------------------
std::u16string Utf16(std::string_view utf8);
std::string Utf8(std::u16string_view utf16);

}  // namespace harness::nt
