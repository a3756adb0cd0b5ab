// MJPEG in, MJPEG out: the camera's frame is decoded into the working frame and brought to
// the output size (or, while privacy is on, the privacy picture takes its place), shown to
// the flicker detector and encoded again. Decode and encode each run on a short-lived system
// thread of their own, which the caller waits for, so that a fatal library error ends only
// that thread.
#include <jerror.h>

#include "crt_shim.h"
#include "jpeg_codec.h"

int g_JpegSize = 0;
int g_JpegWidth = 0;
int g_JpegHeight = 0;
ULONG g_JpegOutputCapacity = 0;

namespace {

// The camera frame's length plus the slack, inside the slot buffer.
int ReadableLength() {
  LONGLONG length = (LONGLONG)g_JpegSize + JPEG_READ_SLACK;
  if (length < 0) length = 0;
  if (length > JPEG_SLOT_BUFFER_SIZE) length = JPEG_SLOT_BUFFER_SIZE;
  return (int)length;
}

BOOLEAN IsOutputSize(const CShell* shell, int width, int height) {
  return shell->pScaleContext->OutputWidth == width && shell->pScaleContext->OutputHeight == height;
}

// Rescales the working frame from srcW x srcH to the output size through pInput.
void RescaleWorkFrame(CShell* shell, int srcW, int srcH) {
  const int outW = shell->pScaleContext->OutputWidth;
  const int outH = shell->pScaleContext->OutputHeight;
  CShell_ResizeI420(shell, shell->pWorkFrame, shell->pInput, srcW, srcH, outW, outH);
  if (outW > 0 && outH > 0) RtlCopyMemory(shell->pWorkFrame, shell->pInput, (SIZE_T)outW * outH * 3 / 2);
}

void MatchOutputGeometry(CShell* shell) {
  if (!IsOutputSize(shell, g_JpegWidth, g_JpegHeight)) RescaleWorkFrame(shell, g_JpegWidth, g_JpegHeight);
}

// The camera's frame decoded and brought to the output size; FALSE when the decode failed.
BOOLEAN DecodeCameraFrame(CShell* shell) {
  if (!CShell_RunOnSystemThread(shell, JpegDecodeThread) || JPEG_MessageIsFailure(shell->JpegErr.msg_code)) {
    DbgPrint("JPEG decode failed!!\n");
    return FALSE;
  }
  MatchOutputGeometry(shell);
  return TRUE;
}

ULONG EncodeCapacity(int width, int height) {
  ULONGLONG frame = (ULONGLONG)(width > 0 ? width : 0) * (ULONGLONG)(height > 0 ? height : 0) * 2;
  return frame < g_JpegOutputCapacity ? (ULONG)frame : g_JpegOutputCapacity;
}

}  // namespace

void JpegDecodeThread(PVOID context) {
  CShell* shell = static_cast<CShell*>(context);
  if (shell == NULL) DrvExit(0);
  JPEG_DecodeToI420(&g_JpegWidth, &g_JpegHeight, shell->pInput, shell->pWorkFrame, shell->nFrameBufferSize,
                    ReadableLength(), &shell->JpegErr);
  // Noise reduction works at the output size; a frame decoded at another size would be
  // blended with a reference of a different layout.
  if (!IsOutputSize(shell, g_JpegWidth, g_JpegHeight)) return;
  CShell_TnrFollowPrivacy(shell, FALSE);  // a decoded frame is the camera's
  CShell_TnrStep(shell);
}

void JpegEncodeThread(PVOID context) {
  CShell* shell = static_cast<CShell*>(context);
  if (shell == NULL) DrvExit(0);
  const int w = shell->pScaleContext->OutputWidth;
  const int h = shell->pScaleContext->OutputHeight;
  // The 4:2:2 frame and the encoder's block read-ahead must fit in pInput, a slot buffer.
  if ((ULONGLONG)(w > 0 ? w : 0) * (ULONGLONG)(h > 0 ? h : 0) * 2 + DCTSIZE > JPEG_SLOT_BUFFER_SIZE) {
    shell->JpegErr.msg_code = JERR_IMAGE_TOO_BIG;
    return;
  }
  ConvertI420ToYUV422P(shell->pWorkFrame, shell->pInput, w, h);
  JPEG_EncodeYUV422P(w, h, shell->pInput, shell->pOutput, EncodeCapacity(w, h), &g_JpegSize, &shell->JpegErr);
}

void CShell_ProcessMjpegFrame(CShell* shell, BOOL privacy) {
  if (shell == NULL) return;
  // While privacy is on the camera's frame is not decoded: the privacy picture is encoded in
  // its place, whatever the frame holds. Noise reduction does not run on it, but the reference
  // made before privacy holds the scene of that time: the first camera frame after privacy
  // does not blend with it.
  if (privacy) {
    CShell_PrivacyPictureAtOutputSize(shell);
    CShell_TnrFollowPrivacy(shell, TRUE);  // the next camera frame starts a fresh reference
  } else if (!DecodeCameraFrame(shell)) {
    return;
  }
  CShell_FlickerDetection(shell);
  if (!CShell_RunOnSystemThread(shell, JpegEncodeThread)) {
    DbgPrint("JPEG Encode failed!\n");
    return;
  }
  if (JPEG_MessageIsFailure(shell->JpegErr.msg_code)) {
    shell->JpegErr.msg_code = 0;
    DbgPrint("JPEG Encode failed!\n");
  }
}
