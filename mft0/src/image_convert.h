// Image conversion: a photo frame of a supported subtype is turned into a resized
// frame of another subtype by way of packed YUY2 (source to YUY2, YUY2 resize, YUY2
// to destination). Converters are found in a table indexed by two format codes.
#pragma once

#include "guiddef.h"
#include "windef.h"

namespace qel {

typedef int ImageFormatCode;
enum : ImageFormatCode {
  FMT_UNKNOWN = -1,
  FMT_YUY2 = 0x100,
  FMT_MJPG = 0x101,
  FMT_I420 = 0x102,
  FMT_RGB24 = 0x103,
  FMT_H264 = 0x104,
  FMT_AVC1 = 0x105,
  FMT_YV12 = 0x106,
  FMT_NV12 = 0x107,
  FMT_ARGB32 = 0x108,
};
constexpr int kFormatBase = 0x100;
constexpr int kConvertTableSize = 20;

// A frame converter: source, width, height, source step, destination step, source
// length, destination, out length. TRUE on success.
typedef BOOL (*ConvertFunc)(const BYTE* src, UINT32 width, UINT32 height, LONG srcStep, LONG dstStep, DWORD srcLength,
                            BYTE* dst, DWORD* dstLength);

extern ConvertFunc g_ConvertTable[kConvertTableSize][kConvertTableSize];

// Fills the converter table; run once when the module is attached to a process.
void InitConvertTable();
ImageFormatCode GetFormatCode(REFGUID subtype);

BOOL ConvertMJPGToYUY2(const BYTE* src, UINT32 width, UINT32 height, LONG srcStep, LONG dstStep, DWORD srcLength,
                       BYTE* dst, DWORD* dstLength);
BOOL ConvertYUY2ToMJPG(const BYTE* src, UINT32 width, UINT32 height, LONG srcStep, LONG dstStep, DWORD srcLength,
                       BYTE* dst, DWORD* dstLength);
BOOL ConvertRGB24ToYUY2(const BYTE* src, UINT32 width, UINT32 height, LONG srcStep, LONG dstStep, DWORD srcLength,
                        BYTE* dst, DWORD* dstLength);
BOOL ConvertYUY2ToRGB24(const BYTE* src, UINT32 width, UINT32 height, LONG srcStep, LONG dstStep, DWORD srcLength,
                        BYTE* dst, DWORD* dstLength);
BOOL ConvertARGB32ToYUY2(const BYTE* src, UINT32 width, UINT32 height, LONG srcStep, LONG dstStep, DWORD srcLength,
                         BYTE* dst, DWORD* dstLength);
BOOL ConvertYUY2ToARGB32(const BYTE* src, UINT32 width, UINT32 height, LONG srcStep, LONG dstStep, DWORD srcLength,
                         BYTE* dst, DWORD* dstLength);

void ResizeYUY2(const BYTE* src, UINT32 srcWidth, UINT32 srcHeight, BYTE* dst, UINT32 dstWidth, UINT32 dstHeight);

// Buffer sizes are the caller's: work must hold the source length and both YUY2
// sizes; dst must hold 2 x dstWidth x dstHeight bytes and the converted image.
// *length: the source length on entry, the length of the last image made on return.
BOOL ResizeImage(const BYTE* src, UINT32 srcWidth, UINT32 srcHeight, LONG srcPitch, REFGUID srcSubtype, BYTE* dst,
                 UINT32 dstWidth, UINT32 dstHeight, LONG dstPitch, REFGUID dstSubtype, BYTE* work, DWORD* length);

}  // namespace qel
