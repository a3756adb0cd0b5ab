// Converters between MJPG and YUY2, through the JPEG library.
#include "image_convert.h"
#include "ijl.h"
#include "ipp.h"
#include "trace.h"

namespace qel {
namespace {

// The library's properties record, from aligned memory, initialised; NULL on failure.
JPEG_PROPERTIES* NewProperties() {
  // The record lives in IPP-allocated memory. If ijlInit fails, that memory is freed and null is
  // returned.
  auto* props = static_cast<JPEG_PROPERTIES*>(ippMalloc(sizeof(JPEG_PROPERTIES)));
  if (props && ijlInit(props) != IJL_OK) {
    ippFree(props);
    return nullptr;
  }
  return props;
}

// Undoes NewProperties in reverse order: the library state first, then the memory.
void FreeProperties(JPEG_PROPERTIES* props) {
  ijlFree(props);
  ippFree(props);
}

// The decoded layout for the stream's channel count.
void ChooseDecodedLayout(JPEG_PROPERTIES* p) {
  // Grey streams decode to 3-channel RGB. Colour streams decode to YCbCr 4:2:2 at two bytes per
  // pixel, the YUY2 layout. Any other channel count is kept as it is.
  if (p->JPGChannels == 1) {
    p->JPGColor = IJL_G;
    p->DIBColor = IJL_RGB;
    p->DIBChannels = 3;
  } else if (p->JPGChannels == 3) {
    p->JPGColor = IJL_YCBCR;
    p->DIBColor = IJL_YCBCR;
    p->DIBSubsampling = IJL_422;
    p->DIBChannels = 2;
  } else {
    p->JPGColor = IJL_OTHER;
    p->DIBColor = IJL_OTHER;
    p->DIBChannels = p->JPGChannels;
  }
}

// Reads twice: first the header, to learn the size and channel count, then the whole image into
// dst.
BOOL Decode(JPEG_PROPERTIES* p, const BYTE* src, UINT32 width, UINT32 height, DWORD srcLength, BYTE* dst) {
  p->JPGFile = nullptr;
  p->JPGBytes = const_cast<BYTE*>(src);
  p->JPGSizeBytes = srcLength;
  if (ijlRead(p, IJL_JBUFF_READPARAMS) != IJL_OK) return FALSE;
  ChooseDecodedLayout(p);
  // The decoded image must fit the width x height x 2 bytes of dst. A 640 x 480 colour JPEG needs
  // 2 x 640 x 480 = 614400 bytes and fits exactly. A grey one of that size needs 921600 bytes and
  // is rejected.
  UINT64 decoded = static_cast<UINT64>(p->DIBChannels) * p->JPGWidth * p->JPGHeight;
  if (decoded > static_cast<UINT64>(width) * height * 2) return FALSE;
  p->DIBWidth = p->JPGWidth;
  p->DIBHeight = static_cast<int>(p->JPGHeight);
  // No row padding: rows are written packed.
  p->DIBPadBytes = 0;
  p->DIBBytes = dst;
  return ijlRead(p, IJL_JBUFF_READWHOLEIMAGE) == IJL_OK;
}

BOOL Encode(JPEG_PROPERTIES* p, const BYTE* src, UINT32 width, UINT32 height, DWORD srcLength, BYTE* dst) {
  // The input must be exactly the packed YUY2 length, width x height x 2.
  if (static_cast<UINT64>(srcLength) != static_cast<UINT64>(width) * height * 2) return FALSE;
  p->DIBBytes = const_cast<BYTE*>(src);
  p->DIBWidth = width;
  p->DIBHeight = static_cast<int>(height);
  p->DIBPadBytes = 0;
  p->DIBChannels = 3;
  p->DIBColor = IJL_YCBCR;
  p->DIBSubsampling = IJL_422;
  p->JPGFile = nullptr;
  p->JPGBytes = dst;
  // The output capacity is given as the YUY2 source length.
  p->JPGSizeBytes = srcLength;
  p->JPGWidth = width;
  p->JPGHeight = height;
  p->JPGChannels = 3;
  p->JPGColor = IJL_YCBCR;
  p->JPGSubsampling = IJL_422;
  // Fixed encoding quality.
  p->jquality = 75;
  return ijlWrite(p, IJL_JBUFF_WRITEWHOLEIMAGE) == IJL_OK;
}

}  // namespace

// The step arguments are unused. *dstLength is set to the YUY2 size before decoding and stays set
// even if decoding fails.
BOOL ConvertMJPGToYUY2(const BYTE* src, UINT32 width, UINT32 height, LONG, LONG, DWORD srcLength, BYTE* dst,
                       DWORD* dstLength) {
  *dstLength = width * height * 2;
  JPEG_PROPERTIES* props = NewProperties();
  if (!props) return FALSE;
  BOOL ok = Decode(props, src, width, height, srcLength, dst);
  FreeProperties(props);
  return ok;
}

BOOL ConvertYUY2ToMJPG(const BYTE* src, UINT32 width, UINT32 height, LONG, LONG, DWORD srcLength, BYTE* dst,
                       DWORD* dstLength) {
  JPEG_PROPERTIES* props = NewProperties();
  if (!props) {
    TraceError("ijlInit error.\n");
    *dstLength = 0;
    return FALSE;
  }
  BOOL ok = Encode(props, src, width, height, srcLength, dst);
  *dstLength = props->JPGSizeBytes;
  FreeProperties(props);
  return ok;
}

}  // namespace qel
