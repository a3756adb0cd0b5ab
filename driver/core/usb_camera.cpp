// CUsbCamera: construction, initialisation and teardown of the camera object.
#include "usb_camera.h"

namespace {
constexpr LONG kWorkerSemaphoreLimit = 0x7FFFFFFF;
}  // namespace

CUsbCamera::CUsbCamera() : CUsbDevice() {
  KeInitializeEvent(&m_SecondStreamEvent, NotificationEvent, FALSE);
  KeInitializeSemaphore(&m_WorkerSemaphore, 0, kWorkerSemaphoreLimit);
}

NTSTATUS CUsbCamera::Initialize(PDEVICE_EXTENSION pDevExt, PDEVICE_OBJECT lowerDeviceObject,
                                PDEVICE_OBJECT physicalDeviceObject) {
  SetLowerDeviceObject(lowerDeviceObject);
  m_pPhysicalDeviceObject = physicalDeviceObject;
  NTSTATUS status = ConfigureDevice(pDevExt);
  if (!NT_SUCCESS(status)) return status;
  if (m_pInterfaceInfo[1]) status = SelectAlternateSetting(0, 1);
  return status;
}

void CUsbCamera::Cleanup() {
  if (m_pWorkerThread) {
    WriteUCharRelease(&m_bWorkerStop, TRUE);
    KeReleaseSemaphore(&m_WorkerSemaphore, IO_NO_INCREMENT, 1, FALSE);
    KeWaitForSingleObject(m_pWorkerThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(m_pWorkerThread);
    m_pWorkerThread = NULL;
  }
  FreeDescriptors();
  ClearConfigured();
}

NTSTATUS CUsbCamera::AbortAllPipes() { return STATUS_SUCCESS; }

LONG CUsbCamera::GetOutstandingIsoCount() { return m_VideoIsoPending + m_SecondIsoPending; }
