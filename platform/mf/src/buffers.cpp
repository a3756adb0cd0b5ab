// Memory buffers and two-dimensional buffers. Locks are counted; an Unlock without a
// Lock is refused with MF_E_INVALIDREQUEST.
#include <cstring>
#include <new>

#include "mf_objects.h"

namespace mfimpl {
namespace {

// Bytes, their current length and the lock count of one buffer.
class BufferCore {
 public:
  // Allocates at least one byte, so a zero size still gives a non-null block and Valid() is false
  // only when allocation fails. The trailing () zero-fills the bytes, and max_ keeps the requested
  // size, so Max() of a zero-size buffer is 0.
  explicit BufferCore(size_t size) : bytes_(new (std::nothrow) BYTE[size ? size : 1]()), max_(size) {}
  ~BufferCore() {
    // Locks still held when the buffer dies are removed from the global locked-buffer count, so
    // LockedBuffers() returns to its earlier value even if a caller never unlocked.
    CountLock(-locks_.exchange(0));
    delete[] bytes_;
  }
  bool Valid() const { return bytes_ != nullptr; }
  BYTE* Bytes() const { return bytes_; }
  DWORD Max() const { return static_cast<DWORD>(max_); }
  DWORD Current() const { return current_; }
  // Lengths up to Max() are accepted: with Max 100, 100 succeeds and 101 gets E_INVALIDARG.
  HRESULT SetCurrent(DWORD length) {
    if (length > max_) return E_INVALIDARG;
    current_ = length;
    return S_OK;
  }
  void Lock() {
    ++locks_;
    CountLock(1);
  }
  // Decrements only from a nonzero count. A failed compare_exchange_weak reloads locks and the
  // zero check runs again, so concurrent Unlocks never push the count below zero. The global count
  // drops once per accepted Unlock.
  HRESULT Unlock() {
    long locks = locks_.load();
    do {
      if (locks == 0) return MF_E_INVALIDREQUEST;
    } while (!locks_.compare_exchange_weak(locks, locks - 1));
    CountLock(-1);
    return S_OK;
  }

 private:
  BYTE* bytes_;
  size_t max_;
  std::atomic<DWORD> current_{0};
  std::atomic<long> locks_{0};
};

// The IMFMediaBuffer methods over one BufferCore, shared by both kinds of buffer.
class MediaBuffer : public IMFMediaBuffer {
 public:
  bool Valid() const { return core_.Valid(); }
  // Each successful Lock raises the count by one and needs its own Unlock; max and current are
  // optional.
  STDMETHODIMP Lock(BYTE** data, DWORD* max, DWORD* current) override {
    if (!data) return E_POINTER;
    core_.Lock();
    *data = core_.Bytes();
    if (max) *max = core_.Max();
    if (current) *current = core_.Current();
    return S_OK;
  }
  STDMETHODIMP Unlock() override { return core_.Unlock(); }
  STDMETHODIMP GetCurrentLength(DWORD* length) override {
    if (!length) return E_POINTER;
    *length = core_.Current();
    return S_OK;
  }
  STDMETHODIMP SetCurrentLength(DWORD length) override { return core_.SetCurrent(length); }
  STDMETHODIMP GetMaxLength(DWORD* length) override {
    if (!length) return E_POINTER;
    *length = core_.Max();
    return S_OK;
  }

 protected:
  explicit MediaBuffer(size_t size) : core_(size) {}
  BufferCore core_;
};

class MemoryBuffer final : public MediaBuffer, Counted {
 public:
  explicit MemoryBuffer(DWORD size) : MediaBuffer(size) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IUnknown is answered through the IMFMediaBuffer pointer, so every query for IUnknown yields
    // the same address.
    if (riid == IID_IUnknown) return Answer<IMFMediaBuffer>(this, IID_IMFMediaBuffer, ppv) ? S_OK : E_NOINTERFACE;
    return Answer<IMFMediaBuffer>(this, riid, ppv) ? S_OK : E_NOINTERFACE;
  }
  MFIMPL_IUNKNOWN(MemoryBuffer)
};

// Rows of |pitch| bytes, one after the other in memory; a bottom-up buffer's
// scanline 0 is its last row in memory and its pitch is negative. The contiguous
// form is the memory itself, so Lock and Lock2D share the bytes.
class Buffer2D final : public MediaBuffer, public IMF2DBuffer, Counted {
 public:
  Buffer2D(LONG pitch, DWORD height, bool bottomUp)
      : MediaBuffer(static_cast<size_t>(pitch) * height), pitch_(pitch), height_(height), bottomUp_(bottomUp) {
    // The whole image counts as data from the start, so the current length equals Max().
    core_.SetCurrent(core_.Max());
  }
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) return Answer<IMFMediaBuffer>(this, IID_IMFMediaBuffer, ppv) ? S_OK : E_NOINTERFACE;
    return Answer<IMFMediaBuffer>(this, riid, ppv) || Answer<IMF2DBuffer>(this, riid, ppv) ? S_OK : E_NOINTERFACE;
  }
  MFIMPL_IUNKNOWN(Buffer2D)

  STDMETHODIMP Lock2D(BYTE** scanline0, LONG* pitch) override {
    if (!scanline0 || !pitch) return E_POINTER;
    core_.Lock();
    return GetScanline0AndPitch(scanline0, pitch);
  }
  STDMETHODIMP Unlock2D() override { return core_.Unlock(); }
  STDMETHODIMP GetScanline0AndPitch(BYTE** scanline0, LONG* pitch) override {
    if (!scanline0 || !pitch) return E_POINTER;
    // For a bottom-up buffer, scanline 0 starts the last row. With pitch 640 and height 480 the
    // offset is 640 * 479 = 306560 and the returned pitch is -640. A zero height keeps the offset
    // at 0 rather than wrapping height_ - 1.
    bool lastRow = bottomUp_ && height_ > 0;
    *scanline0 = core_.Bytes() + (lastRow ? static_cast<size_t>(pitch_) * (height_ - 1) : 0);
    *pitch = bottomUp_ ? -pitch_ : pitch_;
    return S_OK;
  }
  STDMETHODIMP IsContiguousFormat(BOOL* contiguous) override {
    if (!contiguous) return E_POINTER;
    *contiguous = TRUE;
    return S_OK;
  }
  // The contiguous form is the whole allocation, so its length is Max(), not the current length.
  STDMETHODIMP GetContiguousLength(DWORD* length) override { return GetMaxLength(length); }
  STDMETHODIMP ContiguousCopyTo(BYTE* dest, DWORD size) override {
    if (!dest) return E_POINTER;
    // The destination must hold the whole image; exactly Max() bytes are copied even when size is
    // larger.
    if (size < core_.Max()) return E_INVALIDARG;
    std::memcpy(dest, core_.Bytes(), core_.Max());
    return S_OK;
  }
  STDMETHODIMP ContiguousCopyFrom(const BYTE* source, DWORD size) override {
    if (!source) return E_POINTER;
    if (size < core_.Max()) return E_INVALIDARG;
    std::memcpy(core_.Bytes(), source, core_.Max());
    return S_OK;
  }

 private:
  LONG pitch_;
  DWORD height_;
  bool bottomUp_;
};

template <class T>
HRESULT Finish(T* buffer, IMFMediaBuffer** out) {
  // Handles a failed nothrow new. If only the byte allocation failed, Release drops the starting
  // reference of 1 and deletes the object. On success that reference passes to the caller.
  if (!buffer) return E_OUTOFMEMORY;
  if (!buffer->Valid()) {
    buffer->Release();
    return E_OUTOFMEMORY;
  }
  *out = buffer;
  return S_OK;
}

}  // namespace
}  // namespace mfimpl

using namespace mfimpl;

extern "C" {

HRESULT MFCreateMemoryBuffer(DWORD cbMaxLength, IMFMediaBuffer** ppBuffer) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = nullptr;
  // An injected fault is returned before anything is allocated, and *ppBuffer stays null.
  if (HRESULT hr = TakeFault(mfharness::MfFault::CreateMemoryBuffer); FAILED(hr)) return hr;
  return Finish(new (std::nothrow) MemoryBuffer(cbMaxLength), ppBuffer);
}

HRESULT MFCreate2DMediaBuffer(DWORD dwWidth, DWORD dwHeight, DWORD dwFourCC, BOOL fBottomUp, IMFMediaBuffer** ppBuffer) {
  if (!ppBuffer) return E_POINTER;
  *ppBuffer = nullptr;
  if (HRESULT hr = TakeFault(mfharness::MfFault::Create2DBuffer); FAILED(hr)) return hr;
  LONG pitch = 0;
  HRESULT hr = MFGetStrideForBitmapInfoHeader(dwFourCC, dwWidth, &pitch);
  if (FAILED(hr)) return hr;
  // The byte count must fit a DWORD because Max() is one: pitch 65536 with height 65536 gives
  // 4294967296, one past the limit, and is refused.
  if (static_cast<UINT64>(pitch) * dwHeight > 0xFFFFFFFFull) return E_INVALIDARG;
  return Finish(new (std::nothrow) Buffer2D(pitch, dwHeight, fBottomUp != FALSE), ppBuffer);
}

}  // extern "C"
