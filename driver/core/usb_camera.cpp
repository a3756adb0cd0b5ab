// CUsbCamera: construction, initialisation and teardown of the camera object.
#include "usb_camera.h"

#include "capture_device.h"
#include "shell.h"

namespace {

// Largest count a LONG semaphore can hold. The worker semaphore starts at zero, so each
// KeReleaseSemaphore call lets one wait on it through.
constexpr LONG kWorkerSemaphoreLimit = 0x7FFFFFFF;
// Together with kWorkerStopPause, Cleanup waits at most 52 × 100 ms = 5.2 s for the worker stop
// flag to clear.
constexpr int kWorkerStopPauses = 52;
// The value is negative, so KeDelayExecutionThread takes it as a relative interval in 100 ns
// units: 1,000,000 × 100 ns = 100 ms.
constexpr LONGLONG kWorkerStopPause = -1000000;  // 100 ms
WCHAR g_SnapShotStateName[] = u"SnapShotState";

}  // namespace

CUsbCamera::CUsbCamera() : CUsbDevice() {
  m_FrameBufferSize = FRAME_BUFFER_SIZE;
  m_VideoIsoPending = 0;
  m_SecondIsoPending = 0;
  // Zeroing both entries leaves the second one all zero, and that empty entry ends the table for
  // RtlQueryRegistryValues.
  RtlZeroMemory(m_SnapShotStateQuery, sizeof(m_SnapShotStateQuery));
  // DIRECT stores the value straight into EntryContext (m_SnapShotStateQueried). REQUIRED makes
  // the query fail when the value is absent.
  m_SnapShotStateQuery[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
  m_SnapShotStateQuery[0].Name = g_SnapShotStateName;
  m_SnapShotStateQuery[0].EntryContext = &m_SnapShotStateQueried;
  KeInitializeEvent(&m_SecondStreamEvent, NotificationEvent, FALSE);
  // The count starts at zero, so the semaphore is signalled only by explicit releases, such as the
  // one Cleanup issues.
  KeInitializeSemaphore(&m_WorkerSemaphore, 0, kWorkerSemaphoreLimit);
  m_bTsMuxOn = FALSE;
  m_StillResolutionIndex = RESOLUTION_COUNT;  // no still format selected yet
  if (!m_pShell) {
    m_pShell = CShell_Create();
    m_bScaleFrom640x480 = FALSE;
    m_bLowLightProbe = FALSE;
    if (m_pShell) m_pShell->bTnrActive = FALSE;
  }
}

// One isochronous request set: 8 IRPs, URBs and transfer buffers.
NTSTATUS CUsbCamera::BuildIsoContexts(ULONG first, ULONG pinIndex) {
  // Each IRP gets one more stack location than the lower device's stack.
  CCHAR stack = static_cast<CCHAR>(m_pLowerDeviceObject->StackSize + 1);
  ULONG bufferSize = IsoTransferBufferSize();
  for (ULONG i = first; i < first + ISO_CONTEXTS_PER_SET; ++i) {
    ISO_TRANSFER_CONTEXT& context = m_IsoContext[i];
    context.Irp = IoAllocateIrp(stack, FALSE);
    context.Urb = static_cast<PURB>(ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, ISO_URB_SIZE, LUMACAP_TAG_USB));
    context.TransferBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, bufferSize, LUMACAP_TAG_USB));
    context.Owner = this;
    context.PinIndex = pinIndex;
    // Owner and PinIndex are set before this check. A failing allocation returns with the pieces
    // obtained so far still stored, and FreeIsoContexts releases them because it tests each
    // pointer.
    if (!context.Irp || !context.Urb || !context.TransferBuffer) return STATUS_INSUFFICIENT_RESOURCES;
    IoInitializeIrp(context.Irp, IoSizeOfIrp(stack), stack);
    RtlZeroMemory(context.Urb, ISO_URB_SIZE);
    RtlZeroMemory(context.TransferBuffer, bufferSize);
  }
  return STATUS_SUCCESS;
}

void CUsbCamera::FreeIsoContexts(ULONG first) {
  for (ULONG i = first; i < first + ISO_CONTEXTS_PER_SET; ++i) {
    ISO_TRANSFER_CONTEXT& context = m_IsoContext[i];
    if (context.Irp) IoFreeIrp(context.Irp);
    if (context.Urb) ExFreePoolWithTag(context.Urb, LUMACAP_TAG_USB);
    if (context.TransferBuffer) ExFreePoolWithTag(context.TransferBuffer, LUMACAP_TAG_USB);
    // The pointers are reset, so a later call on the same set frees nothing twice.
    context.Irp = NULL;
    context.Urb = NULL;
    context.TransferBuffer = NULL;
  }
}

// Asks the bus to end every request of this object still with it; each then completes
// (cancelled) and is not resubmitted. The IRPs stay allocated until Cleanup.
void CUsbCamera::CancelIsoRequests() {
  // Covers both sets: video at 0..7 and transport stream at 8..15. Only requests flagged in flight
  // that have an allocated IRP are cancelled.
  for (ULONG i = 0; i < 2 * ISO_CONTEXTS_PER_SET; ++i) {
    if (ReadAcquire(&m_IsoInFlight[i]) && m_IsoContext[i].Irp) IoCancelIrp(m_IsoContext[i].Irp);
  }
}

NTSTATUS CUsbCamera::Initialize(PDEVICE_EXTENSION pDevExt, PDEVICE_OBJECT lowerDeviceObject,
                                PDEVICE_OBJECT physicalDeviceObject) {
  // Kept even on the failure below, so Cleanup works on the same extension.
  m_pDevExt = pDevExt;
  if (!pDevExt || !lowerDeviceObject) {
    if (pDevExt) {
      pDevExt->m_ActiveWidth = 0;
      pDevExt->m_ActiveHeight = 0;
    }
    return STATUS_UNSUCCESSFUL;
  }
  // Must come before the chip reads, because the vendor and descriptor requests go to this lower
  // device.
  SetLowerDeviceObject(lowerDeviceObject);
  if (!NT_SUCCESS(ReadChipID())) return STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(ConfigureDevice(pDevExt))) return STATUS_UNSUCCESSFUL;
  UCHAR transferRegister = 0;
  // Reads one byte (write flag 0). Its bit 7 sets m_bLargeTransfer, which must be known before
  // SelectAlternateSetting and BuildIsoContexts choose their transfer sizes.
  if (!NT_SUCCESS(AsicRegisterAccess(0, 1, 0x130D, &transferRegister))) return STATUS_DEVICE_CONFIGURATION_ERROR;
  m_bLargeTransfer = (transferRegister & 0x80) ? 1 : 0;
  if (!NT_SUCCESS(BuildRegistryPaths(physicalDeviceObject))) return STATUS_UNSUCCESSFUL;
  ReadModelOption();
  PUSB_CONFIGURATION_DESCRIPTOR configuration = GetConfigurationDescriptor(0);
  if (configuration) ParseUvcDescriptors(configuration);
  // With the still pin enabled, the pins are video 0, still 1 and transport stream 2. Without it
  // there is no still pin (-1) and the transport stream is pin 1.
  pDevExt->m_StillPinIndex = pDevExt->StillPin_Enable ? 1 : -1;
  pDevExt->m_TsPinIndex = pDevExt->StillPin_Enable ? 2 : 1;
  if (!NT_SUCCESS(SelectAlternateSetting(0, VIDEO_STREAMING_INTERFACE))) return STATUS_UNSUCCESSFUL;
  m_bWorkerStop = FALSE;
  m_SnapshotFlags = 0;
  pDevExt->SuspendEnable = 0;
  pDevExt->AutoStartEnable = 0;
  pDevExt->TSMuxEnable = 0;
  // Contexts 0..7 serve pin 0. Contexts 8..15 are built only when a transport-stream format
  // exists. Anything built before a failure stays allocated until Cleanup frees it.
  NTSTATUS status = BuildIsoContexts(0, 0);
  if (NT_SUCCESS(status) && pDevExt->m_bTsFormatPresent) {
    status = BuildIsoContexts(ISO_CONTEXTS_PER_SET, static_cast<ULONG>(pDevExt->m_TsPinIndex));
  }
  if (!NT_SUCCESS(status)) return status;
  WriteSnapShotState();
  pDevExt->m_ActiveWidth = 0;
  pDevExt->m_ActiveHeight = 0;
  return STATUS_SUCCESS;
}

void CUsbCamera::Cleanup() {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  // The release store makes the stop flag visible before the semaphore release wakes the worker.
  WriteUCharRelease(&m_bWorkerStop, TRUE);
  KeReleaseSemaphore(&m_WorkerSemaphore, IO_NO_INCREMENT, 1, FALSE);
  if (pDevExt && (pDevExt->SuspendEnable || pDevExt->AutoStartEnable)) {
    // Runs only when suspend or auto-start is enabled. It polls while the flag is still set, for
    // up to 5.2 s.
    for (int i = 0; i < kWorkerStopPauses && ReadUCharAcquire(&m_bWorkerStop); ++i) {
      LARGE_INTEGER pause;
      pause.QuadPart = kWorkerStopPause;
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
  }
  // The worker may use this object until it has ended: wait for the thread itself.
  if (m_pWorkerThread) {
    KeWaitForSingleObject(m_pWorkerThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(m_pWorkerThread);
    m_pWorkerThread = NULL;
  }
  if (pDevExt) {
    pDevExt->m_bIdleAllowed = FALSE;
    if (pDevExt->SuspendEnable) CancelIdleRequest();
  }
  EndTsMuxThread();  // the multiplexer thread uses the frame buffers until it has ended
  // FreeIsoContexts tests each pointer, so a set that Initialize left partly built is freed as
  // well.
  FreeIsoContexts(0);
  if (pDevExt && pDevExt->m_bTsFormatPresent) FreeIsoContexts(ISO_CONTEXTS_PER_SET);
  CCaptureDevice* captureDevice = pDevExt ? pDevExt->m_pCaptureDevice : NULL;
  // Buffers of an allocation that failed part-way are freed too.
  if (captureDevice) InterlockedExchange(&captureDevice->m_bFrameBuffersReady, FALSE);
  FreeFrameBuffers();
  if (m_pShell) CShell_Destroy(m_pShell);
  // Cleared so that later code finds no shell.
  m_pShell = NULL;
  // The base-class state is reset last, after everything that uses the device has stopped.
  ClearConfigured();
  FreeDescriptors();
}
