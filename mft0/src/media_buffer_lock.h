// Locks one media buffer for a scope: through IMF2DBuffer when the buffer offers it,
// else through IMFMediaBuffer with the caller's default stride.
#pragma once

#include "mfobjects.h"

namespace qel {

class CMediaBufferLock {
 public:
  explicit CMediaBufferLock(IMFMediaBuffer* buffer);
  ~CMediaBufferLock();
  CMediaBufferLock(const CMediaBufferLock&) = delete;
  CMediaBufferLock& operator=(const CMediaBufferLock&) = delete;

  HRESULT Lock(LONG defaultStride, DWORD height, BYTE** scanline0, LONG* pitch);
  void Unlock();

 private:
  IMFMediaBuffer* m_pBuffer;
  IMF2DBuffer* m_p2DBuffer = nullptr;
  bool m_bLocked = false;
};

}  // namespace qel
