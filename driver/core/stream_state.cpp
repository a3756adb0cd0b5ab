// CCaptureDevice::SetStreamState: a pin's stream state turned into the camera's stream
// operations (start, pause, stop), with the settings save on pause and the reload after a
// resume on run.
//
// The class driver serialises state changes of the pins of one filter only; the video pin
// and the transport-stream pin may sit on filters of their own and change state on two
// threads at once. Both share the camera's stream set-up (the frame buffers, the alternate
// setting, the payload sizes, the status pipe), which the plug-and-play and power paths
// also change under the device lock. So a state change runs under the device lock too.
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

// Before the device lock is taken: the power callback that answers the request takes it.
void PowerUpForRun(PDEVICE_EXTENSION pDevExt) {
  if (pDevExt->DevicePowerState != PowerDeviceD0) pDevExt->m_pUsbCamera->RequestDevicePower(PowerDeviceD0, TRUE);
}

// Caller holds the device lock.
NTSTATUS RunStream(PDEVICE_EXTENSION pDevExt, CCaptureDevice* device, PKSPIN pin) {
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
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
    WriteRelease(&pDevExt->m_VideoStreamState, state);
  } else if (i != pDevExt->m_StillPinIndex) {
    WriteRelease(&pDevExt->m_TsStreamState, state);
  }
}

// Caller holds the device lock.
NTSTATUS ChangeStreamState(PDEVICE_EXTENSION pDevExt, CCaptureDevice* device, PKSPIN pin, KSSTATE state) {
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  NTSTATUS status = STATUS_SUCCESS;
  switch (state) {
    case KSSTATE_STOP:
      status = camera->StopStreaming(pin->Id);
      break;
    case KSSTATE_PAUSE:
      status = camera->PauseStreaming(pin->Id);
      if (device->m_bInitialized) {
        DbgPrint("SetStreamState(pause)::CurrentSettings!!\n");
        device->CurrentSettings(1, 0);
      }
      break;
    case KSSTATE_RUN:
      status = RunStream(pDevExt, device, pin);
      break;
    default:
      break;
  }
  if (!NT_SUCCESS(status) && status != STATUS_NO_SUCH_DEVICE) return STATUS_UNSUCCESSFUL;
  RecordStreamState(pDevExt, pin, state);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CCaptureDevice::SetStreamState(PKSPIN pin, KSSTATE state) {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  if (!pDevExt || !pDevExt->m_pUsbCamera) return STATUS_UNSUCCESSFUL;
  if (state == KSSTATE_RUN) PowerUpForRun(pDevExt);
  KsAcquireDevice(m_pKsDevice);
  // Read again under the lock: a removal may have ended the camera object meanwhile.
  NTSTATUS status = pDevExt->m_pUsbCamera ? ChangeStreamState(pDevExt, this, pin, state) : STATUS_UNSUCCESSFUL;
  KsReleaseDevice(m_pKsDevice);
  return status;
}
