// The transport-stream ring: appends wrap at the ring's end and never look at the read
// position, so a reader more than a ring behind loses the oldest bytes. The fill count is
// the caller's to add, through AddTsFill.
//
// Bytes that enter while privacy is on are the camera's scene of that time: no read hands
// them out, also when the application reads them only once privacy is off. Each such add
// first counts every byte ahead of the reader, its own included, as withheld; the reader
// withholds its reads while that count lasts and takes what it read off it. The count errs
// only high: a writer that reads the fill before a read's bytes are off it counts them too,
// and the reader takes its bytes off the count before it takes them off the fill.
#include "usb_camera.h"

#include "ts_mux.h"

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

// One writer at a time (the completion routine or the multiplexer thread) adds what it
// appended, with privacyTime set for bytes of a frame the camera sent while privacy was on;
// the fill after the add.
LONG CUsbCamera::AddTsFill(ULONG bytes, BOOLEAN privacyTime) {
  if (bytes != 0 && (privacyTime || PrivacyOn(m_pDevExt))) {
    InterlockedExchange(&m_TsWithheld, ReadAcquire(&m_TsFill) + static_cast<LONG>(bytes));
  }
  return InterlockedAdd(&m_TsFill, static_cast<LONG>(bytes));
}

// TRUE when bytes of privacy time lie ahead of the reader. *drop is how many of the `available`
// bytes the reader drops to be rid of them: as many as it can of them at once, in whole
// transport packets, so that the stream goes on at a packet's start.
BOOLEAN CUsbCamera::TsBytesWithheld(ULONG available, PULONG drop) {
  const LONG withheld = ReadAcquire(&m_TsWithheld);
  *drop = 0;
  if (withheld <= 0) return FALSE;
  const ULONG packets = (static_cast<ULONG>(withheld) + TS_PACKET_SIZE - 1) / TS_PACKET_SIZE;
  const ULONG whole = available / TS_PACKET_SIZE;
  *drop = (packets < whole ? packets : whole) * TS_PACKET_SIZE;
  return TRUE;
}

// The reader has read `bytes` more from the ring, before it takes them off the fill.
void CUsbCamera::PassWithheldTsBytes(ULONG bytes) {
  LONG seen = ReadAcquire(&m_TsWithheld);
  while (seen > 0) {
    const LONG left = seen > static_cast<LONG>(bytes) ? seen - static_cast<LONG>(bytes) : 0;
    const LONG before = InterlockedCompareExchange(&m_TsWithheld, left, seen);
    if (before == seen) return;
    seen = before;
  }
}

// Takes `bytes` from the reader's end of the ring: into output, or dropped when it is NULL.
void CUsbCamera::TakeTsBytes(PUCHAR output, ULONG bytes) {
  const ULONG size = m_FrameBufferSize;
  ULONG read = m_TsReadIndex < size ? m_TsReadIndex : 0;
  if (bytes > size) bytes = size;
  if (output) {
    const ULONG firstPiece = bytes < size - read ? bytes : size - read;
    RtlCopyMemory(output, m_pTsRing + read, firstPiece);
    RtlCopyMemory(output + firstPiece, m_pTsRing, bytes - firstPiece);
  }
  read += bytes;
  if (read >= size) read -= size;
  m_TsReadIndex = read;
  PassWithheldTsBytes(bytes);
  InterlockedExchangeAdd(&m_TsFill, -static_cast<LONG>(bytes));
}
