// Start-up steps whose full versions are being built; each weak definition here gives way to
// the real one.
#include "capture_device.h"
#include "shell.h"

__attribute__((weak)) NTSTATUS CUsbCamera::AsicRegisterAccess(UCHAR write, UCHAR length, USHORT registerAddress,
                                                              PVOID buffer) {
  return ControlTransfer(URB_FUNCTION_VENDOR_INTERFACE, !(write & 1), (write & 1) ? 0x08 : 0x00, registerAddress,
                         VENDOR_REQUEST_INDEX, buffer, length);
}

__attribute__((weak)) NTSTATUS CUsbCamera::ReadChipID() {
  UCHAR id = 0;
  if (NT_SUCCESS(AsicRegisterAccess(0, 1, 0x101F, &id))) m_pDevExt->m_ChipID = id;
  return STATUS_SUCCESS;
}

__attribute__((weak)) NTSTATUS CUsbCamera::GetSectorTableAddr(PUSHORT address) {
  *address = 0;
  return STATUS_NOT_IMPLEMENTED;
}

__attribute__((weak)) NTSTATUS CUsbCamera::BuildRegistryPaths(PDEVICE_OBJECT) { return STATUS_SUCCESS; }
__attribute__((weak)) void CUsbCamera::ReadModelOption() {}
__attribute__((weak)) void CUsbCamera::WriteInstanceIndex(ULONG index) { m_InstanceIndex = index; }
__attribute__((weak)) void CUsbCamera::WriteSnapShotState() {}

// The pins come with the streaming engine.
__attribute__((weak)) const KSPIN_DISPATCH* g_pCapturePinDispatch = NULL;
__attribute__((weak)) const KSPIN_DISPATCH* g_pStillPinDispatch = NULL;
__attribute__((weak)) const KSAUTOMATION_TABLE* g_pCapturePinAutomation = NULL;
__attribute__((weak)) NTSTATUS CapturePinIntersectHandler(PVOID, PIRP, PKSP_PIN, PKSDATARANGE, PKSDATARANGE, ULONG,
                                                          PVOID, PULONG) {
  return STATUS_NO_MATCH;
}

// Anti-flicker state goes with the frame-processing object.
__attribute__((weak)) void AAF_Uninitialize(CShell*) {}

__attribute__((weak)) NTSTATUS CCaptureDevice::LoadFormatSwitches() {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  pDevExt->m_Pins[0] = pDevExt->m_PinTemplates[0];
  return STATUS_SUCCESS;
}
