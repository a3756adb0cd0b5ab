// Shared between the kernel stand-in's own files; not part of either face.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include <wdm.h>

namespace ntk {

// Handles: system threads and files share one table, as on the platform.
class HandleObject {
 public:
  virtual ~HandleObject() = default;
  virtual std::string Describe() const = 0;
};
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
bool RemoveHandle(HANDLE handle);
std::vector<std::string> OpenHandles();

// printf-style formatting with the kernel's extra conversions (%wZ, %ws, %ls, %S, %I64x, ...),
// appended to `out`.
void FormatV(std::string& out, const char* format, va_list args);
void FormatV(std::u16string& out, const char16_t* format, va_list args);

// Reset hooks of the stand-in's parts, called by harness::nt::Reset().
void ResetDebugState();
void ResetRegistryState();
void ResetFileState();
void ResetDeviceState();
// A deleted device object's properties go with it (its address may be reused).
void ForgetDevice(PDEVICE_OBJECT device);
void ResetPoolState();
void ResetThreadState();
void ResetClockState();

// The verifier (see nt_harness.h).
void Verify(bool condition, const char* message);

}  // namespace ntk

// --- Kernel threads and the dispatcher --------------------------------------------------------
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <mutex>

// Every thread that calls into the kernel has one: system threads from PsCreateSystemThread,
// other threads (a test's main thread, the bus thread) get one on first use.
struct _KTHREAD {
  DISPATCHER_HEADER Header;  // signalled when a system thread ends
  std::atomic<int> refs{1};
  KPRIORITY priority = 8;
  bool system = false;
  bool counted = false;  // counted by the virtual clock as a thread that may run
  std::jmp_buf exit_jump;
  std::condition_variable wake;
  std::vector<_KTHREAD*> wakes_to_send;  // threads this thread woke under the dispatcher lock
};

namespace ntk {

constexpr UCHAR kNotificationEventObject = 0;
constexpr UCHAR kSynchronizationEventObject = 1;
constexpr UCHAR kMutantObject = 2;
constexpr UCHAR kSemaphoreObject = 5;
constexpr UCHAR kThreadObject = 6;

std::mutex& DispatcherLock();
// Holds the dispatcher lock. The threads woken while it is held are notified once it is
// released, so a woken thread does not run straight into the lock its waker still holds.
class DispatcherGuard {
 public:
  DispatcherGuard();
  ~DispatcherGuard();
  DispatcherGuard(const DispatcherGuard&) = delete;
  DispatcherGuard& operator=(const DispatcherGuard&) = delete;
  std::unique_lock<std::mutex>& lock() { return lock_; }
  void Release();  // early: unlocks and sends the wakes

 private:
  std::unique_lock<std::mutex> lock_;
};
// Notifies the threads the calling thread woke; the dispatcher lock is not held.
void SendWakes();
_KTHREAD* CurrentThread();
void SetCurrentThread(_KTHREAD* thread);
// With the dispatcher lock held: the thread may run / has stopped for good.
void CountThreadLocked(_KTHREAD* thread);
void UncountThreadLocked(_KTHREAD* thread);
// With the dispatcher lock held: the object became signalled; satisfy its waiters.
void SignalLocked(DISPATCHER_HEADER* object);
void ReleaseThread(_KTHREAD* thread);  // drops one reference
size_t HeldSpinLocks();

}  // namespace ntk
