// Start-up steps whose full versions are being built; each weak definition here gives way to
// the real one.
#include "usb_camera.h"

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
__attribute__((weak)) void CUsbCamera::ParseUvcDescriptors(PUSB_CONFIGURATION_DESCRIPTOR) {}
