// The device worker: wakes on its semaphore (or every 5 seconds while it has housekeeping) to
// write the instance entries, ask for selective suspend while no filter is open, wake the
// camera after a long idle time, trigger the still pin for a buffered still, and run the
// snapshot handshake with the companion application through SnapShotState.
#include "capture_device.h"
#include "snapshot.h"
#include "still_pin.h"

namespace {

constexpr LONGLONG kWorkerTimeout = -50000000;  // 5 s, relative, in 100 ns
constexpr LONGLONG kAnswerPoll = -500000;       // 50 ms
constexpr LONGLONG kSlowAnswerPoll = -1000000;  // 100 ms
constexpr ULONG kIdleTicksBeforeWake = 96;

void Pause(LONGLONG interval) {
  LARGE_INTEGER delay;
  delay.QuadPart = interval;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

BOOLEAN AnyPinRuns(PDEVICE_EXTENSION pDevExt) {
  return ReadAcquire(&pDevExt->m_VideoStreamState) == KSSTATE_RUN ||
         ReadAcquire(&pDevExt->m_TsStreamState) == KSSTATE_RUN;
}

}  // namespace

void WorkerThreadRoutine(PVOID context) {
  auto* camera = static_cast<CUsbCamera*>(context);
  if (camera) {
    camera->WorkerThread();
    WriteUCharRelease(&camera->m_bWorkerStop, FALSE);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS CUsbCamera::WorkerThread() {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  for (;;) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = kWorkerTimeout;
    const BOOLEAN forever = m_bInstanceIndexWritten && pDevExt->SuspendEnable == 0;
    NTSTATUS status =
        KeWaitForSingleObject(&m_WorkerSemaphore, Executive, KernelMode, FALSE, forever ? NULL : &timeout);
    if (ReadUCharAcquire(&m_bWorkerStop)) {
      InterlockedExchange(reinterpret_cast<LONG*>(&m_SnapshotFlags), 0);
      return status;
    }
    if (!m_bInstanceIndexWritten) {
      WriteInstanceIndex(m_InstanceIndex);
      continue;
    }
    if (ReadAcquire(&m_bZoomBusy)) continue;
    if (status == STATUS_TIMEOUT) {
      WorkerIdlePass();
      continue;
    }
    if (InterlockedAnd(reinterpret_cast<LONG*>(&m_SnapshotFlags), ~SNAPSHOT_STILL_CAPTURED) & SNAPSHOT_STILL_CAPTURED) {
      if (pDevExt->m_pStillPinContext) TriggerStillPin(static_cast<PSTILL_PIN_CONTEXT>(pDevExt->m_pStillPinContext));
      continue;
    }
    WorkerSnapshotPass();
  }
}

// Selective suspend: ask for the idle notification while no filter is open, and bring the
// camera back to D0 once it has been idle for 97 time-outs.
void CUsbCamera::WorkerIdlePass() {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  if (!pDevExt->SuspendEnable || !pDevExt->m_bIdleAllowed) return;
  const LONG state = pDevExt->DevicePowerState;
  if (state == PowerDeviceD0) {
    if (ReadAcquire(&pDevExt->m_OpenFilterCount) == 0) SubmitIdleRequest();
    return;
  }
  if ((state == 0 || state == PowerDeviceD2) && m_IdleTicks != 0) {
    DbgPrint("m_pDevExt->DevicePowerState: %d", state);
    if (m_IdleTicks++ > kIdleTicksBeforeWake) RequestDevicePower(PowerDeviceD0, TRUE);
  }
}

// One step of the handshake with the companion application.
void CUsbCamera::WorkerSnapshotPass() {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  switch (ReadULongAcquire(&m_SnapShotState)) {
    case SNAPSHOT_STATE_APP_ANSWERED:
      ReadSnapShotState();
      if (AnyPinRuns(pDevExt)) {
        SetSnapShotState(SNAPSHOT_STATE_STREAMING);
      } else {
        Pause(kAnswerPoll);
        KeReleaseSemaphore(&m_WorkerSemaphore, IO_NO_INCREMENT, 1, FALSE);
      }
      break;
    case SNAPSHOT_STATE_STREAMING:
      // Only a file written whole is announced; a wake-up left over from an earlier release
      // must not take the buffered still for a finished file.
      if (ReadUCharAcquire(&m_bStillReady) &&
          (InterlockedAnd(reinterpret_cast<LONG*>(&m_SnapshotFlags), ~SNAPSHOT_FILE_WRITTEN) & SNAPSHOT_FILE_WRITTEN)) {
        WriteUCharRelease(&m_bStillReady, FALSE);
        if (!pDevExt->m_pStillPinContext) {
          SetSnapShotState(SNAPSHOT_STATE_FILE_READY);
          KeReleaseSemaphore(&m_WorkerSemaphore, IO_NO_INCREMENT, 1, FALSE);
        }
      }
      break;
    case SNAPSHOT_STATE_FILE_READY:
      ReadSnapShotState();
      if (ReadULongAcquire(&m_SnapShotState) != SNAPSHOT_STATE_APP_ANSWERED) WriteUCharRelease(&m_bStillReady, FALSE);
      Pause(kAnswerPoll);
      KeReleaseSemaphore(&m_WorkerSemaphore, IO_NO_INCREMENT, 1, FALSE);
      break;
    case SNAPSHOT_STATE_APP_ANSWERED_SLOW:
      if (AnyPinRuns(pDevExt)) {
        SetSnapShotState(SNAPSHOT_STATE_STREAMING);
      } else {
        Pause(kSlowAnswerPoll);
        ReadSnapShotState();
        KeReleaseSemaphore(&m_WorkerSemaphore, IO_NO_INCREMENT, 1, FALSE);
      }
      break;
    default:
      break;
  }
}
