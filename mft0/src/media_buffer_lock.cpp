// Scoped buffer lock.
#include "media_buffer_lock.h"

namespace qel {

// Holds its own reference to the buffer for its lifetime. The 2D interface is optional, and null
// when the buffer does not offer it.
CMediaBufferLock::CMediaBufferLock(IMFMediaBuffer* buffer) : m_pBuffer(buffer) {
  m_pBuffer->AddRef();
  if (FAILED(m_pBuffer->QueryInterface(IID_IMF2DBuffer, reinterpret_cast<void**>(&m_p2DBuffer)))) {
    m_p2DBuffer = nullptr;
  }
}

CMediaBufferLock::~CMediaBufferLock() {
  // Any active lock is released before the references are dropped.
  Unlock();
  if (m_p2DBuffer) m_p2DBuffer->Release();
  m_pBuffer->Release();
}

HRESULT CMediaBufferLock::Lock(LONG defaultStride, DWORD height, BYTE** scanline0, LONG* pitch) {
  HRESULT hr;
  if (m_p2DBuffer) {
    // A 2D buffer reports its own first scanline and pitch.
    hr = m_p2DBuffer->Lock2D(scanline0, pitch);
  } else {
    BYTE* data = nullptr;
    hr = m_pBuffer->Lock(&data, nullptr, nullptr);
    if (SUCCEEDED(hr)) {
      *pitch = defaultStride;
      *scanline0 = defaultStride < 0 && height > 0
                       ? data + static_cast<size_t>(-static_cast<int64_t>(defaultStride)) * (height - 1)
                       : data;
    }
  }
  m_bLocked = SUCCEEDED(hr);
  return hr;
}

void CMediaBufferLock::Unlock() {
  // Does nothing when not locked. This makes the destructor's call harmless after an explicit
  // Unlock.
  if (!m_bLocked) return;
  if (m_p2DBuffer)
    m_p2DBuffer->Unlock2D();
  else
    m_pBuffer->Unlock();
  m_bLocked = false;
}

}  // namespace qel
