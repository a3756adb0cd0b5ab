// CCaptureDevice: construction, device start, worker start, power changes, surprise removal
// and teardown.
#include "capture_device.h"

#include <new>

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

// The filter that the factory is created from: the dispatch table, the categories and the
// extension-unit node. Pins and property sets are added as the camera is read.
void CCaptureDevice::BuildKsRecords(PDEVICE_EXTENSION pDevExt) {
  static const GUID categories[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE};
  extern const KSFILTER_DISPATCH g_FilterDispatch;

  KSAUTOMATION_TABLE& filterAutomation = pDevExt->m_FilterAutomation;
  RtlZeroMemory(&filterAutomation, sizeof(filterAutomation));
  filterAutomation.PropertySetsCount = 0;
  filterAutomation.PropertyItemSize = sizeof(KSPROPERTY_ITEM);
  filterAutomation.PropertySets = pDevExt->m_PropertySets;

  KSAUTOMATION_TABLE& nodeAutomation = pDevExt->m_NodeAutomation;
  RtlZeroMemory(&nodeAutomation, sizeof(nodeAutomation));
  nodeAutomation.PropertyItemSize = sizeof(KSPROPERTY_ITEM);
  nodeAutomation.PropertySets = pDevExt->m_NodePropertySets;

  RtlZeroMemory(&pDevExt->m_NodeDescriptor, sizeof(pDevExt->m_NodeDescriptor));
  pDevExt->m_NodeDescriptor.AutomationTable = &nodeAutomation;
  pDevExt->m_NodeDescriptor.Type = &KSNODETYPE_DEV_SPECIFIC;

  KSFILTER_DESCRIPTOR& filter = pDevExt->m_FilterDescriptor;
  RtlZeroMemory(&filter, sizeof(filter));
  filter.Dispatch = &g_FilterDispatch;
  filter.AutomationTable = &filterAutomation;
  filter.Version = KSFILTER_DESCRIPTOR_VERSION;
  filter.Flags = 0;
  filter.ReferenceGuid = &KSNAME_Filter;
  filter.PinDescriptorsCount = 0;
  filter.PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
  filter.PinDescriptors = pDevExt->m_Pins;
  filter.CategoriesCount = ARRAYSIZE(categories);
  filter.Categories = categories;
  filter.NodeDescriptorsCount = 1;
  filter.NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR);
  filter.NodeDescriptors = &pDevExt->m_NodeDescriptor;
}

NTSTATUS CCaptureDevice::CreateCamera(PDEVICE_EXTENSION pDevExt) {
  void* storage = ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, sizeof(CUsbCamera), LUMACAP_TAG_DEVICE);
  if (!storage) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(storage, sizeof(CUsbCamera));
  pDevExt->m_pUsbCamera = new (storage) CUsbCamera();
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureDevice::InitializeDevice() {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt) return STATUS_INVALID_HANDLE;
  BuildKsRecords(pDevExt);
  NTSTATUS status = CreateCamera(pDevExt);
  if (!NT_SUCCESS(status)) return status;
  status = pDevExt->m_pUsbCamera->Initialize(pDevExt, m_pKsDevice->NextDeviceObject,
                                             m_pKsDevice->PhysicalDeviceObject);
  if (NT_SUCCESS(status)) {
    m_bInitialized = TRUE;
  } else {
    m_bInitialized = FALSE;
  }
  InterlockedExchange(&m_bFrameBuffersReady, FALSE);
  pDevExt->m_bStartDone = TRUE;
  return status;
}

NTSTATUS CCaptureDevice::StartWorker() {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = STATUS_SUCCESS;
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  if ((pDevExt->SuspendEnable || pDevExt->AutoStartEnable) && camera) {
    HANDLE thread;
    status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, WorkerThreadRoutine, camera);
    if (NT_SUCCESS(status)) {
      // The worker's thread object is kept so that teardown can wait for the thread to end.
      ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &camera->m_pWorkerThread, NULL);
      ZwClose(thread);
    }
  }
  pDevExt->m_VideoStreamState = KSSTATE_STOP;
  pDevExt->m_TsStreamState = KSSTATE_STOP;
  InterlockedExchange(&pDevExt->DevicePowerState, PowerDeviceD0);
  pDevExt->m_bIdleAllowed = TRUE;
  m_bResumed = FALSE;
  return status;
}

NTSTATUS CCaptureDevice::SetPower(DEVICE_POWER_STATE newState) {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt || !pDevExt->m_pUsbCamera) return STATUS_UNSUCCESSFUL;
  if (newState == pDevExt->DevicePowerState) return STATUS_SUCCESS;
  pDevExt->DevicePowerState = newState;
  if (newState == PowerDeviceD0) {
    m_bResumed = TRUE;
    return STATUS_SUCCESS;
  }
  if (newState >= PowerDeviceD1 && newState <= PowerDeviceD3) {
    m_bReloadSettings = pDevExt->m_VideoStreamState == KSSTATE_RUN;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureDevice::SurpriseRemoval() {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  pDevExt->m_VideoStreamState = KSSTATE_STOP;
  pDevExt->m_TsStreamState = KSSTATE_STOP;
  m_bSurpriseRemoved = TRUE;
  return pDevExt->m_pUsbCamera ? pDevExt->m_pUsbCamera->AbortAllPipes() : STATUS_SUCCESS;
}

NTSTATUS CCaptureDevice::UninitializeDevice() {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  pDevExt->m_bStartDone = FALSE;
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  if (!camera) return STATUS_SUCCESS;
  LARGE_INTEGER pause;
  pause.QuadPart = -50000;  // 5 ms
  while (camera->GetOutstandingIsoCount() > 0) KeDelayExecutionThread(KernelMode, FALSE, &pause);
  camera->Cleanup();
  camera->~CUsbCamera();
  ExFreePoolWithTag(camera, LUMACAP_TAG_DEVICE);
  pDevExt->m_pUsbCamera = NULL;
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureDevice::GetDeviceProperty(PIRP, PKSPROPERTY, PVOID) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CCaptureDevice::SetDeviceProperty(PIRP, PKSPROPERTY, PVOID) { return STATUS_NOT_IMPLEMENTED; }
