// CCaptureDevice: construction, device start, worker start, power changes, surprise removal
// and teardown.
#include "capture_device.h"

#include <new>

#include "property_sets.h"
#include "registry_lookup.h"
#include "anti_flicker.h"
#include "shell.h"

namespace {

// Driver-wide: started cameras, and the instance numbers handed out so far.
LONG g_DeviceCount = 0;
// Incremented only here, so each start gets a new number even after earlier cameras have gone;
// ForgetInstance decrements g_DeviceCount instead.
LONG g_InstanceCounter = 0;

// The reference string registered with the interface GUID, which tells this interface apart on the
// device.
WCHAR g_InterfaceReference[] = u"{2169e374-5c25-45ca-b969-6863f29f9d44}";
// Byte count written for the REG_SZ snapshot name, 32 wide characters. The buffer is zeroed first,
// so whatever follows the name is zeros.
constexpr ULONG kSnapShotFileNameBytes = 64;

}  // namespace

CCaptureDevice::CCaptureDevice(PKSDEVICE device) {
  m_pKsDevice = device;
  m_LastPictureNumber = 0;
  m_LastDropCount = 0;
  m_PictureNumberBase = 0;
  m_DropCountBase = 0;
  RtlZeroMemory(&m_DefaultVideoInfoHeader, sizeof(m_DefaultVideoInfoHeader));
  for (ULONG i = 0; i < PIN_COUNT; ++i) m_pVideoInfoHeader[i] = NULL;
  m_ReinstallDriver = 0;
  m_CustomProperty30.Flag = 0;
  m_CustomProperty30.Values[0] = 16;
  m_CustomProperty30.Values[1] = 80;
  m_CustomProperty30.Values[2] = 16;
  m_CustomProperty30.Values[3] = 4;
}

NTSTATUS CCaptureDevice::CreateCamera(PDEVICE_EXTENSION pDevExt) {
  // The camera is allocated from nonpaged pool and zeroed before placement new, so members the
  // constructor leaves alone start at zero. UninitializeDevice runs the destructor and frees the
  // memory with the same tag.
  void* storage = ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, sizeof(CUsbCamera), LUMACAP_TAG_DEVICE);
  if (!storage) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(storage, sizeof(CUsbCamera));
  pDevExt->m_pUsbCamera = new (storage) CUsbCamera();
  return STATUS_SUCCESS;
}

void CCaptureDevice::RegisterInterface() {
  // A restart registers again: the link name of the previous start is released first.
  RtlFreeUnicodeString(&m_SymbolicLinkName);
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, g_InterfaceReference);
  NTSTATUS status = IoRegisterDeviceInterface(m_pKsDevice->PhysicalDeviceObject, &GUID_CAMERA_DEVICE_INTERFACE,
                                              &reference, &m_SymbolicLinkName);
  // A failed registration is only logged; the start goes on without the interface.
  if (NT_SUCCESS(status)) {
    IoSetDeviceInterfaceState(&m_SymbolicLinkName, TRUE);
  } else {
    DbgPrint("IoRegisterDeviceInterface fail: %x\n", status);
  }
  DbgPrint("zorel try InterfaceName: %wZ\n", &m_SymbolicLinkName);
}

void CCaptureDevice::RecordInstance(PDEVICE_EXTENSION pDevExt, CUsbCamera* camera) {
  // Counts started devices; ForgetInstance takes each one back off.
  InterlockedIncrement(&g_DeviceCount);
  m_InstanceIndex = static_cast<ULONG>(InterlockedIncrement(&g_InstanceCounter));
  m_AssignedInstance = m_InstanceIndex;
  camera->WriteInstanceIndex(m_InstanceIndex);

  ULONG active = 1;
  RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, camera->m_SettingsPath, u"USBActive", REG_DWORD, &active, sizeof(active));
  RtlZeroMemory(camera->m_SnapShotFileName, sizeof(camera->m_SnapShotFileName));
  // Instance 7 gives "img2-007.raw".
  RtlStringCbPrintfW(camera->m_SnapShotFileName, sizeof(camera->m_SnapShotFileName), u"img2-%03d.raw",
                     m_InstanceIndex);
  RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, camera->m_SettingsPath, u"SnapShotFileName", REG_SZ,
                        camera->m_SnapShotFileName, kSnapShotFileNameBytes);

  ULONG initialized = 0;
  QueryRegistryDword(camera->m_SettingsPath, u"USBInitialized", REGISTRY_LOOKUP_REQUIRED, &initialized);
  // A camera that never streamed starts from its own power-line default, unless the Settings
  // key holds a saved value: the load has just sent that one, and it is kept.
  ULONG saved = 0;
  // The camera default is applied only when both checks fail: the camera was never initialized and
  // no PowerLineFrequency is saved.
  if (!initialized &&
      !NT_SUCCESS(QueryRegistryDword(camera->m_SettingsPath, u"PowerLineFrequency", REGISTRY_LOOKUP_REQUIRED, &saved))) {
    pDevExt->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = pDevExt->m_CameraDefault[CONTROL_INDEX_POWER_LINE];
  }
  m_bInitialized = TRUE;
}

NTSTATUS CCaptureDevice::InitializeDevice() {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt) return STATUS_INVALID_HANDLE;
  BuildKsRecords(pDevExt);
  NTSTATUS status = CreateCamera(pDevExt);
  if (!NT_SUCCESS(status)) return status;
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  status = camera->Initialize(pDevExt, m_pKsDevice->NextDeviceObject, m_pKsDevice->PhysicalDeviceObject);
  // The interface, chip probe and control ranges follow only a successful camera start; each later
  // step runs only while status still holds success.
  if (NT_SUCCESS(status)) {
    RegisterInterface();
    ProbeChip(pDevExt, camera);
    RtlZeroMemory(pDevExt->m_RestorePending, sizeof(pDevExt->m_RestorePending));
    if (!NT_SUCCESS(InitializeControlRanges())) status = STATUS_INVALID_PARAMETER;
  }
  if (NT_SUCCESS(status)) {
    if (!NT_SUCCESS(LoadDefaultSettings(0, 0))) status = STATUS_INVALID_PARAMETER;
    // TS muxing stays off unless the extension enables it.
    if (NT_SUCCESS(status) && !pDevExt->TSMuxEnable) camera->m_bTsMuxOn = FALSE;
  }
  if (NT_SUCCESS(status)) {
    DbgPrint("InitializeDevice::CurrentSettings!!\n");
    CurrentSettings(1, 1);
    status = LoadFormatSwitches();
  }
  // The instance is recorded only on full success, so otherwise ForgetInstance has nothing to
  // undo.
  if (NT_SUCCESS(status)) RecordInstance(pDevExt, camera);
  // Cleared on failure so that UninitializeDevice skips saving settings.
  if (!NT_SUCCESS(status)) m_bInitialized = FALSE;
  InterlockedExchange(&m_bFrameBuffersReady, FALSE);
  // Set even when the start failed.
  pDevExt->m_bStartDone = TRUE;
  return status;
}

NTSTATUS CCaptureDevice::StartWorker() {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = STATUS_SUCCESS;
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  // A worker thread is made only when suspend or auto-start is enabled. A failed creation is
  // returned, but the state below is still set.
  if ((pDevExt->SuspendEnable || pDevExt->AutoStartEnable) && camera) {
    HANDLE thread;
    status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, WorkerThreadRoutine, camera);
    if (NT_SUCCESS(status)) {
      // The worker's thread object is kept so that teardown can wait for the thread to end.
      ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &camera->m_pWorkerThread, NULL);
      ZwClose(thread);
    }
  }
  WriteRelease(&pDevExt->m_VideoStreamState, KSSTATE_STOP);
  WriteRelease(&pDevExt->m_TsStreamState, KSSTATE_STOP);
  InterlockedExchange(&pDevExt->DevicePowerState, PowerDeviceD0);
  pDevExt->m_bIdleAllowed = TRUE;
  m_bResumed = FALSE;
  return status;
}

NTSTATUS CCaptureDevice::SetPower(DEVICE_POWER_STATE newState) {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt || !pDevExt->m_pUsbCamera) return STATUS_UNSUCCESSFUL;
  // Asking for the current state does nothing.
  if (newState == ReadAcquire(&pDevExt->DevicePowerState)) return STATUS_SUCCESS;
  // Filter create reads the state without the device lock.
  InterlockedExchange(&pDevExt->DevicePowerState, newState);
  if (newState == PowerDeviceD0) {
    // A return to D0 only marks the resume; nothing is restarted here.
    m_bResumed = TRUE;
    return STATUS_SUCCESS;
  }
  if (newState >= PowerDeviceD1 && newState <= PowerDeviceD3) {
    CUsbCamera* camera = pDevExt->m_pUsbCamera;
    if (ReadAcquire(&pDevExt->m_VideoStreamState) == KSSTATE_RUN) {
      // Records that video was running when power went down.
      m_bReloadSettings = TRUE;
      camera->m_PayloadSize = camera->m_StreamPayloadSize;
#if !defined(LUMACAP_LEGACY_BUILD)
      camera->SwitchLowLightMode(FALSE);
      CurrentSettings(1, 0);
#endif
    } else {
      m_bReloadSettings = FALSE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Each stream not in STOP is stopped; when both are stopped, the TS stream's status is the one
    // returned.
    if (ReadAcquire(&pDevExt->m_VideoStreamState) != KSSTATE_STOP) status = camera->StopStreaming(0);
    if (ReadAcquire(&pDevExt->m_TsStreamState) != KSSTATE_STOP) {
      status = camera->StopStreaming(static_cast<ULONG>(pDevExt->m_TsPinIndex));
    }
    return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureDevice::SurpriseRemoval() {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  WriteRelease(&pDevExt->m_VideoStreamState, KSSTATE_STOP);  // read by the completion routine
  WriteRelease(&pDevExt->m_TsStreamState, KSSTATE_STOP);
  WriteUCharRelease(&m_bSurpriseRemoved, TRUE);  // read by the pins' process routines meanwhile
  // Pipes are aborted only after the states and the flag are published.
  return pDevExt->m_pUsbCamera ? pDevExt->m_pUsbCamera->AbortAllPipes() : STATUS_SUCCESS;
}

// Undoes the instance entries once for the instance this device's start took.
void CCaptureDevice::ForgetInstance() {
  // Zero means nothing to undo, so a second call does nothing.
  if (!m_AssignedInstance) return;
  WCHAR name[16];
  // Instance 7 gives the value name "ii0007".
  RtlStringCbPrintfW(name, sizeof(name), u"ii%04d", m_AssignedInstance);
  RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, LUMACAP_PRIVATE_KEY_PATH, name);
  // The last device to go removes the shared InstanceIndex value.
  if (InterlockedDecrement(&g_DeviceCount) <= 0) {
    RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, LUMACAP_PRIVATE_KEY_PATH, u"InstanceIndex");
  }
  m_AssignedInstance = 0;
}

namespace {

// A negative interval is relative, in 100 ns units: 50000 × 100 ns = 5 ms.
constexpr LONGLONG kIsoDrainPause = -50000;  // 5 ms
constexpr ULONG kIsoDrainPausesBeforeCancel = 200;  // 1 s

// The completion routine may use the camera object until the last request has come back.
// Requests the bus has not answered within a second are cancelled (again every second) so
// that the wait ends even when the device has stopped answering.
void WaitForIsoRequests(CUsbCamera* camera) {
  LARGE_INTEGER pause;
  pause.QuadPart = kIsoDrainPause;
  // pauses starts at 1, so cancels go out after the 200th pause (1 s), the 400th, and so on while
  // requests remain.
  for (ULONG pauses = 1; camera->GetOutstandingIsoCount() > 0; ++pauses) {
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    if (pauses % kIsoDrainPausesBeforeCancel == 0) camera->CancelIsoRequests();
  }
}

}  // namespace

NTSTATUS CCaptureDevice::UninitializeDevice() {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  pDevExt->m_bStartDone = FALSE;
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  if (camera) {
    if (camera->m_pShell) AAF_Uninitialize(camera->m_pShell);
    // With requests outstanding, the status pipe is aborted and both streaming interfaces are set
    // to alternate 0.
    if (camera->GetOutstandingIsoCount() > 0) {
      camera->AbortStatusPipe();
      camera->SelectAlternateSetting(0, VIDEO_STREAMING_INTERFACE);
      camera->SelectAlternateSetting(0, TS_STREAMING_INTERFACE);
    }
  }
  // Settings are saved only for a device whose start completed.
  if (m_bInitialized) {
    DbgPrint("UninitializeDevice::CurrentSettings!!\n");
    CurrentSettings(1, 0);
  }
  ForgetInstance();
  if (!camera) return STATUS_SUCCESS;
  ULONG active = 0;
  RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, camera->m_SettingsPath, u"USBActive", REG_DWORD, &active, sizeof(active));
  // Cleanup and destruction wait for every isochronous request to come back, because the
  // completion routine still uses the camera.
  WaitForIsoRequests(camera);
  camera->Cleanup();
  // The explicit destructor and pool free pair with the placement new in CreateCamera.
  camera->~CUsbCamera();
  ExFreePoolWithTag(camera, LUMACAP_TAG_DEVICE);
  pDevExt->m_pUsbCamera = NULL;
  return STATUS_SUCCESS;
}
