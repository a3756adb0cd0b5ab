// System threads and the object references that keep thread records alive.
#include <pthread.h>

#include <condition_variable>
#include <thread>
#include <unordered_set>

#include "nt_harness.h"
#include "nt_internal.h"

namespace {

// The mutex guards every field. `records` holds each live thread record, so ObReferenceObject can
// tell a thread record from a device object.
struct ThreadRegistry {
  std::mutex mutex;
  std::unordered_set<_KTHREAD*> records;
  size_t live_system_threads = 0;
  size_t unfinished_system_threads = 0;  // live ones and those between their signal and their last step
  std::condition_variable finished;
  bool fail_next_creation = false;
};

ThreadRegistry& Registry() {
  // Allocated and never freed, so it stays usable from thread-local destructors that run late in
  // thread or process exit.
  static ThreadRegistry* registry = new ThreadRegistry;
  return *registry;
}

_KTHREAD* NewThreadRecord(bool system) {
  auto* t = new _KTHREAD;
  t->Header.Type = ntk::kThreadObject;
  t->Header.SignalState = 0;
  t->system = system;
  std::lock_guard<std::mutex> lock(Registry().mutex);
  // Registered until ReleaseThread removes it on the last reference; IsThreadRecord depends on
  // this.
  Registry().records.insert(t);
  return t;
}

// The record of a thread that was not started by PsCreateSystemThread lives as long as the thread.
struct ThreadLocalRecord {
  _KTHREAD* thread = nullptr;
  ~ThreadLocalRecord() {
    // SystemThreadMain releases system records itself, so this only ends records made by
    // CurrentThread or StartKernelThread. Uncounting happens under the dispatcher lock, before the
    // release that may delete the record.
    if (!thread || thread->system) return;
    {
      ntk::DispatcherGuard lock;
      ntk::UncountThreadLocked(thread);
    }
    ntk::ReleaseThread(thread);
  }
};
thread_local ThreadLocalRecord t_record;

// The handle owns one of the two references set at creation and drops it when the handle object is
// destroyed.
class ThreadHandle : public ntk::HandleObject {
 public:
  explicit ThreadHandle(_KTHREAD* thread) : thread_(thread) {}
  ~ThreadHandle() override { ntk::ReleaseThread(thread_); }
  std::string Describe() const override { return "system thread handle"; }
  _KTHREAD* thread() const { return thread_; }

 private:
  _KTHREAD* thread_;
};

void RunRoutine(_KTHREAD* thread, PKSTART_ROUTINE routine, PVOID context) {
  // setjmp returns 0 first and runs the routine; PsTerminateSystemThread jumps back here with 1.
  // Either way control returns to SystemThreadMain's cleanup.
  if (setjmp(thread->exit_jump) == 0) routine(context);
}

void SystemThreadMain(_KTHREAD* thread, PKSTART_ROUTINE routine, PVOID context) {
  pthread_setname_np(pthread_self(), "system-thread");
  ntk::SetCurrentThread(thread);
  RunRoutine(thread, routine, context);
  ntk::Verify(KeGetCurrentIrql() == PASSIVE_LEVEL, "system thread ended above PASSIVE_LEVEL");
  {
    std::lock_guard<std::mutex> lock(Registry().mutex);
    Registry().live_system_threads--;  // before anyone waiting on the thread wakes
  }
  {
    ntk::DispatcherGuard lock;
    // Signalling the thread object wakes those waiting on it, then the thread stops being counted
    // by the clock.
    thread->Header.SignalState = 1;
    ntk::SignalLocked(&thread->Header);
    ntk::UncountThreadLocked(thread);
  }
  // Clearing the current record first makes the thread-local destructor at exit find nothing to
  // do.
  ntk::SetCurrentThread(nullptr);
  // Drops the running thread's reference; if the handle is already closed, the record is deleted
  // here.
  ntk::ReleaseThread(thread);
  std::lock_guard<std::mutex> lock(Registry().mutex);
  // This decrement comes last, after every use of the record, so a waiter on `finished` knows the
  // thread has taken its last step.
  Registry().unfinished_system_threads--;
  Registry().finished.notify_all();
}

bool IsThreadRecord(PVOID object) {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  return Registry().records.count(static_cast<_KTHREAD*>(object)) != 0;
}

}  // namespace

namespace ntk {

_KTHREAD* CurrentThread() {
  // Created on first use on a thread that has none; t_record's destructor releases it when the
  // thread exits.
  if (!t_record.thread) t_record.thread = NewThreadRecord(false);
  return t_record.thread;
}

void SetCurrentThread(_KTHREAD* thread) { t_record.thread = thread; }

void ReleaseThread(_KTHREAD* thread) {
  // The record leaves the registry before it is deleted, so IsThreadRecord never finds a freed
  // pointer.
  if (--thread->refs > 0) return;
  {
    std::lock_guard<std::mutex> lock(Registry().mutex);
    Registry().records.erase(thread);
  }
  delete thread;
}

void ResetThreadState() {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  Registry().fail_next_creation = false;
}

}  // namespace ntk

namespace {
// Only its address matters: it serves as the thread object type.
struct _OBJECT_TYPE_RECORD {
  int unused;
} g_thread_type;
POBJECT_TYPE g_thread_type_pointer = reinterpret_cast<POBJECT_TYPE>(&g_thread_type);
}  // namespace

POBJECT_TYPE* PsThreadType = &g_thread_type_pointer;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandleOut, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID ClientId,
                              PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
  ntk::Verify(KeGetCurrentIrql() == PASSIVE_LEVEL, "PsCreateSystemThread above PASSIVE_LEVEL");
  {
    std::lock_guard<std::mutex> lock(Registry().mutex);
    // The failure is used once and is consumed by the next creation; the counters are left
    // unchanged.
    if (Registry().fail_next_creation) {
      Registry().fail_next_creation = false;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    Registry().live_system_threads++;
    Registry().unfinished_system_threads++;
  }
  _KTHREAD* thread = NewThreadRecord(true);
  thread->refs = 2;  // the handle and the running thread
  {
    ntk::DispatcherGuard lock;
    ntk::CountThreadLocked(thread);  // counted before it runs, so the clock waits for it
  }
  *ThreadHandleOut = ntk::InsertHandle(std::make_shared<ThreadHandle>(thread));
  if (ClientId) {
    // A fixed process id of 4; the thread id is the record's address.
    ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
    ClientId->UniqueThread = thread;
  }
  // Detached: the end is observed through the registry counters and the thread object's signal.
  std::thread(SystemThreadMain, thread, StartRoutine, StartContext).detach();
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS) {
  _KTHREAD* self = ntk::CurrentThread();
  if (!self->system) harness::nt::VerifierStop("PsTerminateSystemThread called outside a system thread");
  // Jumps back to RunRoutine's setjmp and skips the rest of the start routine.
  std::longjmp(self->exit_jump, 1);
}

PKTHREAD KeGetCurrentThread() { return ntk::CurrentThread(); }
PETHREAD PsGetCurrentThread() { return ntk::CurrentThread(); }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
  KPRIORITY old = Thread->priority;
  Thread->priority = Priority;
  return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) { return Thread->priority; }

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, POBJECT_TYPE, KPROCESSOR_MODE, PVOID* Object,
                                   PVOID) {
  auto object = ntk::LookupHandle(Handle);
  if (!object) return STATUS_INVALID_HANDLE;
  // Only thread handles resolve; any other handle object gives STATUS_OBJECT_TYPE_MISMATCH. Each
  // success adds a reference that ObDereferenceObject must drop.
  auto thread = std::dynamic_pointer_cast<ThreadHandle>(object);
  if (!thread) return STATUS_OBJECT_TYPE_MISMATCH;
  thread->thread()->refs++;
  *Object = thread->thread();
  return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID Object) {
  // Anything not registered as a thread record is treated as a device object.
  if (IsThreadRecord(Object)) {
    static_cast<_KTHREAD*>(Object)->refs++;
    return;
  }
  InterlockedIncrement(&static_cast<PDEVICE_OBJECT>(Object)->ReferenceCount);
}

void ObDereferenceObject(PVOID Object) {
  if (IsThreadRecord(Object)) {
    ntk::ReleaseThread(static_cast<_KTHREAD*>(Object));
    return;
  }
  LONG left = InterlockedDecrement(&static_cast<PDEVICE_OBJECT>(Object)->ReferenceCount);
  // Dropping below zero is reported through Verify.
  ntk::Verify(left >= 0, "ObDereferenceObject of an object without references");
}

namespace harness::nt {

std::thread StartKernelThread(std::function<void()> body, const char* name) {
  // The record is counted before the std::thread exists, so the clock already waits for it.
  _KTHREAD* thread = NewThreadRecord(false);
  {
    ntk::DispatcherGuard lock;
    ntk::CountThreadLocked(thread);
  }
  return std::thread([thread, body = std::move(body), name] {
    if (name) pthread_setname_np(pthread_self(), name);
    ntk::SetCurrentThread(thread);
    body();
    // The thread-local record's end uncounts and releases it when the thread exits.
  });
}

size_t LiveSystemThreads() {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  return Registry().live_system_threads;
}

void WaitForEndedSystemThreads() {
  std::unique_lock<std::mutex> lock(Registry().mutex);
  // Waits until the two counts match, that is, until every thread that left the live count has
  // also finished its cleanup.
  Registry().finished.wait(lock, [] { return Registry().unfinished_system_threads == Registry().live_system_threads; });
}

void FailNextThreadCreation() {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  Registry().fail_next_creation = true;
}

}  // namespace harness::nt
