// Media events, asynchronous results, the work queue that invokes callbacks, and the
// event queue. Callbacks of BeginGetEvent run on the work queue's own thread, never on
// the thread that queued the event.
#include <condition_variable>
#include <deque>
#include <functional>
#include <new>
#include <thread>

#include "mf_objects.h"

namespace mfimpl {
namespace {

class MediaEvent final : public AttributesImpl<IMFMediaEvent>, Counted {
 public:
  MediaEvent(MediaEventType type, REFGUID extended, HRESULT status) : type_(type), extended_(extended), status_(status) {
    PropVariantInit(&value_);
  }
  ~MediaEvent() { PropVariantClear(&value_); }
  // A null value leaves the event's value empty.
  HRESULT SetValue(const PROPVARIANT* value) { return value ? PropVariantCopy(&value_, value) : S_OK; }
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IUnknown and IMFAttributes are answered with the IMFMediaEvent pointer, so all three give
    // the same address.
    if (riid == IID_IUnknown || riid == IID_IMFAttributes) return Answer<IMFMediaEvent>(this, IID_IMFMediaEvent, ppv) ? S_OK : E_NOINTERFACE;
    return Answer<IMFMediaEvent>(this, riid, ppv) ? S_OK : E_NOINTERFACE;
  }
  MFIMPL_IUNKNOWN(MediaEvent)
  STDMETHODIMP GetType(MediaEventType* type) override {
    if (!type) return E_POINTER;
    *type = type_;
    return S_OK;
  }
  STDMETHODIMP GetExtendedType(GUID* extended) override {
    if (!extended) return E_POINTER;
    *extended = extended_;
    return S_OK;
  }
  STDMETHODIMP GetStatus(HRESULT* status) override {
    if (!status) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  STDMETHODIMP GetValue(PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    // The caller receives its own copy and must clear it.
    return PropVariantCopy(value, &value_);
  }

 private:
  MediaEventType type_;
  GUID extended_;
  HRESULT status_;
  PROPVARIANT value_;
};

class AsyncResult final : public IMFAsyncResult, Counted {
 public:
  // Holds a reference on object and on state, released in the destructor.
  AsyncResult(IUnknown* object, IUnknown* state, HRESULT status) : object_(object), state_(state), status_(status) {
    if (object_) object_->AddRef();
    if (state_) state_->AddRef();
  }
  ~AsyncResult() {
    if (object_) object_->Release();
    if (state_) state_->Release();
  }
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) return Answer<IMFAsyncResult>(this, IID_IMFAsyncResult, ppv) ? S_OK : E_NOINTERFACE;
    return Answer<IMFAsyncResult>(this, riid, ppv) ? S_OK : E_NOINTERFACE;
  }
  MFIMPL_IUNKNOWN(AsyncResult)
  STDMETHODIMP GetState(IUnknown** state) override {
    if (!state) return E_POINTER;
    *state = state_;
    // A missing state gives E_POINTER after *state has been set to null.
    if (!state_) return E_POINTER;
    state_->AddRef();
    return S_OK;
  }
  STDMETHODIMP GetStatus() override { return status_; }
  STDMETHODIMP SetStatus(HRESULT status) override {
    status_ = status;
    return S_OK;
  }
  STDMETHODIMP GetObject(IUnknown** object) override {
    if (!object) return E_POINTER;
    *object = object_;
    if (!object_) return E_POINTER;
    object_->AddRef();
    return S_OK;
  }
  // Returns state without adding a reference; the pointer is only good while this result lives.
  STDMETHODIMP_(IUnknown*) GetStateNoAddRef() override { return state_; }

 private:
  IUnknown* object_;
  IUnknown* state_;
  std::atomic<HRESULT> status_;
};

// One thread, started on first use, that runs callbacks in the order they were posted. It
// lives as long as the process: at exit it is neither joined nor asked to run what is still
// queued (that work may belong to a module or object already gone).
class WorkQueue {
 public:
  // References are taken before queuing and released by Run after Invoke returns, so both outlive
  // the caller's references. The thread is started under the lock, so only one is ever created.
  void Post(IMFAsyncCallback* callback, IMFAsyncResult* result) {
    callback->AddRef();
    result->AddRef();
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    work_.emplace_back(callback, result);
    wake_.notify_one();
  }

 private:
  [[noreturn]] void Run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
      // Sleeps until Post adds work; the predicate also covers wakeups with nothing queued.
      wake_.wait(guard, [this] { return !work_.empty(); });
      auto [callback, result] = work_.front();
      work_.pop_front();
      // The lock is dropped during Invoke so a callback can Post more work, for example through
      // BeginGetEvent, without deadlocking on lock_.
      guard.unlock();
      callback->Invoke(result);
      result->Release();
      callback->Release();
      guard.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::pair<IMFAsyncCallback*, IMFAsyncResult*>> work_;
  bool started_ = false;
};

WorkQueue& Work() {
  // Allocated and never deleted, so no destructor runs at exit while the detached thread may still
  // wait on the mutex and condition variable.
  static WorkQueue* queue = new WorkQueue;
  return *queue;
}

// Invokes callback with a result carrying event (which may be NULL) and status.
void Dispatch(IMFAsyncCallback* callback, IUnknown* state, IMFMediaEvent* event, HRESULT status) {
  // The result starts with one reference. Post takes its own, and this Release drops the
  // creator's, leaving the work queue as sole owner.
  auto* result = new AsyncResult(event, state, status);
  Work().Post(callback, result);
  result->Release();
}

class EventQueue final : public IMFMediaEventQueue, Counted {
 public:
  ~EventQueue() { DropAll(); }
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) return Answer<IMFMediaEventQueue>(this, IID_IMFMediaEventQueue, ppv) ? S_OK : E_NOINTERFACE;
    return Answer<IMFMediaEventQueue>(this, riid, ppv) ? S_OK : E_NOINTERFACE;
  }
  MFIMPL_IUNKNOWN(EventQueue)

  // Waits for an event unless MF_EVENT_FLAG_NO_WAIT; one waiter at a time.
  STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override {
    if (!event) return E_POINTER;
    *event = nullptr;
    std::unique_lock<std::mutex> guard(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
    // A pending BeginGetEvent or another blocked GetEvent makes this call fail instead of
    // competing for the next event.
    if (callback_ || waiting_) return MF_E_MULTIPLE_SUBSCRIBERS;
    if (events_.empty() && (flags & MF_EVENT_FLAG_NO_WAIT)) return MF_E_NO_EVENTS_AVAILABLE;
    waiting_ = true;
    // The wait releases lock_, so QueueEvent can add an event or Shutdown can end the wait.
    // waiting_ stays set meanwhile, so other readers are refused.
    arrived_.wait(guard, [this] { return shutdown_ || !events_.empty(); });
    waiting_ = false;
    if (shutdown_) return MF_E_SHUTDOWN;
    *event = events_.front();
    // The reference taken in QueueEvent passes to the caller with the event.
    events_.pop_front();
    return S_OK;
  }

  STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
    if (!callback) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
    if (callback_ || waiting_) return MF_E_MULTIPLE_BEGIN;
    // A queued event is handed over at once through the work queue. The queue's reference is
    // released after Dispatch because the result holds its own.
    if (!events_.empty()) {
      IMFMediaEvent* event = events_.front();
      events_.pop_front();
      Dispatch(callback, state, event, S_OK);
      event->Release();
      return S_OK;
    }
    // Otherwise callback and state are kept, each with a reference, until QueueEvent or Shutdown
    // completes them.
    callback_ = callback;
    callback_->AddRef();
    state_ = state;
    if (state_) state_->AddRef();
    return S_OK;
  }

  STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
    if (!result || !event) return E_POINTER;
    *event = nullptr;
    // A result from Shutdown carries MF_E_SHUTDOWN and no event, so the status is checked first.
    HRESULT hr = result->GetStatus();
    if (FAILED(hr)) return hr;
    IUnknown* object = nullptr;
    hr = result->GetObject(&object);
    if (FAILED(hr)) return hr;
    // QueryInterface gives the caller its own reference; the one from GetObject is dropped next.
    hr = object->QueryInterface(IID_IMFMediaEvent, reinterpret_cast<void**>(event));
    object->Release();
    return hr;
  }

  STDMETHODIMP QueueEvent(IMFMediaEvent* event) override {
    if (!event) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    if (shutdown_) return MF_E_SHUTDOWN;
    // A pending callback takes the event directly and is then cleared, so the next event is stored
    // until another BeginGetEvent. Dispatch only queues work, so the callback runs later on the
    // work thread, not under lock_.
    if (callback_) {
      Dispatch(callback_, state_, event, S_OK);
      ReleasePending();
      return S_OK;
    }
    // The stored pointer keeps this reference until GetEvent hands it out or Shutdown or the
    // destructor releases it.
    event->AddRef();
    events_.push_back(event);
    arrived_.notify_all();
    return S_OK;
  }

  STDMETHODIMP QueueEventParamVar(MediaEventType met, REFGUID extended, HRESULT status, const PROPVARIANT* value) override {
    IMFMediaEvent* event = nullptr;
    HRESULT hr = MFCreateMediaEvent(met, extended, status, value, &event);
    if (FAILED(hr)) return hr;
    hr = QueueEvent(event);
    // QueueEvent took its own reference if it kept the event, so the creation reference is dropped
    // whatever the result.
    event->Release();
    return hr;
  }

  STDMETHODIMP QueueEventParamUnk(MediaEventType met, REFGUID extended, HRESULT status, IUnknown* unknown) override {
    // The PROPVARIANT is never cleared because it borrows the caller's pointer; the event's copy
    // takes its own reference through PropVariantCopy.
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_UNKNOWN;
    value.punkVal = unknown;
    return QueueEventParamVar(met, extended, status, &value);
  }

  // Drops the queued events; a pending BeginGetEvent is completed with MF_E_SHUTDOWN.
  STDMETHODIMP Shutdown() override {
    std::lock_guard<std::mutex> guard(lock_);
    // A repeated Shutdown succeeds without effect; afterwards GetEvent, BeginGetEvent and
    // QueueEvent return MF_E_SHUTDOWN.
    if (shutdown_) return S_OK;
    shutdown_ = true;
    if (callback_) Dispatch(callback_, state_, nullptr, MF_E_SHUTDOWN);
    ReleasePending();
    for (auto* e : events_) e->Release();
    events_.clear();
    // Wakes a thread blocked in GetEvent, which then returns MF_E_SHUTDOWN.
    arrived_.notify_all();
    return S_OK;
  }

 private:
  void ReleasePending() {
    if (callback_) callback_->Release();
    if (state_) state_->Release();
    callback_ = nullptr;
    state_ = nullptr;
  }
  void DropAll() {
    // A pending callback is released without being invoked.
    ReleasePending();
    for (auto* e : events_) e->Release();
    events_.clear();
  }

  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<IMFMediaEvent*> events_;
  IMFAsyncCallback* callback_ = nullptr;
  IUnknown* state_ = nullptr;
  // True while a thread is blocked in GetEvent; it causes other readers to be refused.
  bool waiting_ = false;
  bool shutdown_ = false;
};

}  // namespace
}  // namespace mfimpl

using namespace mfimpl;

extern "C" {

HRESULT MFCreateEventQueue(IMFMediaEventQueue** ppMediaEventQueue) {
  if (!ppMediaEventQueue) return E_POINTER;
  *ppMediaEventQueue = nullptr;
  if (HRESULT hr = TakeFault(mfharness::MfFault::CreateEventQueue); FAILED(hr)) return hr;
  *ppMediaEventQueue = new (std::nothrow) EventQueue;
  return *ppMediaEventQueue ? S_OK : E_OUTOFMEMORY;
}

HRESULT MFCreateMediaEvent(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus, const PROPVARIANT* pvValue,
                           IMFMediaEvent** ppEvent) {
  if (!ppEvent) return E_POINTER;
  *ppEvent = nullptr;
  if (HRESULT hr = TakeFault(mfharness::MfFault::CreateMediaEvent); FAILED(hr)) return hr;
  auto* event = new (std::nothrow) MediaEvent(met, guidExtendedType, hrStatus);
  if (!event) return E_OUTOFMEMORY;
  HRESULT hr = event->SetValue(pvValue);
  if (FAILED(hr)) {
    event->Release();
    return hr;
  }
  *ppEvent = event;
  return S_OK;
}

}  // extern "C"
