// A pin's reference clock: a counted IKsReferenceClock over the kernel's interrupt time. The
// pin holds one reference while it lives; each KsPinGetReferenceClockInterface hands out one
// more.
#include "ks_internal.h"

namespace ksk {

// The count starts at 1, which is the pin's own reference. pin_ is cleared by Detach under lock_,
// and after that GetState answers KSSTATE_STOP without touching the pin.
class ReferenceClock final : public IKsReferenceClock {
 public:
  explicit ReferenceClock(Pin* pin) : pin_(pin) {}

  NTSTATUS QueryInterface(REFGUID, PVOID* Interface) override {
    *Interface = nullptr;
    return STATUS_NOT_IMPLEMENTED;
  }
  ULONG AddRef() override { return ++refs_; }
  // The last release frees the clock with kClockTag, the tag it was allocated with in
  // KsPinGetReferenceClockInterface.
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) PoolDelete(this, kClockTag);
    return left;
  }
  LONGLONG GetTime() override { return Now(); }
  LONGLONG GetPhysicalTime() override { return Now(); }
  LONGLONG GetCorrelatedTime(PLONGLONG SystemTime) override { return Correlated(SystemTime); }
  LONGLONG GetCorrelatedPhysicalTime(PLONGLONG SystemTime) override { return Correlated(SystemTime); }
  NTSTATUS GetResolution(PKSRESOLUTION Resolution) override {
    Resolution->Granularity = 1;
    Resolution->Error = 0;
    return STATUS_SUCCESS;
  }
  NTSTATUS GetState(PKSSTATE State) override {
    std::lock_guard lock(lock_);
    *State = pin_ ? pin_->state.load() : KSSTATE_STOP;
    return STATUS_SUCCESS;
  }

  void Detach() {
    std::lock_guard lock(lock_);
    pin_ = nullptr;
  }

 private:
  static LONGLONG Now() { return static_cast<LONGLONG>(KeQueryInterruptTime()); }
  static LONGLONG Correlated(PLONGLONG system_time) {
    LONGLONG now = Now();
    *system_time = now;
    return now;
  }

  std::atomic<ULONG> refs_{1};
  std::mutex lock_;
  Pin* pin_;
};

// Detaches before dropping the pin's reference, so holders that still use the clock see
// KSSTATE_STOP instead of a closed pin.
void ReleasePinClock(Pin* pin) {
  std::lock_guard lock(pin->clock_lock);
  if (!pin->clock) return;
  pin->clock->Detach();
  pin->clock->Release();
  pin->clock = nullptr;
}

}  // namespace ksk

// The first call creates the clock. Under clock_lock, concurrent first calls share one clock. Each
// successful call adds a reference that its caller must release.
NTSTATUS KsPinGetReferenceClockInterface(PKSPIN Pin, PIKSREFERENCECLOCK* Interface) {
  ksk::Pin* pin = ksk::PinOf(Pin);
  std::lock_guard lock(pin->clock_lock);
  if (!pin->clock) pin->clock = ksk::PoolNew<ksk::ReferenceClock>(ksk::kClockTag, pin);
  if (!pin->clock) return STATUS_INSUFFICIENT_RESOURCES;
  pin->clock->AddRef();
  *Interface = pin->clock;
  return STATUS_SUCCESS;
}
