// Samples: attributes, buffers, time and duration.
#include <cstring>
#include <new>
#include <optional>

#include "mf_objects.h"

namespace mfimpl {
namespace {

class Sample final : public AttributesImpl<IMFSample>, Counted {
 public:
  // Releases the one reference held for each entry, so a buffer that was added twice is released
  // twice.
  ~Sample() {
    for (auto* buffer : buffers_) buffer->Release();
  }
  // Requests for IUnknown or IMFAttributes are passed to Answer as IID_IMFSample, since IMFSample
  // derives from both. Any other IID is passed on unchanged. *ppv is nulled first, so a refused
  // IID leaves it null.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMFAttributes) return Answer<IMFSample>(this, IID_IMFSample, ppv) ? S_OK : E_NOINTERFACE;
    return Answer<IMFSample>(this, riid, ppv) ? S_OK : E_NOINTERFACE;
  }
  MFIMPL_IUNKNOWN(Sample)

  STDMETHODIMP GetSampleFlags(DWORD* flags) override {
    if (!flags) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    *flags = flags_;
    return S_OK;
  }
  // The flags are stored as given; no bit is checked or interpreted here.
  STDMETHODIMP SetSampleFlags(DWORD flags) override {
    std::lock_guard<std::mutex> guard(lock_);
    flags_ = flags;
    return S_OK;
  }
  // Time and duration are optional: until the matching Set is called, Get returns the MF_E_NO_...
  // code and leaves the caller's value untouched.
  STDMETHODIMP GetSampleTime(LONGLONG* time) override { return ReadTime(time_, time, MF_E_NO_SAMPLE_TIMESTAMP); }
  STDMETHODIMP SetSampleTime(LONGLONG time) override { return WriteTime(time_, time); }
  STDMETHODIMP GetSampleDuration(LONGLONG* duration) override {
    return ReadTime(duration_, duration, MF_E_NO_SAMPLE_DURATION);
  }
  STDMETHODIMP SetSampleDuration(LONGLONG duration) override { return WriteTime(duration_, duration); }
  STDMETHODIMP GetBufferCount(DWORD* count) override {
    if (!count) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    *count = static_cast<DWORD>(buffers_.size());
    return S_OK;
  }
  // The buffer comes back with a reference of its own, which the caller releases. *buffer is
  // nulled first, so an out-of-range index such as 2 on a sample of two buffers leaves it null and
  // returns E_INVALIDARG.
  STDMETHODIMP GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) override {
    if (!buffer) return E_POINTER;
    *buffer = nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    if (index >= buffers_.size()) return E_INVALIDARG;
    *buffer = buffers_[index];
    (*buffer)->AddRef();
    return S_OK;
  }
  STDMETHODIMP ConvertToContiguousBuffer(IMFMediaBuffer** buffer) override;
  // Duplicates are allowed: adding the same buffer twice stores it twice, with two references.
  STDMETHODIMP AddBuffer(IMFMediaBuffer* buffer) override {
    if (!buffer) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    buffer->AddRef();
    buffers_.push_back(buffer);
    return S_OK;
  }
  // Later buffers move down one place: removing index 1 from [A, B, C] leaves [A, C]. Release runs
  // before erase, while the pointer is still in the vector.
  STDMETHODIMP RemoveBufferByIndex(DWORD index) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (index >= buffers_.size()) return E_INVALIDARG;
    buffers_[index]->Release();
    buffers_.erase(buffers_.begin() + index);
    return S_OK;
  }
  STDMETHODIMP RemoveAllBuffers() override {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto* b : buffers_) b->Release();
    buffers_.clear();
    return S_OK;
  }
  // Sums current lengths, not capacities. A buffer whose GetCurrentLength fails adds 0, because
  // length starts at 0 and is added whatever the call returns.
  STDMETHODIMP GetTotalLength(DWORD* total) override {
    if (!total) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    *total = 0;
    for (auto* b : buffers_) {
      DWORD length = 0;
      b->GetCurrentLength(&length);
      *total += length;
    }
    return S_OK;
  }
  STDMETHODIMP CopyToBuffer(IMFMediaBuffer* dest) override;

 private:
  // A time value under the lock; `unset` until it is first set.
  HRESULT ReadTime(const std::optional<LONGLONG>& field, LONGLONG* out, HRESULT unset) {
    if (!out) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    if (!field) return unset;
    *out = *field;
    return S_OK;
  }
  HRESULT WriteTime(std::optional<LONGLONG>& field, LONGLONG value) {
    std::lock_guard<std::mutex> guard(lock_);
    field = value;
    return S_OK;
  }
  HRESULT CopyAll(BYTE* to, DWORD capacity, DWORD* copied);

  // Guards buffers_, time_, duration_ and flags_. std::mutex is not recursive, so a member that
  // holds it must not call another member that locks it.
  std::mutex lock_;
  std::vector<IMFMediaBuffer*> buffers_;
  // Empty until first set; no shown member clears them again.
  std::optional<LONGLONG> time_, duration_;
  DWORD flags_ = 0;
};

// Copies the buffers' current bytes one after the other; called under lock_.
HRESULT Sample::CopyAll(BYTE* to, DWORD capacity, DWORD* copied) {
  *copied = 0;
  // Stops at the first buffer whose Lock fails or that would not fit; bytes already copied stay in
  // `to`, and *copied counts them. With capacity 250 and current lengths 100 and 200, the first is
  // copied (*copied 100) and the second, 200 > 150, gives MF_E_BUFFERTOOSMALL.
  for (auto* b : buffers_) {
    BYTE* data = nullptr;
    DWORD length = 0;
    HRESULT hr = b->Lock(&data, nullptr, &length);
    if (FAILED(hr)) return hr;
    // Written as a subtraction because *copied never exceeds capacity, so capacity - *copied
    // cannot wrap, whereas *copied + length could.
    if (length > capacity - *copied) {
      b->Unlock();
      return MF_E_BUFFERTOOSMALL;
    }
    std::memcpy(to + *copied, data, length);
    *copied += length;
    b->Unlock();
  }
  return S_OK;
}

// One buffer: that buffer. Several: they are joined into one new buffer, which then
// replaces them in the sample.
STDMETHODIMP Sample::ConvertToContiguousBuffer(IMFMediaBuffer** buffer) {
  if (!buffer) return E_POINTER;
  *buffer = nullptr;
  DWORD total = 0;
  // Runs before the guard is taken because GetTotalLength locks lock_ itself; with the guard held
  // first, the non-recursive mutex would deadlock.
  GetTotalLength(&total);
  std::lock_guard<std::mutex> guard(lock_);
  if (buffers_.empty()) return E_UNEXPECTED;
  // With one buffer, that buffer is returned with a new reference; nothing is copied and the
  // sample is unchanged.
  if (buffers_.size() == 1) {
    *buffer = buffers_[0];
    (*buffer)->AddRef();
    return S_OK;
  }
  // Buffers of 100 and 200 bytes give total 300: a 300-byte memory buffer receives the first at
  // offset 0 and the second at offset 100, and its current length becomes 300.
  IMFMediaBuffer* joined = nullptr;
  HRESULT hr = MFCreateMemoryBuffer(total, &joined);
  if (FAILED(hr)) return hr;
  BYTE* data = nullptr;
  DWORD copied = 0;
  joined->Lock(&data, nullptr, nullptr);
  hr = CopyAll(data, total, &copied);
  joined->Unlock();
  // If the copy fails, the new buffer is released and the sample keeps its old buffers.
  if (FAILED(hr)) {
    joined->Release();
    return hr;
  }
  joined->SetCurrentLength(copied);
  // The vector keeps joined's creation reference; the AddRef below is the one handed to the
  // caller.
  for (auto* b : buffers_) b->Release();
  buffers_.assign(1, joined);
  joined->AddRef();
  *buffer = joined;
  return S_OK;
}

STDMETHODIMP Sample::CopyToBuffer(IMFMediaBuffer* dest) {
  if (!dest) return E_POINTER;
  BYTE* data = nullptr;
  DWORD max = 0, copied = 0;
  // dest is locked before lock_ is taken, and its maximum length is the capacity. Its current
  // length is set only when every buffer was copied.
  HRESULT hr = dest->Lock(&data, &max, nullptr);
  if (FAILED(hr)) return hr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    hr = CopyAll(data, max, &copied);
  }
  dest->Unlock();
  return SUCCEEDED(hr) ? dest->SetCurrentLength(copied) : hr;
}

}  // namespace
}  // namespace mfimpl

extern "C" HRESULT MFCreateSample(IMFSample** ppIMFSample) {
  if (!ppIMFSample) return E_POINTER;
  *ppIMFSample = nullptr;
  // TakeFault lets a harness fault make creation fail before anything is allocated.
  if (HRESULT hr = mfimpl::TakeFault(mfharness::MfFault::CreateSample); FAILED(hr)) return hr;
  *ppIMFSample = new (std::nothrow) mfimpl::Sample;
  return *ppIMFSample ? S_OK : E_OUTOFMEMORY;
}
