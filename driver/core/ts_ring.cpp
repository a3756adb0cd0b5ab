// The transport-stream ring: appends wrap at the ring's end and never look at the read
// position, so a reader more than a ring behind loses the oldest bytes. The fill count is
// the caller's to add.
#include "usb_camera.h"

void CUsbCamera::AppendTsRing(const UCHAR* data, ULONG length) {
  if (!m_pTsRing || length == 0) return;
  ULONG size = m_FrameBufferSize;
  if (length > size) {  // only the newest ring's worth can be kept
    data += length - size;
    length = size;
  }
  ULONG write = static_cast<ULONG>(ReadAcquire(reinterpret_cast<LONG*>(&m_TsWriteIndex)));
  if (write >= size) write = 0;
  if (write + length > size) {
    ULONG first = size - write;
    RtlCopyMemory(m_pTsRing + write, data, first);
    RtlCopyMemory(m_pTsRing, data + first, length - first);
    write = length - first;
  } else {
    RtlCopyMemory(m_pTsRing + write, data, length);
    write += length;
    if (write == size) write = 0;
  }
  InterlockedExchange(reinterpret_cast<LONG*>(&m_TsWriteIndex), static_cast<LONG>(write));
}
