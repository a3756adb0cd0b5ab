// The frame-processing object: creation and teardown, buffer binding and the per-frame
// order of CShell_ProcessFrame.
#include "shell.h"

#include <ippframe.h>

#include <cstring>

#include "crt_shim.h"
#include "device_records.h"
#include "i420_planes.h"
#include "jpeg_codec.h"

namespace {

// --- Allocation ---------------------------------------------------------------------------------

PUCHAR AllocateFrameBuffer(ULONG size) {
  auto* p = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, size, LUMACAP_TAG_FRAME));
  if (p) RtlZeroMemory(p, size);
  return p;
}

void FreeFrameBuffer(PUCHAR p) {
  if (p) ExFreePoolWithTag(p, LUMACAP_TAG_FRAME);
}

TNR_TABLES* AllocateTnrTables() {
  auto* t = static_cast<TNR_TABLES*>(ExAllocatePoolWithTag(PagedPool, TNR_TABLES_BLOCK_SIZE, LUMACAP_TAG_SHELL));
  if (t) RtlZeroMemory(t, TNR_TABLES_BLOCK_SIZE);
  return t;
}

// The image primitives allocate through the driver's C-runtime shim.
void* IppAllocate(size_t size) { return size > 0xFFFFFFFFu ? NULL : DrvMalloc(static_cast<ULONG>(size)); }

// malloc, the calloc and realloc slot (one function that allocates nothing) and free.
const IppMemoryHooks kIppMemoryHooks = {IppAllocate, DrvCallocRealloc, DrvCallocRealloc, DrvFree};

// Frame buffers hold four bytes per pixel of the largest resolution.
ULONG FrameBufferSize() {
  return 4 * g_ResolutionWidth[RESOLUTION_COUNT - 1] * g_ResolutionHeight[RESOLUTION_COUNT - 1];
}

BOOLEAN AllocateParts(CShell* shell) {
  shell->pTnrTables = AllocateTnrTables();
  if (!shell->pTnrTables) return FALSE;
  shell->nFrameBufferSize = FrameBufferSize();
  shell->pWorkFrame = AllocateFrameBuffer(shell->nFrameBufferSize);
  shell->pReferenceBuffer = AllocateFrameBuffer(shell->nFrameBufferSize);
  if (!shell->pWorkFrame || !shell->pReferenceBuffer) return FALSE;
  shell->pTnrTables->pNrContext = NR_Create();
  shell->bTnrActive = 0;
  RtlZeroMemory(&shell->TnrParams, sizeof(shell->TnrParams));
  shell->pCropContext = Crop_Create();
  shell->pScaleContext = Scale_Create();
  shell->bCropScalePending = 0;
  shell->pPrevFrame = NULL;
  return shell->pCropContext && shell->pScaleContext;
}

// --- Per-frame steps ------------------------------------------------------------------------------

// Moves a w x h planar 4:2:0 frame at the start of the working frame to the layout of a
// frameW x frameH frame with the same origin. Every row moves to an address at or above its
// own, so the planes go last first and each plane's rows last first.
void SpreadToLayout(PUCHAR frame, int w, int h, int frameW, int frameH) {
  const size_t from = static_cast<size_t>(w) * h;
  const size_t to = static_cast<size_t>(frameW) * frameH;
  const size_t fromPlane[3] = {0, from, from + from / 4};
  const size_t toPlane[3] = {0, to, to + to / 4};
  for (int p = 2; p >= 0; --p) {
    const int rows = p == 0 ? h : h / 2;
    const size_t width = p == 0 ? w : w / 2;
    const size_t fromStride = width;
    const size_t toStride = p == 0 ? frameW : frameW / 2;
    for (int r = rows - 1; r >= 0; --r) {
      memmove(frame + toPlane[p] + r * toStride, frame + fromPlane[p] + r * fromStride, width);
    }
  }
}

// The I420 and RGB24 writers read the working frame at the scale context's frame size; a
// decoded camera frame that is smaller is laid out at that size first.
void LayOutDecodedFrame(CShell* shell) {
  const SCALE_CONTEXT* s = shell->pScaleContext;
  const int w = g_JpegWidth;
  const int h = g_JpegHeight;
  if (w <= 0 || h <= 0 || w > s->FrameWidth || h > s->FrameHeight) return;
  if (w == s->FrameWidth && h == s->FrameHeight) return;
  if (I420_FrameBytes(s->FrameWidth, s->FrameHeight) > shell->nFrameBufferSize) return;
  SpreadToLayout(shell->pWorkFrame, w, h, s->FrameWidth, s->FrameHeight);
}

bool IsConverterOutput(int outputKind) { return outputKind == SHELL_OUTPUT_RGB24 || outputKind == SHELL_OUTPUT_I420; }

void UnpackInput(CShell* shell, int inputType, int outputKind) {
  if (inputType == SHELL_INPUT_YUY2) {
    if (IsConverterOutput(outputKind)) {
      const SCALE_CONTEXT* s = shell->pScaleContext;
      CShell_YUY2ToI420Layout(shell, s->FrameWidth, s->FrameHeight);
    } else {
      CShell_YUY2ToI420(shell);
    }
  } else if (inputType == SHELL_INPUT_MJPEG) {
    // On a thread of its own, so a fatal library error ends the decode, not the caller.
    CShell_RunOnSystemThread(shell, JpegDecodeThread);
    if (IsConverterOutput(outputKind)) LayOutDecodedFrame(shell);
  }
}

bool SizeIs(int w, int h, int ew, int eh) { return w == ew && h == eh; }

// The zoom window lies inside the unpacked frame and has a size the resize can take.
bool WindowInside(const SCALE_CONTEXT& s, int frameW, int frameH) {
  return s.CropX >= 0 && s.CropY >= 0 && s.CropWidth >= 2 && s.CropHeight >= 2 && s.CropX + s.CropWidth <= frameW &&
         s.CropY + s.CropHeight <= frameH;
}

// The working frame as a flat field of the privacy picture's background, w x h.
void FillPrivacyBackground(CShell* shell, int w, int h) {
  const I420_PLANES planes = I420_PlanesOf(shell->pWorkFrame, w, h);
  const size_t luma = static_cast<size_t>(w) * h;
  RtlFillMemory(planes.y, luma, g_PrivacyPicture[0]);
  RtlFillMemory(planes.u, luma / 2, g_PrivacyPicture[PRIVACY_WIDTH * PRIVACY_HEIGHT]);
}

void RescaleToOutput(CShell* shell, BOOL privacy) {
  const SCALE_CONTEXT* s = shell->pScaleContext;
  const int outW = s->OutputWidth;
  const int outH = s->OutputHeight;
  const bool cropIsOutput = SizeIs(s->CropWidth, s->CropHeight, outW, outH);
  const bool keep = privacy ? cropIsOutput && SizeIs(outW, outH, PRIVACY_WIDTH, PRIVACY_HEIGHT) : cropIsOutput;
  if (keep) return;
  int srcW = 640;
  int srcH = (!privacy && SizeIs(outW, outH, 320, 184)) ? 360 : 480;
  const bool zoomed = !privacy && shell->bZoomWindow;
  if (zoomed) CShell_ZoomFrameSize(shell, &srcW, &srcH);
  int status;
  if (zoomed && WindowInside(*s, srcW, srcH)) {
    status = CShell_ResizeI420Window(shell, shell->pWorkFrame, srcW, srcH, s->CropX, s->CropY, s->CropWidth,
                                     s->CropHeight, shell->pOutput, outW, outH);
  } else {
    status = CShell_ResizeI420(shell, shell->pWorkFrame, shell->pOutput, srcW, srcH, outW, outH);
  }
  // A failed rescale leaves the destination as it was, which may hold an earlier camera frame:
  // while privacy is on, that must not become the frame.
  if (status != 0 && privacy) {
    FillPrivacyBackground(shell, outW, outH);
    return;
  }
  RtlCopyMemory(shell->pWorkFrame, shell->pOutput, static_cast<size_t>(outW) * outH * 3 / 2);
}

void ProcessYuy2Output(CShell* shell, BOOL privacy) {
  CShell_FlickerDetection(shell);
  RescaleToOutput(shell, privacy);
  CShell_TnrFollowPrivacy(shell, privacy);
  CShell_TnrStep(shell);
  CShell_I420ToYUY2(shell);
}

void ConvertWorkFrame(CShell* shell, int outputKind) {
  if (outputKind == SHELL_OUTPUT_RGB24) {
    CShell_I420ToRGB24(shell);
  } else {
    CShell_I420ToI420(shell);
  }
}

// The I420 and RGB24 writers read the working frame through the scale context's window. The
// privacy picture lies at the output size, so for it they read the whole frame, one sample
// per pixel; the stream's geometry comes back afterwards.
void ConvertOutputSizeFrame(CShell* shell, int outputKind) {
  const int w = shell->pScaleContext->OutputWidth;
  const int h = shell->pScaleContext->OutputHeight;
  SHELL_STREAM_GEOMETRY stream;
  CShell_BeginSidePicture(shell, w, h, w, h, &stream);
  ConvertWorkFrame(shell, outputKind);
  CShell_EndSidePicture(shell, &stream);
}

void WriteConverterOutput(CShell* shell, int outputKind, BOOL privacy) {
  if (privacy) {
    ConvertOutputSizeFrame(shell, outputKind);
  } else {
    ConvertWorkFrame(shell, outputKind);
  }
}

// While privacy is on no output shows the camera's scene: the privacy picture takes the camera
// frame's place in the working frame, and the camera's frame is not even unpacked. The YUY2
// pipeline brings the 640 x 480 picture to the output size itself, after the flicker step;
// the converters get it at the output size.
void LoadPrivacyPicture(CShell* shell, int outputKind) {
  if (IsConverterOutput(outputKind)) {
    CShell_PrivacyPictureAtOutputSize(shell);
  } else {
    RtlCopyMemory(shell->pWorkFrame, g_PrivacyPicture, PRIVACY_PICTURE_SIZE);
  }
}

}  // namespace

// --- Privacy picture ----------------------------------------------------------------------------

void CShell_PrivacyPictureAtOutputSize(CShell* shell) {
  const int w = shell->pScaleContext->OutputWidth;
  const int h = shell->pScaleContext->OutputHeight;
  RtlCopyMemory(shell->pWorkFrame, g_PrivacyPicture, PRIVACY_PICTURE_SIZE);
  if (SizeIs(w, h, PRIVACY_WIDTH, PRIVACY_HEIGHT) || w < 2 || h < 2) return;
  // Rescaled into the room past the picture, then moved to the start of the working frame.
  const size_t bytes = I420_FrameBytes(w, h);
  const bool room = PRIVACY_PICTURE_SIZE + bytes <= shell->nFrameBufferSize;
  PUCHAR scaled = shell->pWorkFrame + PRIVACY_PICTURE_SIZE;
  if (room && CShell_ResizeI420(shell, shell->pWorkFrame, scaled, PRIVACY_WIDTH, PRIVACY_HEIGHT, w, h) == 0) {
    RtlMoveMemory(shell->pWorkFrame, scaled, bytes);
    return;
  }
  // Without the rescale the frame must still show nothing of an earlier camera frame.
  if (bytes <= shell->nFrameBufferSize) FillPrivacyBackground(shell, w, h);
}

// --- Object ---------------------------------------------------------------------------------------

CShell* CShell_Create(void) {
  auto* shell = static_cast<CShell*>(ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, sizeof(CShell), LUMACAP_TAG_SHELL));
  if (!shell) return NULL;
  RtlZeroMemory(shell, sizeof(CShell));
  ippSetMemoryHooks(&kIppMemoryHooks);
  if (!AllocateParts(shell)) {
    CShell_Destroy(shell);
    return NULL;
  }
  return shell;
}

void CShell_Destroy(CShell* shell) {
  if (!shell) return;
  shell->bTnrActive = 0;
  if (shell->pTnrTables) {
    NR_Destroy(shell->pTnrTables->pNrContext);
    ExFreePoolWithTag(shell->pTnrTables, LUMACAP_TAG_SHELL);
  }
  CropScale_Free(shell->pCropContext);
  CropScale_Free(shell->pScaleContext);
  FreeFrameBuffer(shell->pWorkFrame);
  FreeFrameBuffer(shell->pReferenceBuffer);
  // The flicker detector's buffer goes with the object even when nobody uninitialised it.
  if (shell->pPrevFrame) ExFreePool(shell->pPrevFrame);
  ExFreePoolWithTag(shell, LUMACAP_TAG_SHELL);
}

void CShell_SetBuffers(CShell* shell, ULONG, PUCHAR input, PUCHAR output) {
  shell->pInput = input;
  shell->pOutput = output;
}

void CShell_Reset(CShell* shell) { shell->bCropScalePending = 0; }

void CShell_SetZoomWindow(CShell* shell, int on) { shell->bZoomWindow = on; }

void CShell_ZoomFrameSize(CShell* shell, int* width, int* height) {
  const CROP_CONTEXT* crop = Crop_Get(shell->pCropContext);
  if (crop->RowBytes < 4 || crop->Rows < 2) return;
  *width = crop->RowBytes / 2;
  *height = crop->Rows;
}

int CShell_SetFlip(CShell* shell, int flip) {
  shell->bFlip = flip;
  return 1;
}

BOOLEAN CShell_IsJpegFrame(PUCHAR frame) { return frame && frame[0] == 0xFF && frame[1] == 0xD8; }

CROP_CONTEXT* CShell_GetCropContext(CShell* shell) { return shell->pCropContext; }

BOOLEAN CShell_RunOnSystemThread(CShell* shell, PKSTART_ROUTINE routine) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
  HANDLE handle = NULL;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, routine, shell);
  if (!NT_SUCCESS(status)) return FALSE;
  PVOID thread = NULL;
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, NULL);
  ZwClose(handle);
  if (NT_SUCCESS(status)) {
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(thread);
  }
  return TRUE;
}

// --- Per frame --------------------------------------------------------------------------------------

void CShell_ProcessFrame(CShell* shell, int inputType, int outputKind, BOOL privacy) {
  CShell_ApplyPendingCropScale(shell);
  if (privacy) {
    LoadPrivacyPicture(shell, outputKind);
    CShell_TnrFollowPrivacy(shell, TRUE);  // the next camera frame starts a fresh reference
  } else {
    UnpackInput(shell, inputType, outputKind);
  }
  switch (outputKind) {
    case SHELL_OUTPUT_RGB24:
    case SHELL_OUTPUT_I420:
      WriteConverterOutput(shell, outputKind, privacy);
      break;
    case SHELL_OUTPUT_YUY2:
      ProcessYuy2Output(shell, privacy);
      break;
    default:
      break;
  }
}
