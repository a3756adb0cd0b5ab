// The automatic anti-flicker controller: arms a detection window, counts frames through it
// and, at its end, switches the camera's power-line frequency when the votes saw flicker.
#include "anti_flicker.h"

#include "capture_device.h"
#include "shell.h"

namespace {

// The control selector sits in the high byte of wValue.
constexpr USHORT kPowerLineSelector = 0x0500;  // power-line frequency control, in the high byte

AAF_PARAMETERS* ParametersOf(PDEVICE_EXTENSION pDevExt) {
  return pDevExt->m_pCaptureDevice ? &pDevExt->m_pCaptureDevice->m_AafParameters : NULL;
}

// The processing unit id goes in the high byte of wIndex. Every request except SET_CUR reads from
// the device. The call goes through UvcControlRequest, so its retries apply, and a value left by a
// non-retried failure is zeroed.
NTSTATUS PowerLineRequest(PDEVICE_EXTENSION pDevExt, UCHAR request, UCHAR* value) {
  CUsbCamera* camera = pDevExt->m_pUsbCamera;
  if (!camera) return STATUS_UNSUCCESSFUL;
  return camera->UvcControlRequest(request, kPowerLineSelector, (USHORT)(pDevExt->m_ProcessingUnitId << 8), value, 1,
                                   request != UVC_SET_CUR);
}

// Swaps 50 Hz and 60 Hz. Any other value comes back unchanged.
UCHAR OtherFrequency(UCHAR value) {
  if (value == AAF_PLF_50HZ) return AAF_PLF_60HZ;
  if (value == AAF_PLF_60HZ) return AAF_PLF_50HZ;
  return value;
}

// A window armed by AAF_Restart has its end after its start; AAF_Initialize leaves none.
BOOLEAN WindowHasEnded(const CShell* shell) {
  // For example, AAF_Restart with start 0 arms the window 0 to AAF_WINDOW_FRAMES. AAF_Process acts
  // only once nFrameCount reaches the end.
  return shell->nDetectEnd > shell->nDetectStart && shell->nFrameCount >= shell->nDetectEnd;
}

void SwitchFrequency(PDEVICE_EXTENSION pDevExt, CShell* shell) {
  DbgPrint("[AAF_Process]Flicker is detected\n");
  UCHAR value = AAF_PLF_50HZ;
  // Switches only when the current value could be read; otherwise nothing is written. The votes
  // are cleared either way.
  if (NT_SUCCESS(PowerLineRequest(pDevExt, UVC_GET_CUR, &value))) {
    value = OtherFrequency(value);
    PowerLineRequest(pDevExt, UVC_SET_CUR, &value);
    DbgPrint("[AAF_Process]Set PLF Value(1: 50Hz, 2: 60Hz) = %d\n", value);
  }
  shell->nFlickerVotes = 0;
}

void ReportFrequency(PDEVICE_EXTENSION pDevExt) {
  UCHAR value = AAF_PLF_50HZ;
  // The status is ignored, so a failed read prints the zeroed value.
  PowerLineRequest(pDevExt, UVC_GET_CUR, &value);
  DbgPrint("[AAF_Process]No flicker is detected , Set PLF Value(1: 50Hz, 2: 60Hz) = %d\n", value);
}

}  // namespace

void AAF_Initialize(CShell* shell, AAF_PARAMETERS* parameters) {
  if (!shell || !parameters) return;
  DbgPrint("[AAF_Initialize]Start\n");
  parameters->bRunAutoAntiFlicker = 1;
  if (!shell->pPrevFrame) {
    // Allocated once and kept across restarts until AAF_Uninitialize frees it. A failed allocation
    // leaves the pointer NULL.
    shell->pPrevFrame = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, AAF_PREV_FRAME_SIZE, LUMACAP_TAG_FRAME));
    if (shell->pPrevFrame) RtlZeroMemory(shell->pPrevFrame, AAF_PREV_FRAME_SIZE);
  }
  DbgPrint("[AAF_Initialize]End\n");
}

void AAF_Restart(PDEVICE_EXTENSION pDevExt, CShell* shell, int start) {
  if (!pDevExt || !shell) return;
  DbgPrint("[AAF_Restart]Start\n");
  AAF_PARAMETERS* parameters = ParametersOf(pDevExt);
  // Rearms the run flag, so AAF_Process acts again at the end of the new window.
  if (parameters) parameters->bRunAutoAntiFlicker = 1;
  DbgPrint("[AAF_Restart]Start Video & Auto Flicker is Eable => Don't set PLF until AAF Alg detects flickers!!\n");
  shell->nDetectStart = start;
  shell->nDetectEnd = start + AAF_WINDOW_FRAMES;
  // Counting restarts from 0 and earlier votes are dropped, so the new window judges only its own
  // frames.
  shell->nFrameCount = 0;
  shell->nFlickerVotes = 0;
  UCHAR value = AAF_PLF_50HZ;
  // Writes 50 Hz at every restart, whatever the camera had before.
  PowerLineRequest(pDevExt, UVC_SET_CUR, &value);
  DbgPrint("[AAF_Restart]End\n");
}

void AAF_ControlFlickerDetection(CShell* shell, BOOLEAN armed) {
  if (!shell) return;
  // Cleared first, so an unarmed call leaves detection off for this frame.
  shell->bRunFlickerDetection = 0;
  if (!armed) return;
  DbgPrint("[AAF_ControlFlickerDetection]bRunAutoAntiFlicker = true\n");
  // Counts before the window test. When detection runs, CShell_FlickerDetection advances
  // nFrameCount again, so inside the window the count moves by two per frame. With start 0, the
  // counts seen here are 1, 3, 5 and so on.
  shell->nFrameCount++;
  shell->bRunFlickerDetection = shell->nDetectStart <= shell->nFrameCount && shell->nFrameCount < shell->nDetectEnd;
  DbgPrint("[AAF_ControlFlickerDetection]bRunFlickerDetection = %d\n", shell->bRunFlickerDetection);
}

void CShell_FlickerDetection(CShell* shell) {
  if (!shell->bRunFlickerDetection) return;
  DbgPrint("[CShell_FlickerDetection]Start detection\n");
  shell->nFlickerVotes += CShell_FlickerVote(shell);
  shell->nFrameCount++;
}

void AAF_Process(PDEVICE_EXTENSION pDevExt, CShell* shell) {
  if (!pDevExt || !shell) return;
  AAF_PARAMETERS* parameters = ParametersOf(pDevExt);
  // Acts once per armed window. It then clears the run flag, so later frames return here until
  // AAF_Restart or AAF_Initialize sets the flag again.
  if (!parameters || !parameters->bRunAutoAntiFlicker || !WindowHasEnded(shell)) return;
  DbgPrint("[AAF_Process]Start\n");
  // A single positive vote anywhere in the window is enough to switch.
  if (shell->nFlickerVotes > 0) {
    SwitchFrequency(pDevExt, shell);
  } else {
    ReportFrequency(pDevExt);
  }
  parameters->bRunAutoAntiFlicker = 0;
  DbgPrint("[AAF_Process]End\n");
}

void AAF_Uninitialize(CShell* shell) {
  if (!shell) return;
  DbgPrint("[AAF_Uninitialize]Start\n");
  if (shell->pPrevFrame) ExFreePoolWithTag(shell->pPrevFrame, LUMACAP_TAG_FRAME);
  // The pointer is cleared, so a later AAF_Initialize allocates afresh and a second call here does
  // nothing.
  shell->pPrevFrame = NULL;
  DbgPrint("[AAF_Uninitialize]End\n");
}
