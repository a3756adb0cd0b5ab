// Pin processing: serving a pin on a worker thread, processing attempts, the processing
// mutex, the AND gate, and the verifier's check of every return from a process routine. The
// rules are listed under "Pins as this class driver runs them" in ks.h.
#include <nt_harness.h>

#include "ks_internal.h"

namespace ksk {
namespace {

// How long an attempt a process routine made for its own pin waits (100 ns units).
constexpr LONGLONG kSelfAttemptDelay = 10'000;

bool StateAllowsProcessing(const KSPIN& ks) {
  if (ks.DeviceState == KSSTATE_RUN) return true;
  return ks.DeviceState == KSSTATE_PAUSE && !(ks.Descriptor->Flags & KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY);
}

// Caller holds the processing mutex.
bool ReadyToProcess(Pin* pin) {
  const KSPIN& ks = pin->object.ks;
  const KSPIN_DESCRIPTOR_EX* d = ks.Descriptor;
  if (pin->quit || !d->Dispatch || !d->Dispatch->Process || !StateAllowsProcessing(ks)) return false;
  if (__atomic_load_n(&pin->gate.Count, __ATOMIC_ACQUIRE) <= 0) return false;
  return (d->Flags & KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING) || FrameWaiting(pin);
}

// The worker holds the mutex once around the call; anything more is the routine's.
void CheckReturn(Pin* pin) {
  if (KeReadStateMutex(&pin->processing) < 0) {
    harness::nt::VerifierReport("a process routine returned holding the processing mutex");
    while (KeReadStateMutex(&pin->processing) < 0) KeReleaseMutex(&pin->processing, FALSE);
  }
  if (UnlockLeftLeadingEdge(pin)) {
    harness::nt::VerifierReport("a process routine returned with its leading-edge stream pointer locked");
  }
}

NTSTATUS CallProcess(Pin* pin) {
  pin->in_process = true;
  NTSTATUS status = pin->object.ks.Descriptor->Dispatch->Process(&pin->object.ks);
  pin->in_process = false;
  CheckReturn(pin);
  return status;
}

// Calls Process while it answers STATUS_SUCCESS and the pin stays ready. True when the
// routine asked for another attempt for itself.
bool ProcessWhileReady(Pin* pin) {
  NTSTATUS status = STATUS_SUCCESS;
  while (status == STATUS_SUCCESS) {
    KeWaitForSingleObject(&pin->processing, Executive, KernelMode, FALSE, nullptr);
    bool ready = ReadyToProcess(pin);
    if (ready) status = CallProcess(pin);
    KeReleaseMutex(&pin->processing, FALSE);
    if (!ready) break;
  }
  bool again = pin->rearm;
  pin->rearm = false;
  return again;
}

}  // namespace

// Waits only with kernel waits, so the virtual clock counts it.
void ServePin(Pin* pin) {
  pin->worker_thread = KeGetCurrentThread();
  bool self_attempt = false;
  for (;;) {
    LARGE_INTEGER delay;
    delay.QuadPart = -kSelfAttemptDelay;
    KeWaitForSingleObject(&pin->work, Executive, KernelMode, FALSE, self_attempt ? &delay : nullptr);
    if (pin->quit) return;
    self_attempt = ProcessWhileReady(pin);
  }
}

void InitiateProcessing(Pin* pin) {
  if (!(pin->object.ks.Descriptor->Flags & KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING)) {
    KeSetEvent(&pin->work, IO_NO_INCREMENT, FALSE);
  }
}

}  // namespace ksk

void KsPinAcquireProcessingMutex(PKSPIN Pin) {
  KeWaitForSingleObject(&ksk::PinOf(Pin)->processing, Executive, KernelMode, FALSE, nullptr);
}

void KsPinReleaseProcessingMutex(PKSPIN Pin) { KeReleaseMutex(&ksk::PinOf(Pin)->processing, FALSE); }

void KsPinAttemptProcessing(PKSPIN Pin, BOOLEAN) {
  ksk::Pin* pin = ksk::PinOf(Pin);
  if (pin->worker_thread == KeGetCurrentThread() && pin->in_process) {
    pin->rearm = true;
  } else {
    KeSetEvent(&pin->work, IO_NO_INCREMENT, FALSE);
  }
}

PKSGATE KsPinGetAndGate(PKSPIN Pin) { return &ksk::PinOf(Pin)->gate; }
