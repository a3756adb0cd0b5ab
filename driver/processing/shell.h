// The per-device frame-processing object. The camera object creates it, binds each frame
// and destination with CShell_SetBuffers and calls CShell_ProcessFrame (or, for MJPEG in and
// out, CShell_ProcessMjpegFrame). Every frame passes through one planar 4:2:0 working frame.
#pragma once

#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

#include "crop_scale.h"
#include "curve.h"
#include "lumacap.h"
#include "tnr.h"

// Pool tags of the processing code. Frame-sized buffers (working frame, reference frame and
// the flicker detector's previous frame) carry LUMACAP_TAG_FRAME.
#define LUMACAP_TAG_SHELL 'hScL'
#define LUMACAP_TAG_FRAME 'mFcL'

// Input types of CShell_ProcessFrame.
#define SHELL_INPUT_YUY2 0
#define SHELL_INPUT_MJPEG 2

// Output kinds of CShell_ProcessFrame.
#define SHELL_OUTPUT_RGB24 0
#define SHELL_OUTPUT_I420 1
#define SHELL_OUTPUT_YUY2 2

// The privacy picture: 640 x 480 planar 4:2:2 (luma, then Cb 320 x 480, then Cr 320 x 480).
#define PRIVACY_WIDTH 640
#define PRIVACY_HEIGHT 480
#define PRIVACY_PICTURE_SIZE 614400
extern const UCHAR* const g_PrivacyPicture;  // PRIVACY_PICTURE_SIZE bytes

// A crop and scale set kept for the next frame.
typedef struct _SHELL_CROP_SCALE_SET {
  int RowBytes;
  int Rows;
  int FrameWidth;
  int FrameHeight;
  int CropX;
  int CropY;
  int CropWidth;
  int CropHeight;
  int OutputWidth;
  int OutputHeight;
  ULONG Shift[2];  // horizontal, vertical
  int Scale[2];    // horizontal, vertical
} SHELL_CROP_SCALE_SET;

struct CShell {
  int bFlip;                          // vertical flip of the output conversions
  UCHAR bTnrActive;                   // noise reduction runs on processed frames
  TNR_PARAMS TnrParams;               // written by the low-light control
  TNR_TABLES* pTnrTables;             // chroma tables; first field the curve engine
  int bCropScalePending;              // SavedCropScale waits for the next frame
  int nCropScaleDelay;                // frames to wait before it is applied
  SHELL_CROP_SCALE_SET SavedCropScale;
  PUCHAR pInput;                      // bound camera frame; scratch of TNR and the JPEG encode
  PUCHAR pOutput;                     // bound destination; rescale target of the YUY2 path
  PUCHAR pWorkFrame;                  // working frame, nFrameBufferSize bytes, owned
  PUCHAR pTnrReference;               // NULL, pWorkFrame or pReferenceBuffer
  ULONG nFrameBufferSize;             // 4 x 2048 x 1536
  CROP_CONTEXT* pCropContext;
  SCALE_CONTEXT* pScaleContext;
  PUCHAR pReferenceBuffer;            // TNR reference frame, nFrameBufferSize bytes, owned
  struct jpeg_error_mgr JpegErr;      // shared by the JPEG decode and encode
  PUCHAR pPrevFrame;                  // flicker detector's previous frame (LUMACAP_TAG_FRAME)
  int nDetectEnd;
  int nFrameCount;
  int nFlickerVotes;
  int nDetectStart;
  UCHAR bRunFlickerDetection;         // run the flicker detector on this frame
  int bResetReference;                // first frame after a capture pin start
  UCHAR bReferencePrivacy;            // the TNR reference was made from privacy pictures
  int bZoomWindow;                    // digital zoom or pan is on (CShell_SetZoomWindow)
};

// --- Object ------------------------------------------------------------------------------
CShell* CShell_Create(void);
void CShell_Destroy(CShell* shell);
void CShell_SetBuffers(CShell* shell, ULONG inputSize, PUCHAR input, PUCHAR output);
void CShell_ProcessFrame(CShell* shell, int inputType, int outputKind, BOOL privacy);
void CShell_Reset(CShell* shell);
int CShell_SetFlip(CShell* shell, int flip);
BOOLEAN CShell_IsJpegFrame(PUCHAR frame);
CROP_CONTEXT* CShell_GetCropContext(CShell* shell);
// Runs routine(shell) on a new system thread and waits for it to end, so that a routine
// ending its thread (a fatal JPEG library error) ends only that thread. FALSE when the
// thread cannot be created.
BOOLEAN CShell_RunOnSystemThread(CShell* shell, PKSTART_ROUTINE routine);

// --- Conversions (geometry from the crop and scale contexts) ---------------------------------
void CShell_YUY2ToI420(CShell* shell);   // pInput (YUY2) -> pWorkFrame
void CShell_I420ToI420(CShell* shell);   // pWorkFrame -> pOutput (I420, cropped and decimated)
void CShell_I420ToRGB24(CShell* shell);  // pWorkFrame -> pOutput (BGR, cropped and decimated)
void CShell_I420ToYUY2(CShell* shell);   // pWorkFrame (output size) -> pOutput
// The unpack for a given layout of the working frame: the I420 and RGB24 outputs lay it out
// at the scale context's frame size, which their converters read.
void CShell_YUY2ToI420Layout(CShell* shell, int w, int h);

// --- Crop, scale and resize ------------------------------------------------------------------
// The stream's geometry, kept while the CShell makes one picture beside the stream (a
// snapshot file or a still) and put back afterwards.
typedef struct _SHELL_STREAM_GEOMETRY {
  SCALE_CONTEXT Scale;
  int bCropScalePending;
  int bFlip;
} SHELL_STREAM_GEOMETRY;
// Keeps the stream's geometry in *saved and sets a whole frame of frameW x frameH (no crop
// window, no decimation, no deferred set) brought to w x h.
void CShell_BeginSidePicture(CShell* shell, int frameW, int frameH, int w, int h, SHELL_STREAM_GEOMETRY* saved);
void CShell_EndSidePicture(CShell* shell, const SHELL_STREAM_GEOMETRY* saved);
// The stream's geometry and crop window, kept while the CShell makes a frame at the camera
// frame's own size, which the zoom geometry cannot describe.
typedef struct _SHELL_WHOLE_FRAME_GEOMETRY {
  SHELL_STREAM_GEOMETRY Stream;
  CROP_CONTEXT Crop;
} SHELL_WHOLE_FRAME_GEOMETRY;
// Keeps the stream's geometry in *saved and sets the whole w x h camera frame (rowBytes per
// row in pInput) as both the crop window and the output: no zoom, no decimation, no rescale.
void CShell_BeginWholeFrame(CShell* shell, int rowBytes, int w, int h, SHELL_WHOLE_FRAME_GEOMETRY* saved);
void CShell_EndWholeFrame(CShell* shell, const SHELL_WHOLE_FRAME_GEOMETRY* saved);
int CShell_SetCropScale(CShell* shell, int rowBytes, int rows, int frameW, int frameH, int x, int y, int w, int h,
                        int outW, int outH, const ULONG* shifts, const int* scales, int defer);
// Applies a deferred crop and scale set once its delay has run out.
void CShell_ApplyPendingCropScale(CShell* shell);
// Bilinear rescale of a planar 4:2:0 frame; 0 on success, else an image-primitive status.
int CShell_ResizeI420(CShell* shell, PUCHAR src, PUCHAR dst, int srcW, int srcH, int dstW, int dstH);
// The same for the window (x, y, w, h) of a frameW x frameH frame.
int CShell_ResizeI420Window(CShell* shell, PUCHAR src, int frameW, int frameH, int x, int y, int w, int h, PUCHAR dst,
                            int dstW, int dstH);
// Digital zoom or pan is on: the YUY2 pipeline scales the crop window, not the whole frame.
void CShell_SetZoomWindow(CShell* shell, int on);
// Size of the YUY2 camera frame a zoom window is cut from (row bytes / 2 x rows of the crop
// context); the arguments are left as they are while the crop context holds no frame.
void CShell_ZoomFrameSize(CShell* shell, int* width, int* height);

// --- Privacy -----------------------------------------------------------------------------------
// The privacy picture, rescaled from 640 x 480 to the scale context's output size, as the
// planar 4:2:0 frame at the start of the working frame. While privacy is on it replaces the
// camera's frame for every output: CShell_ProcessFrame and CShell_ProcessMjpegFrame neither
// unpack nor decode the bound frame then.
void CShell_PrivacyPictureAtOutputSize(CShell* shell);

// --- Noise reduction --------------------------------------------------------------------------
// Tells the next CShell_TnrStep whether the working frame is the privacy picture; a frame whose
// privacy differs from the reference's starts the reference afresh from itself.
void CShell_TnrFollowPrivacy(CShell* shell, BOOL privacy);
void CShell_TnrStep(CShell* shell);

// --- JPEG and flicker (their own files) -----------------------------------------------------
void CShell_ProcessMjpegFrame(CShell* shell, BOOL privacy);
void CShell_FlickerDetection(CShell* shell);
int CShell_FlickerVote(CShell* shell);
// Thread start routines; the context is the CShell.
void JpegDecodeThread(PVOID context);
void JpegEncodeThread(PVOID context);
