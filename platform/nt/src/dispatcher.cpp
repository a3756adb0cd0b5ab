// Dispatcher objects, waits and the one clock.
//
// All dispatcher state sits behind one lock. With the virtual clock, time only moves when
// every counted kernel thread waits: it then jumps to the earliest deadline and wakes that
// waiter. Waits and delays therefore cost no real time and happen in a fixed order.
#include <chrono>
#include <functional>
#include <span>
#include <thread>
#include <unordered_set>

#include "nt_harness.h"
#include "nt_internal.h"

namespace {

using harness::nt::ClockMode;

// 2026-01-01 00:00:00 UTC in 100 ns units since 1601: where virtual system time starts.
constexpr int64_t kVirtualEpoch = 134116992000000000LL;
// Added to the host's time since the Unix epoch, once that time is converted to 100 ns units, to
// give real system time on the same scale as kVirtualEpoch.
constexpr int64_t kUnixEpoch = 116444736000000000LL;

// One blocked wait, on its caller's stack while the caller waits.
struct Waiter {
  _KTHREAD* thread;
  std::span<const PVOID> objects;  // the waiting caller's, alive while it waits
  bool timed = false;
  // In interrupt-time units (100 ns). It is meaningful only when timed is set.
  int64_t deadline = 0;
  bool woken = false;
  // Set by WakeLocked to STATUS_TIMEOUT, or to STATUS_WAIT_0 plus the index of the object that
  // satisfied the wait.
  NTSTATUS status = STATUS_SUCCESS;
  Waiter* previous = nullptr;  // links in the dispatcher's list of blocked waits
  Waiter* next = nullptr;
};

DISPATCHER_HEADER* Header(PVOID object) { return static_cast<DISPATCHER_HEADER*>(object); }

// Compares dispatcher headers, so an object counts as waited on if any entry of the caller's array
// points at it.
bool WaitsOn(const Waiter& w, DISPATCHER_HEADER* object) {
  for (PVOID o : w.objects) {
    if (Header(o) == object) return true;
  }
  return false;
}

// The blocked waits in the order they began: an object's waiters are served in that order,
// and of equal deadlines the earlier wait times out first.
struct WaitList {
  Waiter* first = nullptr;
  Waiter* last = nullptr;

  void Append(Waiter* w) {
    w->previous = last;
    w->next = nullptr;
    (last ? last->next : first) = w;
    last = w;
  }

  void Remove(Waiter* w) {
    (w->previous ? w->previous->next : first) = w->next;
    (w->next ? w->next->previous : last) = w->previous;
    w->previous = w->next = nullptr;
  }

  // The timed wait with the earliest deadline; nullptr when none is timed.
  Waiter* EarliestTimed() const {
    Waiter* earliest = nullptr;
    for (Waiter* w = first; w; w = w->next) {
      // The strict comparison keeps the earlier entry in list order on equal deadlines. This is
      // what lets the earlier wait time out first.
      if (w->timed && (!earliest || w->deadline < earliest->deadline)) earliest = w;
    }
    return earliest;
  }
};

struct Dispatcher {
  std::mutex lock;
  ClockMode mode = ClockMode::Virtual;
  // Interrupt time while in virtual mode; it only moves forward, through AdvanceLocked and
  // AdvanceClock.
  int64_t virtual_now = 0;
  // The steady-clock instant at which real interrupt time reads zero.
  std::chrono::steady_clock::time_point real_origin = std::chrono::steady_clock::now();
  // The number of counted threads that are not blocked. The virtual clock may jump only when this
  // drops to zero or below.
  int running = 0;
  WaitList waiting;
  uint64_t delay_count = 0;
  // Statistics from KeDelayExecutionThread: how many delays were requested and their summed length
  // in 100 ns units.
  int64_t delay_total = 0;
  std::unordered_set<DISPATCHER_HEADER*> held;  // objects whose waits are held (harness)
};

Dispatcher& D() {
  // Allocated once and never deleted, so it remains usable for the life of the process.
  static Dispatcher* d = new Dispatcher;
  return *d;
}

// Run on the waiting thread when a wait on objects ends by its time-out (tests only).
std::mutex g_timeout_hook_lock;
std::function<void()> g_timeout_hook;

void RunTimeoutHook() {
  // The hook is copied under its lock and called after that lock is released, so a hook that calls
  // SetTimeoutHook does not deadlock.
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_timeout_hook_lock);
    hook = g_timeout_hook;
  }
  if (hook) hook();
}

int64_t InterruptTimeLocked(Dispatcher& d) {
  if (d.mode == ClockMode::Virtual) return d.virtual_now;
  auto elapsed = std::chrono::steady_clock::now() - d.real_origin;
  // Real mode counts 100 ns units since real_origin; for example, 1.5 s elapsed gives 15,000,000.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
}

int64_t SystemTimeLocked(Dispatcher& d) {
  if (d.mode == ClockMode::Virtual) return kVirtualEpoch + d.virtual_now;
  auto since_unix = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpoch + std::chrono::duration_cast<std::chrono::nanoseconds>(since_unix).count() / 100;
}

// A held object never satisfies a wait. A mutant also satisfies its current owner even when
// unsignalled, which makes recursive acquisition possible.
bool Satisfiable(DISPATCHER_HEADER* object, _KTHREAD* thread) {
  if (D().held.count(object)) return false;
  if (object->Type == ntk::kMutantObject) {
    return object->SignalState > 0 || reinterpret_cast<KMUTEX*>(object)->OwnerThread == thread;
  }
  return object->SignalState > 0;
}

// Synchronization events reset to 0. A mutant's count drops and its owner is recorded, so a
// recursive acquire takes it from 1 to 0 and then to -1. A semaphore's count drops by one.
void Consume(DISPATCHER_HEADER* object, _KTHREAD* thread) {
  switch (object->Type) {
    case ntk::kSynchronizationEventObject:
      object->SignalState = 0;
      break;
    case ntk::kMutantObject:
      object->SignalState--;
      reinterpret_cast<KMUTEX*>(object)->OwnerThread = thread;
      break;
    case ntk::kSemaphoreObject:
      object->SignalState--;
      break;
    default:  // notification events and threads stay signalled
      break;
  }
}

// The woken thread is counted as running at once, so the virtual clock cannot jump past it before
// it actually runs. The notification itself is queued on the current thread and sent by SendWakes
// after the dispatcher lock is dropped.
void WakeLocked(Dispatcher& d, Waiter* w, NTSTATUS status) {
  w->woken = true;
  w->status = status;
  d.waiting.Remove(w);
  if (w->thread->counted) d.running++;
  w->thread->refs++;  // kept until the notification is sent
  ntk::CurrentThread()->wakes_to_send.push_back(w->thread);
}

// Virtual clock: when nobody can run, time jumps to the earliest deadline.
void AdvanceLocked(Dispatcher& d) {
  if (d.mode != ClockMode::Virtual) return;
  // Each wake of a counted thread makes running positive and ends the loop. A waiter of an
  // uncounted thread lets the loop go on to the next deadline. A deadline already in the past
  // wakes its waiter without moving time backward.
  while (d.running <= 0) {
    Waiter* first = d.waiting.EarliestTimed();
    if (!first) return;
    if (first->deadline > d.virtual_now) d.virtual_now = first->deadline;
    WakeLocked(d, first, STATUS_TIMEOUT);
  }
}

// A negative time-out is relative: with now at 1000 and -500, the deadline is 1500. A positive one
// is absolute system time, turned into interrupt time by its distance from the current system
// time.
int64_t DeadlineLocked(Dispatcher& d, const LARGE_INTEGER& timeout) {
  int64_t now = InterruptTimeLocked(d);
  if (timeout.QuadPart < 0) return now - timeout.QuadPart;
  return now + (timeout.QuadPart - SystemTimeLocked(d));  // absolute system time
}

void BlockLocked(Dispatcher& d, std::unique_lock<std::mutex>& lock, Waiter& w) {
  _KTHREAD* self = w.thread;
  // Running is decremented before AdvanceLocked, so if this was the last running thread the clock
  // jumps now, possibly waking this same waiter.
  if (self->counted) d.running--;
  AdvanceLocked(d);
  while (!w.woken) {
    if (!self->wakes_to_send.empty()) {  // the threads this wait let run go first
      // The lock is dropped while the queued wakes are sent, because the notified threads need it
      // to return from their own waits.
      lock.unlock();
      ntk::SendWakes();
      lock.lock();
      continue;
    }
    if (w.timed && d.mode == ClockMode::Real) {
      // The deadline is converted back into a steady-clock instant measured from real_origin.
      auto due = d.real_origin + std::chrono::nanoseconds(w.deadline * 100);
      // woken is checked again because a signal may have woken this waiter just as the wait timed
      // out.
      if (self->wake.wait_until(lock, due) == std::cv_status::timeout && !w.woken) WakeLocked(d, &w, STATUS_TIMEOUT);
    } else {
      // Untimed waits, and every wait in virtual mode, end only by notification. A virtual
      // time-out comes from AdvanceLocked or AdvanceClock running on another thread.
      self->wake.wait(lock);
    }
  }
}

void MarkCounted(Dispatcher& d, _KTHREAD* self) {
  if (!self->counted) {
    self->counted = true;
    d.running++;
  }
}

NTSTATUS WaitCore(ULONG count, const PVOID* objects, PLARGE_INTEGER timeout) {
  // A zero time-out makes the call a poll: it never blocks, and the IRQL and spin-lock checks are
  // skipped.
  bool blocking = timeout == nullptr || timeout->QuadPart != 0;
  ntk::Verify(!blocking || KeGetCurrentIrql() <= APC_LEVEL, "wait with a time-out at DISPATCH_LEVEL");
  ntk::Verify(!blocking || ntk::HeldSpinLocks() == 0, "wait while holding a spin lock");
  _KTHREAD* self = ntk::CurrentThread();
  Dispatcher& d = D();
  ntk::DispatcherGuard guard;
  std::unique_lock<std::mutex>& lock = guard.lock();
  // Objects are tried in array order, and the first one that is satisfiable wins. For example, if
  // only objects[1] is signalled, the result is STATUS_WAIT_0 + 1.
  for (ULONG i = 0; i < count; ++i) {
    if (Satisfiable(Header(objects[i]), self)) {
      Consume(Header(objects[i]), self);
      return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
    }
  }
  if (!blocking) return STATUS_TIMEOUT;
  // A thread becomes counted on its first blocking wait, so from then on its waits take part in
  // the virtual clock.
  MarkCounted(d, self);
  // Lives on this stack frame. This is sound because BlockLocked returns only once the waiter is
  // woken, and waking removes it from the list.
  Waiter w{self, std::span<const PVOID>(objects, count)};
  if (timeout) {
    w.timed = true;
    w.deadline = DeadlineLocked(d, *timeout);
  }
  d.waiting.Append(&w);
  BlockLocked(d, lock, w);
  return w.status;  // when signalled, SignalLocked has consumed the object for this waiter
}

}  // namespace

namespace ntk {

std::mutex& DispatcherLock() { return D().lock; }

DispatcherGuard::DispatcherGuard() : lock_(D().lock) {}

DispatcherGuard::~DispatcherGuard() { Release(); }

void DispatcherGuard::Release() {
  // Release does nothing on the second call, so an explicit Release followed by the destructor
  // unlocks only once.
  if (!lock_.owns_lock()) return;
  lock_.unlock();
  SendWakes();
}

void SendWakes() {
  std::vector<_KTHREAD*>& pending = CurrentThread()->wakes_to_send;
  std::vector<_KTHREAD*> wakes;
  // Swapping empties the pending list before any notification is sent.
  wakes.swap(pending);
  for (_KTHREAD* thread : wakes) {
    thread->wake.notify_one();
    ReleaseThread(thread);
  }
  wakes.clear();
  // The vector's capacity is handed back only when no new wakes were queued meanwhile.
  if (pending.empty()) pending.swap(wakes);  // its room serves the next wakes
}

void CountThreadLocked(_KTHREAD* thread) { MarkCounted(D(), thread); }

void UncountThreadLocked(_KTHREAD* thread) {
  Dispatcher& d = D();
  // Uncounting the last running thread can let time jump, so the clock is advanced here.
  if (!thread->counted) return;
  thread->counted = false;
  d.running--;
  AdvanceLocked(d);
}

void SignalLocked(DISPATCHER_HEADER* object) {
  Dispatcher& d = D();
  // Waiters are served in the order their waits began. Once a semaphore or synchronization event
  // is used up, later waiters fail Satisfiable: a semaphore at 2 with three waiters wakes the
  // first two. A notification event wakes every waiter on it.
  for (Waiter *w = d.waiting.first, *next; w; w = next) {
    next = w->next;  // waking takes w out of the list
    if (!WaitsOn(*w, object) || !Satisfiable(object, w->thread)) continue;
    Consume(object, w->thread);
    NTSTATUS index = 0;
    while (Header(w->objects[index]) != object) ++index;
    WakeLocked(d, w, STATUS_WAIT_0 + index);
  }
}

void ResetClockState() {
  Dispatcher& d = D();
  ntk::DispatcherGuard lock;
  d.mode = ClockMode::Virtual;
  d.virtual_now = 0;
  d.real_origin = std::chrono::steady_clock::now();
  d.delay_count = 0;
  d.delay_total = 0;
  d.held.clear();
  // The resetting thread is counted as running, so the clock cannot jump while it works.
  MarkCounted(d, CurrentThread());
  std::lock_guard<std::mutex> hook(g_timeout_hook_lock);
  g_timeout_hook = nullptr;
}

}  // namespace ntk

// --- Events, semaphores, mutexes -----------------------------------------------------------------

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  ntk::DispatcherGuard lock;
  // Any type other than NotificationEvent is treated as a synchronization event.
  Event->Header.Type = Type == NotificationEvent ? ntk::kNotificationEventObject : ntk::kSynchronizationEventObject;
  Event->Header.SignalState = State ? 1 : 0;
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  ntk::Verify(KeGetCurrentIrql() <= DISPATCH_LEVEL, "KeSetEvent above DISPATCH_LEVEL");
  ntk::DispatcherGuard lock;
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 1;
  ntk::SignalLocked(&Event->Header);
  return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
  ntk::DispatcherGuard lock;
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

void KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event) {
  ntk::DispatcherGuard lock;
  return Event->Header.SignalState;
}

void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  ntk::DispatcherGuard lock;
  Semaphore->Header.Type = ntk::kSemaphoreObject;
  Semaphore->Header.SignalState = Count;
  Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
  ntk::Verify(KeGetCurrentIrql() <= DISPATCH_LEVEL, "KeReleaseSemaphore above DISPATCH_LEVEL");
  ntk::DispatcherGuard lock;
  LONG previous = Semaphore->Header.SignalState;
  // The limit test is written as previous > Limit - Adjustment rather than adding to previous. For
  // example, with limit 3, count 2 and adjustment 2, 2 > 1 refuses the release. The lock is
  // released before the check fails.
  if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
    lock.Release();
    ntk::Verify(false, "KeReleaseSemaphore past the semaphore's limit");
    return previous;
  }
  Semaphore->Header.SignalState = previous + Adjustment;
  ntk::SignalLocked(&Semaphore->Header);
  return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
  ntk::DispatcherGuard lock;
  return Semaphore->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX Mutex, ULONG) {
  ntk::DispatcherGuard lock;
  Mutex->Header.Type = ntk::kMutantObject;
  Mutex->Header.SignalState = 1;
  Mutex->OwnerThread = nullptr;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
  _KTHREAD* self = ntk::CurrentThread();
  ntk::DispatcherGuard lock;
  LONG previous = Mutex->Header.SignalState;
  // A positive state means the mutex is not owned, so releasing it is refused just like a release
  // by another thread.
  if (Mutex->OwnerThread != self || previous > 0) {
    lock.Release();
    ntk::Verify(false, "KeReleaseMutex by a thread that does not own the mutex");
    return previous;
  }
  Mutex->Header.SignalState = previous + 1;
  // Only the release that brings the state back to 1 frees the mutex and wakes waiters. After a
  // recursive acquire, -1 becomes 0 and the owner keeps the mutex.
  if (Mutex->Header.SignalState == 1) {
    Mutex->OwnerThread = nullptr;
    ntk::SignalLocked(&Mutex->Header);
  }
  return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
  ntk::DispatcherGuard lock;
  return Mutex->Header.SignalState;
}

void ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
  // Count 1 means free. Acquire decrements and release increments, for example: A takes it from 1
  // to 0; B takes it to -1 and waits on the event; A's release gives 0, which is not 1, so A sets
  // the event and B wakes.
  FastMutex->Count = 1;
  FastMutex->Owner = nullptr;
  KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

void ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
  KIRQL old;
  // IRQL is raised before acquiring. The old value is stored only after this thread owns the
  // mutex, so a waiter does not overwrite the owner's value.
  KeRaiseIrql(APC_LEVEL, &old);
  ntk::Verify(FastMutex->Owner != ntk::CurrentThread(), "fast mutex acquired twice by its owner");
  if (InterlockedDecrement(&FastMutex->Count) != 0) {
    KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
  }
  FastMutex->Owner = ntk::CurrentThread();
  FastMutex->OldIrql = old;
}

void ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
  ntk::Verify(FastMutex->Owner == ntk::CurrentThread(), "fast mutex released by a thread that does not own it");
  // OldIrql is read before ownership is given up, since the next owner writes its own value there.
  KIRQL old = FastMutex->OldIrql;
  FastMutex->Owner = nullptr;
  if (InterlockedIncrement(&FastMutex->Count) != 1) KeSetEvent(&FastMutex->Event, 0, FALSE);
  KeLowerIrql(old);
}

// --- Waits -----------------------------------------------------------------------------------------

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
  NTSTATUS status = WaitCore(1, &Object, Timeout);
  // The time-out hook runs only after a time-out, with the dispatcher lock already released.
  if (status == STATUS_TIMEOUT) RunTimeoutHook();
  return status;
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK) {
  ntk::Verify(WaitType == WaitAny, "KeWaitForMultipleObjects: only WaitAny is provided");
  ntk::Verify(Count > 0 && Count <= MAXIMUM_WAIT_OBJECTS, "KeWaitForMultipleObjects: bad object count");
  NTSTATUS status = WaitCore(Count, Object, Timeout);
  if (status == STATUS_TIMEOUT) RunTimeoutHook();
  return status;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
  ntk::Verify(KeGetCurrentIrql() <= APC_LEVEL, "KeDelayExecutionThread at DISPATCH_LEVEL");
  {
    Dispatcher& d = D();
    ntk::DispatcherGuard lock;
    d.delay_count++;
    // A relative interval adds its length. An absolute one adds its distance from the current
    // system time.
    d.delay_total += Interval->QuadPart < 0 ? -Interval->QuadPart : Interval->QuadPart - SystemTimeLocked(d);
  }
  if (Interval->QuadPart == 0) {
    std::this_thread::yield();
    return STATUS_SUCCESS;
  }
  // A delay is a wait on no objects, so only its deadline can end it.
  WaitCore(0, nullptr, Interval);
  return STATUS_SUCCESS;
}

// --- Time --------------------------------------------------------------------------------------------

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  ntk::DispatcherGuard lock;
  CurrentTime->QuadPart = SystemTimeLocked(D());
}

ULONGLONG KeQueryInterruptTime() {
  ntk::DispatcherGuard lock;
  return static_cast<ULONGLONG>(InterruptTimeLocked(D()));
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  // Interrupt time counts in 100 ns units, which gives 10,000,000 counts per second.
  if (PerformanceFrequency) PerformanceFrequency->QuadPart = 10000000;
  LARGE_INTEGER now;
  now.QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime());
  return now;
}

ULONG KeQueryTimeIncrement() { return 156250; }

void KeQueryTickCount(PLARGE_INTEGER TickCount) {
  // The tick count is interrupt time divided by the time increment.
  TickCount->QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime() / KeQueryTimeIncrement());
}

namespace harness::nt {

void SetClockMode(ClockMode mode) {
  Dispatcher& d = D();
  ntk::DispatcherGuard lock;
  if (d.mode == mode) return;
  // Interrupt time stays continuous across the switch. Entering virtual mode keeps the current
  // real value; entering real mode moves real_origin back by now. For example, virtual_now at
  // 20,000,000 puts real_origin 2 s before the present instant.
  int64_t now = InterruptTimeLocked(d);
  d.mode = mode;
  if (mode == ClockMode::Virtual) {
    d.virtual_now = now;
  } else {
    d.real_origin = std::chrono::steady_clock::now() - std::chrono::nanoseconds(now * 100);
  }
}

ClockMode GetClockMode() {
  ntk::DispatcherGuard lock;
  return D().mode;
}

int64_t SystemTime() {
  ntk::DispatcherGuard lock;
  return SystemTimeLocked(D());
}

int64_t InterruptTime() {
  ntk::DispatcherGuard lock;
  return InterruptTimeLocked(D());
}

void AdvanceClock(int64_t delta) {
  Dispatcher& d = D();
  ntk::DispatcherGuard lock;
  if (d.mode != ClockMode::Virtual || delta <= 0) return;
  d.virtual_now += delta;
  // Wakes each timed waiter whose deadline has been reached, earliest first. Unlike AdvanceLocked,
  // it does not stop when a thread becomes runnable.
  for (Waiter* w; (w = d.waiting.EarliestTimed()) && w->deadline <= d.virtual_now;) WakeLocked(d, w, STATUS_TIMEOUT);
}

void HoldWaits(PVOID object, bool hold) {
  Dispatcher& d = D();
  ntk::DispatcherGuard lock;
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  if (hold) {
    d.held.insert(header);
    return;
  }
  // Lifting the hold reruns SignalLocked, so waits queued while the object was held are served now
  // if it is signalled.
  d.held.erase(header);
  ntk::SignalLocked(header);
}

uint64_t DelayCount() {
  ntk::DispatcherGuard lock;
  return D().delay_count;
}

int64_t DelayTotal() {
  ntk::DispatcherGuard lock;
  return D().delay_total;
}

void SetTimeoutHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_timeout_hook_lock);
  g_timeout_hook = std::move(hook);
}

KernelThreadScope::KernelThreadScope() {
  _KTHREAD* self = ntk::CurrentThread();
  ntk::DispatcherGuard lock;
  // The thread counts as running for the scope's life, so the virtual clock waits for it. The
  // destructor uncounts it and may let time jump.
  MarkCounted(D(), self);
}

KernelThreadScope::~KernelThreadScope() {
  _KTHREAD* self = ntk::CurrentThread();
  ntk::DispatcherGuard lock;
  ntk::UncountThreadLocked(self);
}

}  // namespace harness::nt
