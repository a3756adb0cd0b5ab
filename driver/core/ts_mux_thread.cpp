// The transport-stream multiplexer thread: while the transport-stream pin streams with the
// multiplexer on, it takes each full second-stream frame slot (the camera's H.264 frames),
// advances the multiplexer's 90 kHz clock by the time since the last frame, packs the frame
// into transport packets and appends them to the ring that the pin's reads drain.
//
// The thread is stopped by a handshake (both stop flags set, the semaphore released, then at
// most 52 waits of 100 ms for the thread to clear its flag). Its object stays referenced so
// that a start never runs a second thread beside one that missed its stop, and teardown waits
// for the thread itself before the camera object goes.
#include "capture_device.h"
#include "ts_mux.h"

namespace {

constexpr KPRIORITY kTsThreadPriority = 16;
constexpr ULONG kSkippedFrameLength = 100;  // frames this short are not multiplexed
constexpr int kStopPauses = 52;
constexpr LONGLONG kStopPause = -1000000;  // 100 ms
constexpr SHORT kStopFlag = 0x0001;        // m_bTsStop, the first byte
constexpr SHORT kStopBoth = 0x0101;        // m_bTsStop and m_bTsStopRequested

SHORT StopFlags(const CUsbCamera* camera) { return __atomic_load_n(&camera->m_TsStopFlags, __ATOMIC_ACQUIRE); }

// Clears m_bTsStop when it is set; TRUE when it was.
BOOLEAN TakeStopFlag(CUsbCamera* camera) {
  SHORT flags = StopFlags(camera);
  while (flags & kStopFlag) {
    SHORT seen = InterlockedCompareExchange16(&camera->m_TsStopFlags, static_cast<SHORT>(flags & ~kStopFlag), flags);
    if (seen == flags) return TRUE;
    flags = seen;
  }
  return FALSE;
}

// 100 ns units to 90 kHz ticks, truncated. A clock base later than now (a reader's time-out
// stamped it meanwhile) gives no step rather than a step backwards.
ULONGLONG ClockStep(LONGLONG base, LONGLONG now) {
  if (now <= base) return 0;
  return static_cast<ULONGLONG>(now - base) * 9 / 1000;
}

ULONG TsReadSize(CUsbCamera* camera) {
  LONG pin = camera->m_pDevExt->m_TsPinIndex;
  if (pin < 0 || pin >= PIN_COUNT) return 0;
  return static_cast<ULONG>(ReadAcquire(reinterpret_cast<LONG*>(&camera->m_ReadSize[pin])));
}

}  // namespace

void CUsbCamera::TsMuxThread(PVOID context) {
  auto* camera = static_cast<CUsbCamera*>(context);
  KeSetPriorityThread(KeGetCurrentThread(), kTsThreadPriority);
  for (;;) {
    PFRAME_SLOT slot = camera->AcquireFrameSlot(FRAME_SLOT_READ, FRAME_STREAM_SECOND);
    if (!slot) KeWaitForSingleObject(&camera->m_TsSemaphore, Executive, KernelMode, FALSE, NULL);
    if (TakeStopFlag(camera)) PsTerminateSystemThread(STATUS_SUCCESS);
    if (!slot) slot = camera->AcquireFrameSlot(FRAME_SLOT_READ, FRAME_STREAM_SECOND);
    if (!slot) continue;
    camera->MuxTsFrame(*slot);
    camera->SignalTsReader();
    camera->ReleaseFrameSlot(FRAME_SLOT_READ, FRAME_STREAM_SECOND);
  }
}

// One frame into the ring. A frame of 100 bytes or less, and one whose packets would not fit
// the packet buffer, is skipped: neither the clock nor the frame number moves. A frame the
// camera sent while privacy was on is withheld from the reads even when it is packed after
// privacy went off.
void CUsbCamera::MuxTsFrame(const FRAME_SLOT& slot) {
  if (slot.Length <= kSkippedFrameLength || !slot.Buffer || !m_pTsPacketBuffer) return;
  if (TS_MuxedSize(m_TsFrameIndex, slot.Length) > m_FrameBufferSize) return;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  LONGLONG base = InterlockedExchange64(&m_TsClockBase, now.QuadPart);
  TS_AdvanceClock(ClockStep(base, now.QuadPart));
  ULONG count = 0;
  TS_MuxFrame(m_TsFrameIndex, slot.Buffer, slot.Length, m_pTsPacketBuffer, m_FrameBufferSize, &count);
  m_TsFrameIndex = static_cast<SHORT>(static_cast<USHORT>(m_TsFrameIndex) + 1);
  AppendTsRing(m_pTsPacketBuffer, count);
  AddTsFill(count, slot.PrivacyTime);
}

// Wakes the reader once the ring holds more than one read (every time while no read has
// set the read size yet).
void CUsbCamera::SignalTsReader() {
  if (static_cast<ULONG>(ReadAcquire(&m_TsFill)) > TsReadSize(this)) {
    KeSetEvent(&m_SecondStreamEvent, IO_NO_INCREMENT, FALSE);
  }
}

BOOLEAN CUsbCamera::TsMuxThreadEnded() {
  if (!m_pTsThread) return TRUE;
  LARGE_INTEGER now;
  now.QuadPart = 0;
  return KeWaitForSingleObject(m_pTsThread, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
}

NTSTATUS CUsbCamera::StartTsMuxThread() {
  if (m_pTsThread && !TsMuxThreadEnded()) {
    // Still running from a pause: stop it first. One that missed its stop is not joined by a
    // second thread; it ends as soon as it runs again, and a later start makes a new one.
    if (!(StopFlags(this) & ~kStopFlag)) StopTsMuxThread();
    if (StopFlags(this) & kStopFlag) return STATUS_DEVICE_BUSY;
    KeWaitForSingleObject(m_pTsThread, Executive, KernelMode, FALSE, NULL);  // it took its stop and is ending
  }
  if (m_pTsThread) {
    ObDereferenceObject(m_pTsThread);
    m_pTsThread = NULL;
  }
  InterlockedExchange16(&m_TsStopFlags, 0);
  HANDLE thread;
  NTSTATUS status = PsCreateSystemThread(&thread, 0, NULL, NULL, NULL, TsMuxThread, this);
  if (!NT_SUCCESS(status)) return status;
  ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &m_pTsThread, NULL);
  ZwClose(thread);
  return STATUS_SUCCESS;
}

// The stop handshake, once per started thread. Without a thread (its creation failed) there
// is nobody to wait for.
void CUsbCamera::StopTsMuxThread() {
  if (!m_bTsMuxOn || (StopFlags(this) & ~kStopFlag) || !m_pTsThread) return;
  InterlockedExchange16(&m_TsStopFlags, kStopBoth);
  KeReleaseSemaphore(&m_TsSemaphore, IO_NO_INCREMENT, 1, FALSE);
  for (int i = 0; i < kStopPauses && (StopFlags(this) & kStopFlag); ++i) {
    LARGE_INTEGER pause;
    pause.QuadPart = kStopPause;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
  }
}

// Teardown: the handshake as a stop does it, then the thread's own end, however long it
// takes, before the camera object and its buffers go.
void CUsbCamera::EndTsMuxThread() {
  if (!m_pTsThread) return;
  StopTsMuxThread();
  if (!TsMuxThreadEnded()) {
    InterlockedExchange16(&m_TsStopFlags, kStopBoth);
    KeReleaseSemaphore(&m_TsSemaphore, IO_NO_INCREMENT, 1, FALSE);
    KeWaitForSingleObject(m_pTsThread, Executive, KernelMode, FALSE, NULL);
  }
  ObDereferenceObject(m_pTsThread);
  m_pTsThread = NULL;
}
