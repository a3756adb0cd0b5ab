// Per-thread IRQL, spin locks and the verifier.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sched.h>
#include <vector>

#include "nt_harness.h"
#include "nt_internal.h"

namespace {

// Keeps IRQL and the list of held spin locks per thread, so every check below applies only to the
// calling thread. A spin lock is a word that holds 0 or an owner token and is taken by
// compare-and-swap. Raising to DISPATCH_LEVEL comes before acquiring, and lowering comes after
// releasing. Misuse goes through Verify to the installed handler, or else prints the message and
// aborts; bug checks always abort.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local std::vector<PKSPIN_LOCK> t_held_locks;

std::mutex g_verifier_mutex;
harness::nt::VerifierHandler g_verifier_handler;

ULONG_PTR LockOwnerToken() {
  // Any non-zero value unique to the thread: the address of a thread-local.
  return reinterpret_cast<ULONG_PTR>(&t_held_locks);
}

void AcquireRaw(PKSPIN_LOCK lock) {
  const ULONG_PTR me = LockOwnerToken();
  // Checked before spinning, since a thread that waits on a lock it already owns would spin
  // forever.
  ntk::Verify(__atomic_load_n(lock, __ATOMIC_RELAXED) != me, "spin lock acquired twice by the same thread");
  for (;;) {
    ULONG_PTR expected = 0;
    // Swaps 0 for the owner token with acquire ordering, yielding the processor between failed
    // tries.
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
    sched_yield();
  }
  t_held_locks.push_back(lock);
}

void ReleaseRaw(PKSPIN_LOCK lock) {
  ntk::Verify(__atomic_load_n(lock, __ATOMIC_RELAXED) == LockOwnerToken(), "spin lock released by a thread that does not hold it");
  ntk::Verify(!t_held_locks.empty() && t_held_locks.back() == lock, "spin lock released out of order");
  // The latest entry for this lock is removed even after an out-of-order report, since a handler
  // may return. next(it).base() is the forward iterator to that same element.
  auto it = std::find(t_held_locks.rbegin(), t_held_locks.rend(), lock);
  if (it != t_held_locks.rend()) t_held_locks.erase(std::next(it).base());
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

}  // namespace

namespace ntk {

void Verify(bool condition, const char* message) {
  if (!condition) harness::nt::VerifierReport(message);
}

}  // namespace ntk

namespace harness::nt {

void SetVerifierHandler(VerifierHandler handler) {
  std::lock_guard<std::mutex> lock(g_verifier_mutex);
  g_verifier_handler = std::move(handler);
}

void VerifierStop(const std::string& message) {
  std::fprintf(stderr, "kernel verifier: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void VerifierReport(const std::string& message) {
  VerifierHandler handler;
  {
    std::lock_guard<std::mutex> lock(g_verifier_mutex);
    // Copied under the mutex and called outside it, so a handler may install another handler or
    // report again without deadlocking.
    handler = g_verifier_handler;
  }
  if (handler) {
    handler(message);
    return;
  }
  VerifierStop(message);
}

}  // namespace harness::nt

KIRQL KeGetCurrentIrql() { return t_irql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  ntk::Verify(NewIrql >= t_irql, "KeRaiseIrql to a lower IRQL");
  *OldIrql = t_irql;
  t_irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
  ntk::Verify(NewIrql <= t_irql, "KeLowerIrql to a higher IRQL");
  t_irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  ntk::Verify(t_irql <= DISPATCH_LEVEL, "KeAcquireSpinLock above DISPATCH_LEVEL");
  // OldIrql receives the level before raising, which the caller passes back to KeReleaseSpinLock.
  KeRaiseIrql(DISPATCH_LEVEL, OldIrql);
  AcquireRaw(SpinLock);
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  ntk::Verify(t_irql == DISPATCH_LEVEL, "KeReleaseSpinLock not at DISPATCH_LEVEL");
  // Release first, so the lock is never held below DISPATCH_LEVEL.
  ReleaseRaw(SpinLock);
  KeLowerIrql(NewIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  ntk::Verify(t_irql == DISPATCH_LEVEL, "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
  AcquireRaw(SpinLock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  ntk::Verify(t_irql == DISPATCH_LEVEL, "KeReleaseSpinLockFromDpcLevel below DISPATCH_LEVEL");
  ReleaseRaw(SpinLock);
}

void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
  char text[160];
  std::snprintf(text, sizeof text, "bug check 0x%08X (%#lx, %#lx, %#lx, %#lx)", BugCheckCode,
                (unsigned long)P1, (unsigned long)P2, (unsigned long)P3, (unsigned long)P4);
  harness::nt::VerifierStop(text);
}

namespace ntk {
// Counts only the calling thread's locks.
size_t HeldSpinLocks() { return t_held_locks.size(); }
}  // namespace ntk
