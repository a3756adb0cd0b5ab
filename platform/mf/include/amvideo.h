// The DirectShow media-type representation: AM_MEDIA_TYPE with a VIDEOINFOHEADER,
// and the DirectShow subtypes the plug-in names.
#pragma once

#include "guiddef.h"
#include "unknwn.h"

// A signed 64-bit time; VIDEOINFOHEADER uses it for AvgTimePerFrame, the time between frames.
typedef LONGLONG REFERENCE_TIME;

struct RECT {
  LONG left, top, right, bottom;
};

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
// The eleven fields add up to 40 bytes with no padding (4+4+4+2+2+4+4+4+4+4+4), so this struct can
// be laid over a header held in a raw format block.
static_assert(sizeof(BITMAPINFOHEADER) == 40);
#define BI_RGB 0

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};

// The format block is the cbFormat bytes at pbFormat; when formattype is FORMAT_VideoInfo those
// bytes are a VIDEOINFOHEADER.
struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;
};

DEFINE_GUID_CONST(FORMAT_VideoInfo, 0xE28ED400, 0xE1B9, 0x4A08, 0x93, 0xCE, 0x62, 0x10, 0xF5, 0x41, 0x6C, 0xB8);
DEFINE_GUID_CONST(MEDIASUBTYPE_RGB24, 0xE436EB7D, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID_CONST(MEDIASUBTYPE_ARGB32, 0x773C9AC0, 0x3274, 0x11D0, 0xB7, 0x24, 0x00, 0xAA, 0x00, 0x6C, 0x1A, 0x01);
