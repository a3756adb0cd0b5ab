// The read path's outer half: FrameReadingProcess and CVideoStream::ReadData fill one stream
// header per call — restart after a power-up, state and size checks, the read itself by
// pin, and the stamps (bytes used, flags, duration, presentation time, picture number and
// drop count).
#include "read_path.h"

#include "anti_flicker.h"
#include "capture_pin.h"

namespace {

#if !defined(LUMACAP_LEGACY_BUILD)
constexpr int kAntiFlickerStartFrame = 610;
#endif
constexpr LONGLONG kEarlyFrameSlack = 166667;  // 16.7 ms

// The KS_FRAME_INFO that follows a video frame's stream header, or NULL without one.
PKS_FRAME_INFO FrameInfoOf(PKSSTREAM_HEADER header) {
  if (header->Size < sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) return NULL;
  return reinterpret_cast<PKS_FRAME_INFO>(header + 1);
}

// The interval a video frame stands for: the one the camera committed (it may have answered
// the probe with another than the pin's AvgTimePerFrame, which is the interval asked). Before
// any commit, and for the still pin, the header's own.
LONGLONG FrameInterval(PDEVICE_EXTENSION pDevExt, ULONG pinIndex, const KS_VIDEOINFOHEADER& v) {
  const LONGLONG committed = pDevExt->m_CurrentFrameInterval;
  return pinIndex == 0 && committed > 0 ? committed : v.AvgTimePerFrame;
}

bool IsTsPin(PDEVICE_EXTENSION pDevExt, ULONG pinIndex) { return static_cast<LONG>(pinIndex) == pDevExt->m_TsPinIndex; }
bool IsStillPin(PDEVICE_EXTENSION pDevExt, ULONG pinIndex) {
  return static_cast<LONG>(pinIndex) == pDevExt->m_StillPinIndex;
}

// After a power-down during streaming the first read renegotiates and restarts the stream,
// and, in the Windows 10 build, reloads the settings and rearms anti-flicker. The still pin
// has no stream to restart.
NTSTATUS RestartAfterPowerUp(CCaptureDevice* device, PDEVICE_EXTENSION pDevExt, PKSPIN pin, PKS_VIDEOINFOHEADER header) {
  if (!device->m_bReloadSettings || pDevExt->DevicePowerState != PowerDeviceD0) return STATUS_SUCCESS;
  if (IsStillPin(pDevExt, pin->Id)) return STATUS_SUCCESS;
  device->m_bReloadSettings = 0;
  if (pin->Id == 0) {
    WriteRelease(&pDevExt->m_VideoStreamState, KSSTATE_RUN);
  } else {
    WriteRelease(&pDevExt->m_TsStreamState, KSSTATE_RUN);
  }
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  NTSTATUS status = camera->SelectVideoFormat(header);
  if (NT_SUCCESS(status)) status = camera->StartStreaming(header, pin);
  if (!NT_SUCCESS(status)) return status;
#if !defined(LUMACAP_LEGACY_BUILD)
  DbgPrint("[ReadData]Load current settings!!\n");
  device->CurrentSettings(1, 1);
  if (pDevExt->m_CurrentValue[CONTROL_INDEX_POWER_LINE] == 0) {
    AAF_Restart(pDevExt, camera->m_pShell, kAntiFlickerStartFrame);
  }
#endif
  return STATUS_SUCCESS;
}

// The states are written on other threads meanwhile (a surprise removal, a state change).
bool StreamRunning(PDEVICE_EXTENSION pDevExt, ULONG pinIndex) {
  if (pinIndex == 0) return ReadAcquire(&pDevExt->m_VideoStreamState) == KSSTATE_RUN;
  if (IsTsPin(pDevExt, pinIndex)) return ReadAcquire(&pDevExt->m_TsStreamState) == KSSTATE_RUN;
  return true;
}

NTSTATUS ReadByPin(PDEVICE_EXTENSION pDevExt, ULONG pinIndex, PKSSTREAM_HEADER h, PKS_VIDEOINFOHEADER v,
                   BOOLEAN first) {
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  PUCHAR out = static_cast<PUCHAR>(h->Data);
  if (pinIndex == 0) return camera->ReadFrame(out, v, first);
  if (IsStillPin(pDevExt, pinIndex)) return camera->ReadStillFrame(out, v);
  if (IsTsPin(pDevExt, pinIndex)) return camera->ReadFrame(out, NULL, FALSE);
  return STATUS_SUCCESS;
}

// Bytes used and flags after the read; never more bytes than the buffer holds. The still pin
// counts its compressed images apart: the video pin reads frames at the same time.
void SetDelivered(CUsbCamera* camera, PKSSTREAM_HEADER h, PKS_VIDEOINFOHEADER v, bool ts, bool still,
                  NTSTATUS status) {
  ULONG& compressed = still ? camera->m_StillDeliveredSize : camera->m_DeliveredFrameSize;
  if (NT_SUCCESS(status) && status != STATUS_PENDING) {
    ULONG used = ts ? camera->m_TsBytesDelivered
                    : (v->bmiHeader.biCompression == FOURCC_MJPG ? compressed : v->bmiHeader.biSizeImage);
    h->DataUsed = used < h->FrameExtent ? used : h->FrameExtent;
    h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
    return;
  }
  h->DataUsed = 0;
  compressed = 0;
  h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
  if (ts) camera->m_TsBytesDelivered = 0;
}

// Presentation time, picture number and drop count of a delivered frame. The capture pin's
// process routine stamps the time again from its reference clock once the read returns.
void Stamp(CCaptureDevice* device, ULONG pinIndex, PKSSTREAM_HEADER h, LONGLONG interval, BOOLEAN first) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  h->PresentationTime.Time = now.QuadPart;
  PKS_FRAME_INFO info = FrameInfoOf(h);
  LONGLONG picture = info ? info->PictureNumber : 0;
  LONGLONG drops = info ? info->DropCount : 0;
  if (first) {
    picture = 0;
    drops = 0;
    device->m_FirstFrameTime = now.QuadPart;
  } else if (pinIndex == 0) {
    LONGLONG last = device->m_LastPictureNumber;
    LONGLONG n = picture + 1;
    if (n < 0) n = 0;
    if (n <= last) n = last + 1;
    picture = n;
    drops = device->m_LastDropCount + (n - last - 1);
    LONGLONG expected = n * interval + device->m_FirstFrameTime;
    if (n == last + 1 && now.QuadPart < expected - kEarlyFrameSlack) h->PresentationTime.Time = expected;
  }
  if (info) {
    info->PictureNumber = picture;
    info->DropCount = drops;
  }
  device->m_LastDropCount = drops;
  device->m_LastPictureNumber = picture;
}

}  // namespace

NTSTATUS CCaptureDevice::FrameReadingProcess(PDEVICE_CONTEXT deviceContext, PKSPIN pin, PKSSTREAM_HEADER pDataPacket) {
  CCaptureDevice* device = deviceContext ? deviceContext->DevExt.m_pCaptureDevice : NULL;
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  if (!pDataPacket) {
    DbgPrint("CCaptureDevice::FrameReadingProcess(pDataPacket == NULL)\n");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (pin->DeviceState != KSSTATE_RUN || !device->m_bFrameBuffersReady) return STATUS_SUCCESS;
  NTSTATUS status = CVideoStream::ReadData(device, pin, pDataPacket, 1);
  return status == STATUS_DEVICE_NOT_READY ? STATUS_SUCCESS : status;
}

NTSTATUS CVideoStream::ReadData(CCaptureDevice* device, PKSPIN pin, PKSSTREAM_HEADER h, ULONG) {
  PDEVICE_EXTENSION pDevExt = device->DeviceExtension();
  if (!pDevExt || !pDevExt->m_pUsbCamera) return STATUS_UNSUCCESSFUL;
  if (!h) {
    DbgPrint("CVideoStream::ReadData(pDataPacket == NULL)\n");
    return STATUS_UNSUCCESSFUL;
  }
  ULONG p = pin->Id;
  if (p >= PIN_COUNT) return STATUS_UNSUCCESSFUL;
  PKS_VIDEOINFOHEADER v = device->m_pVideoInfoHeader[p];
  bool ts = IsTsPin(pDevExt, p);
  if (!v && !ts) {
    DbgPrint("CVideoStream::ReadData(pVideoInfoHeader == NULL)\n");
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = RestartAfterPowerUp(device, pDevExt, pin, ts ? NULL : v);
  if (!NT_SUCCESS(status)) return status;
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  if (!StreamRunning(pDevExt, p)) {
    if (ReadUCharAcquire(&device->m_bSurpriseRemoved) && camera->GetOutstandingIsoCount() == 0) return STATUS_UNSUCCESSFUL;
    h->DataUsed = 0;
    return STATUS_CANCELLED;
  }
  WriteRelease(reinterpret_cast<LONG*>(&camera->m_ReadSize[p]), static_cast<LONG>(h->FrameExtent));  // read by the ring's writers
  if (!ts && h->FrameExtent < v->bmiHeader.biSizeImage) {
    h->DataUsed = 0;
    h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    if (PKS_FRAME_INFO info = FrameInfoOf(h)) {
      info->PictureNumber = device->m_LastPictureNumber;
      info->DropCount = device->m_LastDropCount;
    }
    return STATUS_SUCCESS;
  }
  const LONGLONG interval = ts ? 0 : FrameInterval(pDevExt, p, *v);
  if (!ts) h->Duration = interval;
  h->OptionsFlags = 0;
  h->PresentationTime.Numerator = 1;
  h->PresentationTime.Denominator = 1;
  BOOLEAN first = device->m_FirstFrameTime == 0;
  status = ReadByPin(pDevExt, p, h, v, first);
  SetDelivered(camera, h, v, ts, IsStillPin(pDevExt, p), status);
  if (ts || h->DataUsed == 0) return status;
  Stamp(device, p, h, interval, first);
  return status;
}
