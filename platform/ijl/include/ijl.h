// The JPEG library interface: one properties record per image, read (parameters or
// the whole image) and write (the whole image), from and to memory buffers.
//
// DIB side: DIBBytes holds DIBHeight rows of DIBWidth pixels, each row followed by
// DIBPadBytes; a negative DIBHeight stores the rows bottom-up. Pixel layouts:
//   IJL_RGB / IJL_BGR, 3 channels: 24-bit samples in that byte order;
//   IJL_G, 1 channel: grey;
//   IJL_YCBCR with DIBSubsampling IJL_422: packed YUY2, 2 bytes a pixel whatever
//   DIBChannels says (a trailing odd pixel has Y and Cb only);
//   IJL_OTHER, n channels: the stream's components as stored, n must match.
// YCbCr here is the JPEG stream's own (full-range JFIF) YCbCr.
// A decode is made at the stream's own size: the DIB size must equal JPGWidth and
// JPGHeight. A write fails with IJL_BUFFER_TOO_SMALL rather than pass JPGSizeBytes,
// and leaves the bytes written in JPGSizeBytes (0 on any failure).
#pragma once

#include <cstdint>

#include "windef.h"

enum IJLIOTYPE {
  IJL_SETUP = -1,
  IJL_JBUFF_READPARAMS = 1,
  IJL_JBUFF_READWHOLEIMAGE = 3,
  IJL_JBUFF_WRITEWHOLEIMAGE = 9,
};

enum IJL_COLOR {
  IJL_RGB = 1,
  IJL_BGR = 2,
  IJL_YCBCR = 3,
  IJL_G = 4,
  IJL_OTHER = 255,
};

enum IJL_JPGSUBSAMPLING { IJL_NONE = 0, IJL_411 = 1, IJL_422 = 2 };
typedef IJL_JPGSUBSAMPLING IJL_DIBSUBSAMPLING;

enum IJLERR {
  IJL_OK = 0,
  IJL_EXCEPTION_DETECTED = -1,
  IJL_UNSUPPORTED_SUBSAMPLING = -3,
  IJL_UNSUPPORTED_BYTES_PER_PIXEL = -4,
  IJL_MEMORY_ERROR = -5,
  IJL_INVALID_JPEG_PROPERTIES = -8,
  IJL_ERROR_EOF = -11,
  IJL_ERR_NOT_JPEG = -13,
  IJL_ERR_DATA = -21,
  IJL_INTERNAL_ERROR = -24,
  IJL_BUFFER_TOO_SMALL = -28,
};

struct JPEG_PROPERTIES {
  DWORD UseJPEGPROPERTIES;
  BYTE* DIBBytes;
  DWORD DIBWidth;
  int DIBHeight;
  DWORD DIBPadBytes;
  DWORD DIBChannels;
  IJL_COLOR DIBColor;
  IJL_DIBSUBSAMPLING DIBSubsampling;
  int DIBLineBytes;
  const char* JPGFile;
  BYTE* JPGBytes;
  DWORD JPGSizeBytes;
  DWORD JPGWidth;
  DWORD JPGHeight;
  DWORD JPGChannels;
  IJL_COLOR JPGColor;
  IJL_JPGSUBSAMPLING JPGSubsampling;
  DWORD JPGThumbWidth;
  DWORD JPGThumbHeight;
  DWORD cconversion_reqd;
  DWORD upsampling_reqd;
  DWORD jquality;
  BYTE jprops[7236];  // the library's own state
};
static_assert(sizeof(JPEG_PROPERTIES) == 7344);

extern "C" {
// Clears the record and sets its defaults (BGR DIB of 3 channels, YCbCr stream of 3
// channels, quality 75).
IJLERR ijlInit(JPEG_PROPERTIES* jcprops);
IJLERR ijlFree(JPEG_PROPERTIES* jcprops);
IJLERR ijlRead(JPEG_PROPERTIES* jcprops, IJLIOTYPE iotype);
IJLERR ijlWrite(JPEG_PROPERTIES* jcprops, IJLIOTYPE iotype);
const char* ijlErrorStr(IJLERR code);
}
