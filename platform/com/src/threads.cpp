// Last error, critical sections, interlocked counters and the thread locale.
#include <atomic>
#include <mutex>
#include <new>

#include "com_harness.h"
#include "windows.h"

namespace {
// Each thread has its own last error and locale. A new thread starts with 0 and
// LOCALE_MACHINE_START.
thread_local DWORD t_lastError = 0;
thread_local LCID t_locale = LOCALE_MACHINE_START;

// Views the caller's LONG as an atomic so the Interlocked functions work on it in place. The cast
// removes volatile, which atomic_ref does not take.
std::atomic_ref<LONG> Atomic(LONG volatile* p) { return std::atomic_ref<LONG>(*const_cast<LONG*>(p)); }
}  // namespace

extern "C" {

DWORD WINAPI GetLastError() { return t_lastError; }
void WINAPI SetLastError(DWORD error) { t_lastError = error; }

// LockState owns a heap recursive_mutex, so one thread may enter repeatedly. DeleteCriticalSection
// frees it and sets LockState back to null.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->LockState = new std::recursive_mutex; }

BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD, DWORD) {
  DWORD error = 0;
  // A fault injected through the harness makes initialisation fail with the error it supplies,
  // leaving no mutex.
  if (comharness::TakeFault(comharness::ComFault::CriticalSectionInit, &error)) {
    cs->LockState = nullptr;
    SetLastError(error);
    return FALSE;
  }
  cs->LockState = new (std::nothrow) std::recursive_mutex;
  if (!cs->LockState) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->LockState)->lock(); }
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex*>(cs->LockState)->unlock(); }

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  delete static_cast<std::recursive_mutex*>(cs->LockState);
  cs->LockState = nullptr;
}

// Returns the new value, e.g. incrementing 4 returns 5.
LONG WINAPI InterlockedIncrement(LONG volatile* value) { return Atomic(value).fetch_add(1) + 1; }
LONG WINAPI InterlockedDecrement(LONG volatile* value) { return Atomic(value).fetch_sub(1) - 1; }
LONG WINAPI InterlockedExchange(LONG volatile* target, LONG value) { return Atomic(target).exchange(value); }
LONG WINAPI InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
  // When the exchange fails, compare_exchange_strong writes the current value into comparand. When
  // it succeeds, comparand already equals that value, so the original value is returned either
  // way.
  Atomic(target).compare_exchange_strong(comparand, exchange);
  return comparand;
}

LCID WINAPI GetThreadLocale() { return t_locale; }
BOOL WINAPI SetThreadLocale(LCID locale) {
  t_locale = locale;
  return TRUE;
}

}  // extern "C"
