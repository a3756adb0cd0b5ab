// Stream control: start, pause and stop of the isochronous streams of the video pin
// (interface 1) and the transport-stream pin (interface 2), and the pipe aborts of teardown
// and surprise removal. The still pin has no stream of its own.
#include "capture_device.h"
#include "low_light.h"
#include "shell.h"
#include "ts_mux.h"
#include "uvc_descriptors.h"

namespace {

constexpr ULONG kSnapShotStreaming = 2;

enum class StreamKind { Video, Second, None };

// What a pin streams: pin 0 the video stream, the transport-stream pin the second stream,
// any other pin (the still pin) nothing.
struct PinStream {
  StreamKind kind;
  UCHAR interfaceIndex;
  ULONG firstContext;
  LONG* pending;
  LONG* state;
};

PinStream StreamOf(CUsbCamera* camera, ULONG pinIndex) {
  PDEVICE_EXTENSION pDevExt = camera->m_pDevExt;
  if (pinIndex == 0) {
    return {StreamKind::Video, VIDEO_STREAMING_INTERFACE, 0, &camera->m_VideoIsoPending, &pDevExt->m_VideoStreamState};
  }
  if (static_cast<LONG>(pinIndex) == pDevExt->m_TsPinIndex) {
    return {StreamKind::Second, TS_STREAMING_INTERFACE, ISO_CONTEXTS_PER_SET, &camera->m_SecondIsoPending,
            &pDevExt->m_TsStreamState};
  }
  return {StreamKind::None, 0, 0, NULL, NULL};
}

// A camera without an interrupt endpoint on the control interface has no status pipe to abort.
bool HasStatusPipe(CUsbCamera* camera) {
  USBD_PIPE_INFORMATION pipe;
  return NT_SUCCESS(camera->GetPipeInformation(VIDEO_CONTROL_INTERFACE, 0, &pipe));
}

// The first alternate setting of the interface, in table order, whose bandwidth covers
// `need` and that can be selected; 0 when there is none.
UCHAR ChooseAlternateSetting(CUsbCamera* camera, UCHAR interfaceIndex, ULONG need) {
  const ALT_SETTING_ENTRY* table = interfaceIndex == VIDEO_STREAMING_INTERFACE ? g_VideoAltSettings : g_TsAltSettings;
  LONG count = camera->CountAlternateSettings(interfaceIndex);
  for (LONG i = 1; i < count && i < ALT_SETTING_TABLE_ROWS; ++i) {
    const ALT_SETTING_ENTRY& entry = table[i];
    if (entry.PacketSize * entry.Transactions < need) continue;
    // An entry naming setting 0 is selected too, but does not end the search.
    UCHAR setting = entry.AlternateSetting;
    if (NT_SUCCESS(camera->SelectAlternateSetting(setting, interfaceIndex)) && setting != 0) return setting;
  }
  return 0;
}

// Frame slots and the transport-stream ring as a new stream finds them. The slots are reset
// only while none of the stream's requests is in flight (otherwise the completion routine
// still owns them); everything else at every start: the noise-reduction reference of the
// video stream, the multiplexer's thread, state and frame index, the ring and the clock base.
void ResetStreamState(CUsbCamera* camera, const PinStream& stream) {
  const bool idle = ReadAcquire(stream.pending) == 0;
  if (stream.kind == StreamKind::Video) {
    if (idle) {
      camera->m_FrameSlots[0].State = SLOT_FREE;
      camera->m_FrameSlots[1].State = SLOT_FREE;
      camera->m_bVideoStillFrame = FALSE;
    }
    camera->m_pShell->bTnrActive = FALSE;
    g_bResetTnrReference = 1;
    if (idle) {
      camera->m_pVideoFillSlot = camera->AcquireFrameSlot(FRAME_SLOT_FILL, FRAME_STREAM_VIDEO);
      if (camera->m_pVideoFillSlot) BeginSlotFrame(camera->m_pVideoFillSlot);
    }
    return;
  }
  if (camera->m_bTsMuxOn) {
    if (idle) {
      camera->m_FrameSlots[2].State = SLOT_FREE;
      camera->m_FrameSlots[3].State = SLOT_FREE;
    }
    camera->StartTsMuxThread();  // without a thread the reads deliver null packets
    TS_Reset();
    camera->m_TsFrameIndex = 0;
    if (idle) {
      camera->m_pSecondFillSlot = camera->AcquireFrameSlot(FRAME_SLOT_FILL, FRAME_STREAM_SECOND);
      if (camera->m_pSecondFillSlot) BeginSlotFrame(camera->m_pSecondFillSlot);
    }
  }
  InterlockedExchange(reinterpret_cast<LONG*>(&camera->m_TsWriteIndex), 0);
  InterlockedExchange(reinterpret_cast<LONG*>(&camera->m_TsReadIndex), 0);
  InterlockedExchange(&camera->m_TsFill, 0);
  InterlockedExchange(&camera->m_TsWithheld, 0);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  InterlockedExchange64(&camera->m_TsClockBase, now.QuadPart);
}

// Hands the stream's eight requests to the bus, all of them before any completion can run
// on this processor. A request still with the bus from the previous run is left alone.
NTSTATUS SubmitStreamRequests(CUsbCamera* camera, const PinStream& stream, PUSBD_PIPE_INFORMATION pipe) {
  KSPIN_LOCK lock;
  KIRQL oldIrql;
  KeInitializeSpinLock(&lock);
  KeAcquireSpinLock(&lock, &oldIrql);
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = stream.firstContext; i < stream.firstContext + ISO_CONTEXTS_PER_SET; ++i) {
    if (InterlockedCompareExchange(&camera->m_IsoInFlight[i], 1, 0) != 0) continue;
    ISO_TRANSFER_CONTEXT& context = camera->m_IsoContext[i];
    IoReuseIrp(context.Irp, STATUS_SUCCESS);
    InterlockedIncrement(stream.pending);
    status = camera->SubmitIsoTransfer(context.Irp, context.Urb, pipe, TRUE, context.TransferBuffer, NULL,
                                       camera->IsoTransferBufferSize(), CUsbCamera::IsoCompletionRoutine, &context);
    if (!NT_SUCCESS(status)) {
      InterlockedExchange(&camera->m_IsoInFlight[i], 0);
      InterlockedDecrement(stream.pending);
      break;
    }
  }
  KeReleaseSpinLock(&lock, oldIrql);
  return status;
}

// The alternate setting whose bandwidth covers the stream's negotiated payload size.
NTSTATUS SelectStreamSetting(CUsbCamera* camera, const PinStream& stream) {
  ULONG need = stream.kind == StreamKind::Video ? camera->m_StreamPayloadSize : camera->m_TsPayloadSize;
  camera->m_AltSetting = ChooseAlternateSetting(camera, stream.interfaceIndex, need);
  return camera->m_AltSetting != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Steps up to the submission: slots, a cleared stall, the RUN state and the pipe.
NTSTATUS OpenStreamPipe(CUsbCamera* camera, const PinStream& stream, PUSBD_PIPE_INFORMATION pipe) {
  ResetStreamState(camera, stream);
  camera->AbortPipe(stream.interfaceIndex, 0, FALSE);  // clears a stall; the result does not matter
  WriteRelease(stream.state, KSSTATE_RUN);
  NTSTATUS status = camera->GetPipeInformation(stream.interfaceIndex, 0, pipe);
  if (NT_SUCCESS(status) && !CUsbDevice::IsoPacketsFit(pipe, camera->IsoTransferBufferSize())) {
    DbgPrint("StartStreaming: packet size %u of interface %u does not fit the transfer buffers\n",
             pipe->MaximumPacketSize, stream.interfaceIndex);
    WriteRelease(stream.state, KSSTATE_STOP);
    camera->SelectAlternateSetting(0, stream.interfaceIndex);
    camera->m_AltSetting = 0;
    status = STATUS_INVALID_PARAMETER;
  }
  return status;
}

NTSTATUS PrepareProcessing(CUsbCamera* camera, PKS_VIDEOINFOHEADER header) {
  if (!header) return STATUS_SUCCESS;
  LONG index = ResolutionIndex(header->bmiHeader.biWidth, header->bmiHeader.biHeight);
  if (index < 0) return STATUS_UNSUCCESSFUL;
  camera->m_ResolutionIndex = index;
  CShell_Reset(camera->m_pShell);
  camera->UpdateZoomGeometry(static_cast<int>(g_ResolutionWidth[index]), static_cast<int>(g_ResolutionHeight[index]),
                             camera->m_ZoomLevel, 0, 0, FALSE, 0);
  return STATUS_SUCCESS;
}

// Digital zoom off, applied at once for the current output size.
void ResetZoom(CUsbCamera* camera) {
  LONG index = camera->m_ResolutionIndex;
  camera->m_bZoomEnabled = 0;
  camera->m_ZoomLevel = 0;
  camera->m_ZoomLimitFlags = camera->UpdateZoomGeometry(static_cast<int>(g_ResolutionWidth[index]),
                                                        static_cast<int>(g_ResolutionHeight[index]), 0, 0, 0, FALSE, 0);
}

// A new format on the video pin, or one larger than 640 x 480, starts without digital zoom.
void RememberVideoFormat(CUsbCamera* camera, PKS_VIDEOINFOHEADER header) {
  const KS_BITMAPINFOHEADER& bmi = header->bmiHeader;
  if (bmi.biWidth != camera->m_StreamWidth || bmi.biHeight != camera->m_StreamHeight ||
      bmi.biCompression != camera->m_StreamFourCC) {
    camera->m_StreamWidth = bmi.biWidth;
    camera->m_StreamHeight = bmi.biHeight;
    camera->m_StreamFourCC = bmi.biCompression;
    ResetZoom(camera);
  }
  if (bmi.biWidth > 640 || bmi.biHeight > 480) ResetZoom(camera);
}

// What follows the submission, whatever it gave: the flip of the output, the mark that the
// camera has streamed, and for a started stream the worker's wake-up and the snapshot state.
void FinishStart(CUsbCamera* camera, PKS_VIDEOINFOHEADER header, NTSTATUS status) {
  PDEVICE_EXTENSION pDevExt = camera->m_pDevExt;
  CShell_SetFlip(camera->m_pShell, (pDevExt->Flip.CurrentValue != 0) != (camera->m_StreamFormatCode[0] == STREAM_FORMAT_RGB24));
  ULONG initialized = 1;
  RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, camera->m_SettingsPath, u"USBInitialized", REG_DWORD, &initialized,
                        sizeof(initialized));
  if (!NT_SUCCESS(status)) return;
  WriteUCharRelease(&camera->m_bStillReady, FALSE);
  WriteUCharRelease(&camera->m_bStillRequested, FALSE);
  camera->SetSnapShotState(kSnapShotStreaming);
  KeReleaseSemaphore(&camera->m_WorkerSemaphore, IO_NO_INCREMENT, 1, FALSE);  // wakes it to the new state
  if (header) RememberVideoFormat(camera, header);
}

// The noise-reduction ramp of the parameter file, or the built-in one.
void LoadLowLightParameters() {
  if (!CUsbCamera::ReadTnrParameterFile()) LowLight_SetBuiltInValues();
}

}  // namespace

NTSTATUS CUsbCamera::StartStreaming(PKS_VIDEOINFOHEADER header, PKSPIN pin) {
  if (!m_pShell) return STATUS_INSUFFICIENT_RESOURCES;
  if (!pin || !m_pDevExt) return STATUS_INVALID_PARAMETER;
  NTSTATUS abortStatus = AbortStatusPipe();
  if (!NT_SUCCESS(abortStatus)) return abortStatus;
  PinStream stream = StreamOf(this, pin->Id);
  if (stream.kind == StreamKind::Video) {
    m_StreamPayloadSize = m_PayloadSize;
    m_PayloadSize = 0;
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (stream.kind != StreamKind::None) status = SelectStreamSetting(this, stream);
  if (NT_SUCCESS(status)) status = PrepareProcessing(this, header);
  USBD_PIPE_INFORMATION pipe;
  if (NT_SUCCESS(status) && stream.kind != StreamKind::None) status = OpenStreamPipe(this, stream, &pipe);
  if (NT_SUCCESS(status)) {
    if (stream.kind != StreamKind::None) status = SubmitStreamRequests(this, stream, &pipe);
    FinishStart(this, header, status);
  }
  LoadLowLightParameters();
  return status;
}

NTSTATUS CUsbCamera::PauseStreaming(ULONG pinIndex) {
  if (!m_pDevExt) return STATUS_UNSUCCESSFUL;
  PinStream stream = StreamOf(this, pinIndex);
  NTSTATUS status = STATUS_SUCCESS;
  if (stream.kind != StreamKind::None) {
    WriteRelease(stream.state, KSSTATE_PAUSE);
    if (ReadAcquire(stream.pending) >= 1) status = AbortPipe(stream.interfaceIndex, 0, TRUE);
  }
  SwitchLowLightMode(FALSE);
  return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}

NTSTATUS CUsbCamera::StopStreaming(ULONG pinIndex) {
  if (!m_pDevExt) return STATUS_UNSUCCESSFUL;
  PinStream stream = StreamOf(this, pinIndex);
  NTSTATUS status = STATUS_SUCCESS;
  if (stream.kind != StreamKind::None) {
    WriteRelease(stream.state, KSSTATE_STOP);
    if (ReadAcquire(stream.pending) >= 1) status = AbortPipe(stream.interfaceIndex, 0, TRUE);
    if (!NT_SUCCESS(status)) return status;
  }
  SetSnapShotState(0);
  if (stream.kind != StreamKind::None) {
    status = SelectAlternateSetting(0, stream.interfaceIndex);
    m_AltSetting = 0;
    if (stream.kind == StreamKind::Second) StopTsMuxThread();
  }
  SwitchLowLightMode(FALSE);
  return status;
}

LONG* CUsbCamera::CaptureActiveFlag(ULONG pinIndex) {
  bool second = m_pDevExt && StreamOf(this, pinIndex).kind == StreamKind::Second;
  return second ? &m_bTsCaptureActive : &m_bCaptureActive;
}

NTSTATUS CUsbCamera::AbortStatusPipe() {
  return HasStatusPipe(this) ? AbortPipe(VIDEO_CONTROL_INTERFACE, 0, TRUE) : STATUS_SUCCESS;
}

NTSTATUS CUsbCamera::AbortAllPipes() {
  AbortStatusPipe();
  AbortPipe(VIDEO_STREAMING_INTERFACE, 0, TRUE);
  AbortPipe(TS_STREAMING_INTERFACE, 0, TRUE);
  SetSnapShotState(0);
  return STATUS_SUCCESS;
}
