// Minimum strides of uncompressed formats. Packed YUV rows are not padded; RGB rows
// are padded to whole DWORDs as bitmaps are; planar formats report the luma stride.
#include "mf_objects.h"

namespace {

struct StrideRule {
  DWORD format;
  DWORD bytesPerPixel;  // of the first plane
  bool dwordAligned;
};

constexpr StrideRule kStrideRules[] = {
    {0x32595559, 2, false},             // YUY2
    {0x59565955, 2, false},             // UYVY
    {0x55595659, 2, false},             // YVYU
    {0x3231564E, 1, false},             // NV12
    {0x30323449, 1, false},             // I420
    {0x32315659, 1, false},             // YV12
    {D3DFMT_R8G8B8, 3, true},           // RGB24
    {D3DFMT_A8R8G8B8, 4, true},         // ARGB32
    {D3DFMT_X8R8G8B8, 4, true},         // RGB32
};

}  // namespace

extern "C" HRESULT MFGetStrideForBitmapInfoHeader(DWORD format, DWORD dwWidth, LONG* pStride) {
  if (!pStride) return E_POINTER;
  for (const auto& rule : kStrideRules) {
    if (rule.format != format) continue;
    UINT64 stride = static_cast<UINT64>(dwWidth) * rule.bytesPerPixel;
    if (rule.dwordAligned) stride = (stride + 3) & ~UINT64(3);
    if (stride > 0x7FFFFFFF) return E_INVALIDARG;
    *pStride = static_cast<LONG>(stride);
    return S_OK;
  }
  return MF_E_INVALIDMEDIATYPE;
}
