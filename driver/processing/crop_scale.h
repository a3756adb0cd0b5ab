// Geometry of a processed frame: the crop context (camera frame rows, working frame size and
// a crop window aligned to 16 x 8 pixels) and the scale context (working frame, crop window,
// output size and power-of-two decimation).
#pragma once

#include "lumacap.h"

typedef struct _CROP_CONTEXT {
  int RowBytes;      // bytes of one camera frame row in pInput (2 per pixel for YUY2)
  int Rows;          // rows of the camera frame
  int FrameWidth;    // working frame width (luma stride of the converters and the flicker voter)
  int FrameHeight;   // working frame height
  int WindowX;       // crop x rounded down to a multiple of 16
  int WindowY;       // crop y rounded down to a multiple of 8
  int WindowWidth;   // crop width + (crop x mod 16), rounded up to a multiple of 16
  int WindowHeight;  // crop height + (crop y mod 8), rounded up to a multiple of 8
} CROP_CONTEXT;

typedef struct _SCALE_CONTEXT {
  int FrameWidth;
  int FrameHeight;
  int CropX;
  int CropY;
  int CropWidth;
  int CropHeight;
  int OutputWidth;
  int OutputHeight;
  int HorizontalShift;  // 0..2: the converters take every (1 << shift)-th sample
  int VerticalShift;
  int HorizontalScale;  // zoom in 128ths, 42..128
  int VerticalScale;
} SCALE_CONTEXT;

#define SCALE_MAX_SHIFT 2u
#define SCALE_MIN_FACTOR 42
#define SCALE_MAX_FACTOR 128

// Zeroed contexts from paged pool; NULL when the allocation fails.
CROP_CONTEXT* Crop_Create(void);
SCALE_CONTEXT* Scale_Create(void);
// Frees a crop or scale context; NULL is ignored.
void CropScale_Free(void* context);
CROP_CONTEXT* Crop_Get(CROP_CONTEXT* context);

// 1 on success; 0 (context unchanged) when the window leaves the frame.
int Crop_SetWindow(CROP_CONTEXT* context, int rowBytes, int rows, int frameW, int frameH, int x, int y, int w,
                   int h);
// 1 on success; 0 (context unchanged) for a shift above 2, a scale outside 42..128, or a crop
// or output size larger than the frame. shifts and scales: horizontal, then vertical.
int Scale_Set(SCALE_CONTEXT* context, int frameW, int frameH, int x, int y, int w, int h, int outW, int outH,
              const ULONG* shifts, const int* scales);
