// The device worker: wakes on its semaphore or every 5 seconds until asked to end.
#include "usb_camera.h"

namespace {
constexpr LONGLONG kWorkerTimeout = -50000000;  // 5 s, relative, in 100 ns
}  // namespace

void WorkerThreadRoutine(PVOID context) {
  auto* camera = static_cast<CUsbCamera*>(context);
  while (!ReadUCharAcquire(&camera->m_bWorkerStop)) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = kWorkerTimeout;
    KeWaitForSingleObject(&camera->m_WorkerSemaphore, Executive, KernelMode, FALSE, &timeout);
  }
  WriteUCharRelease(&camera->m_bWorkerStop, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}
