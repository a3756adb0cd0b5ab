// CCaptureDevice::SetStreamState: a pin's stream state turned into the camera's stream
// operations (start, pause, stop), with the settings save on pause and the reload after a
// resume on run.
#include "capture_pin.h"
#include "shell.h"

namespace {

constexpr int kAntiFlickerStartFrame = 610;

// Starts the stream of the video or transport-stream pin; the still pin has none.
NTSTATUS StartPinStreamOf(PDEVICE_EXTENSION pDevExt, CCaptureDevice* device, PKSPIN pin) {
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  LONG i = static_cast<LONG>(pin->Id);
  if (i == 0) {
    if (pDevExt->m_bStillPinOpen && pDevExt->m_StillPinIndex > 0) {
      camera->SelectStillFormat(device->m_pVideoInfoHeader[pDevExt->m_StillPinIndex]);
    }
    NTSTATUS status = camera->SelectVideoFormat(device->m_pVideoInfoHeader[0]);
    return NT_SUCCESS(status) ? camera->StartStreaming(device->m_pVideoInfoHeader[0], pin) : status;
  }
  if (i == pDevExt->m_TsPinIndex && NT_SUCCESS(camera->SelectVideoFormat(NULL))) {
    camera->StartStreaming(NULL, pin);
  }
  return STATUS_SUCCESS;
}

NTSTATUS RunStream(PDEVICE_EXTENSION pDevExt, CCaptureDevice* device, PKSPIN pin) {
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  if (pDevExt->DevicePowerState != PowerDeviceD0) camera->RequestDevicePower(PowerDeviceD0, TRUE);
  if (!device->m_bFrameBuffersReady) {
    NTSTATUS status = camera->AllocateFrameBuffers();
    if (!NT_SUCCESS(status)) return status;
    device->m_bFrameBuffersReady = 1;
  }
  NTSTATUS status = StartPinStreamOf(pDevExt, device, pin);
  if (device->m_bResumed) {
    DbgPrint("SetStreamState(Run)::CurrentSettings!!\n");
    device->CurrentSettings(1, 1);
    device->m_bResumed = 0;
  }
  if (pDevExt->m_CurrentValue[CONTROL_INDEX_POWER_LINE] == 0) {
    AAF_Restart(pDevExt, camera->m_pShell, kAntiFlickerStartFrame);
  }
  return status;
}

void RecordStreamState(PDEVICE_EXTENSION pDevExt, PKSPIN pin, KSSTATE state) {
  LONG i = static_cast<LONG>(pin->Id);
  if (i == 0) {
    pDevExt->m_VideoStreamState = state;
  } else if (i != pDevExt->m_StillPinIndex) {
    pDevExt->m_TsStreamState = state;
  }
}

}  // namespace

NTSTATUS CCaptureDevice::SetStreamState(PKSPIN pin, KSSTATE state) {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt || !pDevExt->m_pUsbCamera) return STATUS_UNSUCCESSFUL;
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  NTSTATUS status = STATUS_SUCCESS;
  switch (state) {
    case KSSTATE_STOP:
      status = camera->StopStreaming(pin->Id);
      break;
    case KSSTATE_PAUSE:
      status = camera->PauseStreaming(pin->Id);
      if (m_bInitialized) {
        DbgPrint("SetStreamState(pause)::CurrentSettings!!\n");
        CurrentSettings(1, 0);
      }
      break;
    case KSSTATE_RUN:
      status = RunStream(pDevExt, this, pin);
      break;
    default:
      break;
  }
  if (!NT_SUCCESS(status) && status != STATUS_NO_SUCH_DEVICE) return STATUS_UNSUCCESSFUL;
  RecordStreamState(pDevExt, pin, state);
  return STATUS_SUCCESS;
}
