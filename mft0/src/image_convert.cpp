// The converter table, format codes, the YUY2 resize and the resize pipeline.
#include "image_convert.h"

#include <cstring>

#include "amvideo.h"
#include "ipp.h"
#include "mfapi.h"
#include "trace.h"

namespace qel {

// Indexed by format code minus kFormatBase on both axes, source first; a null entry means no
// converter. For example, FMT_RGB24 (0x103) to FMT_YUY2 (0x100) is entry [3][0].
ConvertFunc g_ConvertTable[kConvertTableSize][kConvertTableSize];

namespace {

struct FormatEntry {
  ImageFormatCode code;
  const GUID* subtype;
};

// Searched linearly by GetFormatCode; the first matching subtype gives the code.
constexpr FormatEntry kFormats[] = {
    {FMT_YUY2, &MFVideoFormat_YUY2},     {FMT_MJPG, &MFVideoFormat_MJPG}, {FMT_I420, &MFVideoFormat_I420},
    {FMT_RGB24, &MEDIASUBTYPE_RGB24},    {FMT_H264, &MFVideoFormat_H264}, {FMT_AVC1, &MFVideoFormat_AVC1},
    {FMT_YV12, &MFVideoFormat_YV12},     {FMT_NV12, &MFVideoFormat_NV12}, {FMT_ARGB32, &MEDIASUBTYPE_ARGB32},
};

struct ConverterEntry {
  ImageFormatCode from;
  ImageFormatCode to;
  ConvertFunc convert;
};

// Each pair has YUY2 on one side, so every other conversion must go through YUY2. Pairs not listed
// stay null after InitConvertTable.
constexpr ConverterEntry kConverters[] = {
    {FMT_MJPG, FMT_YUY2, ConvertMJPGToYUY2},   {FMT_YUY2, FMT_MJPG, ConvertYUY2ToMJPG},
    {FMT_RGB24, FMT_YUY2, ConvertRGB24ToYUY2}, {FMT_YUY2, FMT_RGB24, ConvertYUY2ToRGB24},
    {FMT_ARGB32, FMT_YUY2, ConvertARGB32ToYUY2}, {FMT_YUY2, FMT_ARGB32, ConvertYUY2ToARGB32},
};

// Both codes must be known formats. The callers reject FMT_UNKNOWN before calling, since -1 minus
// kFormatBase cannot index the table.
ConvertFunc Converter(ImageFormatCode from, ImageFormatCode to) {
  return g_ConvertTable[from - kFormatBase][to - kFormatBase];
}

// Packed YUY2 takes two bytes per pixel: 640 x 480 gives 614400 bytes.
size_t Yuy2Size(UINT32 width, UINT32 height) { return static_cast<size_t>(width) * height * 2; }

// Step 2: the source frame as YUY2 in the work buffer.
BOOL SourceToYuy2(const BYTE* src, UINT32 width, UINT32 height, LONG pitch, ImageFormatCode s, BYTE* work,
                  DWORD* length) {
  // A YUY2 source is copied as is, *length bytes with the pitch ignored, and *length is unchanged.
  if (s == FMT_YUY2) {
    std::memcpy(work, src, *length);
    return TRUE;
  }
  if (s == FMT_UNKNOWN) {
    TraceError("ResizeImage: source format error.\n");
    return FALSE;
  }
  ConvertFunc convert = Converter(s, FMT_YUY2);
  if (!convert) {
    TraceError("Can't convert from format 0x%X to format YUY2 because of no convert function.\n", s - kFormatBase);
    return FALSE;
  }
  // The work buffer is written packed, with a step of 2 x width. *length goes in as the source
  // length and comes back as the YUY2 length.
  if (!convert(src, width, height, pitch, static_cast<LONG>(2 * width), *length, work, length)) {
    TraceError("Convert format(f %d,w %d,h %d,frame length %d) to YUY2 error.\n", s - kFormatBase, width, height,
               *length);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

void InitConvertTable() {
  // The IPP library is initialised before any resize runs.
  ippInit();
  // Clearing first leaves every pair not in kConverters null.
  std::memset(g_ConvertTable, 0, sizeof g_ConvertTable);
  for (const auto& entry : kConverters) {
    g_ConvertTable[entry.from - kFormatBase][entry.to - kFormatBase] = entry.convert;
  }
}

ImageFormatCode GetFormatCode(REFGUID subtype) {
  for (const auto& entry : kFormats) {
    if (*entry.subtype == subtype) return entry.code;
  }
  TraceGuid("Unknown format guid:", subtype);
  return FMT_UNKNOWN;
}

void ResizeYUY2(const BYTE* src, UINT32 srcWidth, UINT32 srcHeight, BYTE* dst, UINT32 dstWidth, UINT32 dstHeight) {
  // Same size means no resampling: a plain copy of the YUY2 bytes.
  if (srcWidth == dstWidth && srcHeight == dstHeight) {
    std::memcpy(dst, src, Yuy2Size(srcWidth, srcHeight));
    return;
  }
  IppiSize srcSize{static_cast<int>(srcWidth), static_cast<int>(srcHeight)};
  IppiRect srcRoi{0, 0, srcSize.width, srcSize.height};
  IppiSize dstSize{static_cast<int>(dstWidth), static_cast<int>(dstHeight)};
  // Scale factors are destination over source. For example, 1920 to 320 wide gives 1/6.
  double xFactor = static_cast<double>(dstWidth) / srcWidth;
  double yFactor = static_cast<double>(dstHeight) / srcHeight;
  IppStatus status = ippiResizeYUV422_8u_C2R(src, srcSize, static_cast<int>(2 * srcWidth), srcRoi, dst,
                                             static_cast<int>(2 * dstWidth), dstSize, xFactor, yFactor,
                                             IPPI_INTER_LINEAR);
  // A failure is only traced; the caller is not told.
  if (status != ippStsNoErr) TraceError("ippiResizeYUV422_8u_C2R failed %s\n", ippGetStatusString(status));
}

BOOL ResizeImage(const BYTE* src, UINT32 srcWidth, UINT32 srcHeight, LONG srcPitch, REFGUID srcSubtype, BYTE* dst,
                 UINT32 dstWidth, UINT32 dstHeight, LONG dstPitch, REFGUID dstSubtype, BYTE* work, DWORD* length) {
  TraceFunction(kTraceMask, "----> %s()\n", "ResizeImage");
  ImageFormatCode s = GetFormatCode(srcSubtype);
  ImageFormatCode d = GetFormatCode(dstSubtype);
  // Pipeline: the source becomes YUY2 in work, is resized from work into dst, and is copied back
  // into work. The final conversion then reads from work and writes into dst.
  if (!SourceToYuy2(src, srcWidth, srcHeight, srcPitch, s, work, length)) return FALSE;
  ResizeYUY2(work, srcWidth, srcHeight, dst, dstWidth, dstHeight);
  *length = static_cast<DWORD>(Yuy2Size(dstWidth, dstHeight));
  std::memcpy(work, dst, *length);
  // For a YUY2 destination the resized image already sits in dst, with *length set to its size.
  if (d == FMT_YUY2) return TRUE;
  if (d == FMT_UNKNOWN) {
    TraceError("ResizeImage: destination format error.\n");
    return FALSE;
  }
  ConvertFunc convert = Converter(FMT_YUY2, d);
  if (!convert) {
    TraceError("Can't convert from format YUY2 to format 0x%X because of no convert function.\n", d - kFormatBase);
    return FALSE;
  }
  // The source step is the packed YUY2 row, 2 x dstWidth. dstPitch is the caller's destination
  // step.
  if (!convert(work, dstWidth, dstHeight, static_cast<LONG>(2 * dstWidth), dstPitch, *length, dst, length)) {
    TraceError("Convert YUY2 format to (f %d,w %d,h %d,frame length %d) error.\n", d - kFormatBase, dstWidth,
               dstHeight, *length);
    return FALSE;
  }
  return TRUE;
}

}  // namespace qel
