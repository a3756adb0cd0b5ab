// Media Foundation platform functions, attribute keys and format identifiers.
#pragma once

#include "d3d9types.h"
#include "mfidl.h"
#include "mfobjects.h"

#define DEFINE_MEDIATYPE_GUID(name, format) \
  DEFINE_GUID_CONST(name, format, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71)

DEFINE_MEDIATYPE_GUID(MFMediaType_Video, 0x73646976);
DEFINE_MEDIATYPE_GUID(MFVideoFormat_YUY2, 0x32595559);
DEFINE_MEDIATYPE_GUID(MFVideoFormat_MJPG, 0x47504A4D);
DEFINE_MEDIATYPE_GUID(MFVideoFormat_I420, 0x30323449);
DEFINE_MEDIATYPE_GUID(MFVideoFormat_NV12, 0x3231564E);
DEFINE_MEDIATYPE_GUID(MFVideoFormat_YV12, 0x32315659);
DEFINE_MEDIATYPE_GUID(MFVideoFormat_H264, 0x34363248);
DEFINE_MEDIATYPE_GUID(MFVideoFormat_AVC1, 0x31435641);
DEFINE_MEDIATYPE_GUID(MFVideoFormat_RGB24, D3DFMT_R8G8B8);
DEFINE_MEDIATYPE_GUID(MFVideoFormat_ARGB32, D3DFMT_A8R8G8B8);
DEFINE_MEDIATYPE_GUID(MFVideoFormat_RGB32, D3DFMT_X8R8G8B8);
DEFINE_GUID_CONST(MFImageFormat_JPEG, 0x19E4A5AA, 0x5662, 0x4FC5, 0xA0, 0xC0, 0x17, 0x58, 0x02, 0x8E, 0x10, 0x57);

// Media-type attributes.
DEFINE_GUID_CONST(MF_MT_MAJOR_TYPE, 0x1366B44A, 0xD57C, 0x4F14, 0xA1, 0x4D, 0xD5, 0xF6, 0x6D, 0x33, 0x23, 0x85);
DEFINE_GUID_CONST(MF_MT_SUBTYPE, 0xB8A617AD, 0x0494, 0x40A5, 0x92, 0x05, 0x41, 0x33, 0x92, 0x4B, 0x8A, 0x51);
// UINT64: width in the high 32 bits, height in the low 32 bits.
DEFINE_GUID_CONST(MF_MT_FRAME_SIZE, 0x0B621870, 0x5CB7, 0x4F45, 0x99, 0xBF, 0x9B, 0xCC, 0x15, 0x0F, 0x3D, 0xEC);
// UINT64: numerator in the high 32 bits, denominator in the low 32 bits.
DEFINE_GUID_CONST(MF_MT_FRAME_RATE, 0x512EB446, 0x66D8, 0x4DDA, 0x91, 0xC2, 0x60, 0x52, 0x51, 0x4C, 0xE4, 0x4F);
// UINT32 holding a signed stride in bytes.
DEFINE_GUID_CONST(MF_MT_DEFAULT_STRIDE, 0x8293B817, 0x3EE9, 0x471B, 0x85, 0xF8, 0x83, 0x88, 0x69, 0x1D, 0xB4, 0x06);
DEFINE_GUID_CONST(MF_MT_SAMPLE_SIZE, 0xF1770EED, 0x9F42, 0x4B93, 0xBF, 0x74, 0xA8, 0x76, 0x61, 0x5F, 0x98, 0x3D);
DEFINE_GUID_CONST(MF_MT_FIXED_SIZE_SAMPLES, 0xBBAEFAA6, 0xC331, 0x4C5C, 0xBE, 0x8A, 0x21, 0x1F, 0xB9, 0xE4, 0x75, 0xCE);
DEFINE_GUID_CONST(MF_MT_ALL_SAMPLES_INDEPENDENT, 0x0FCAA37B, 0xA137, 0x4BF7, 0x80, 0x7D, 0x1C, 0x99, 0x9E, 0x6A, 0xC4, 0xF6);
// BLOB: format-specific user data; IsEqual compares it apart from the format data.
DEFINE_GUID_CONST(MF_MT_USER_DATA, 0x5E1EF41B, 0xBC18, 0x4E8B, 0xB4, 0xF9, 0x98, 0x45, 0x45, 0xA5, 0x6F, 0x78);

// Sample attributes.
DEFINE_GUID_CONST(MFSampleExtension_Discontinuity, 0x34FA91A5, 0xBA2B, 0x4918, 0xAD, 0xB1, 0xD7, 0x78, 0xB0, 0xB2, 0x72, 0x5C);
// IUnknown: a photo's thumbnail buffer, and its media type.
DEFINE_GUID_CONST(MFSampleExtension_PhotoThumbnail, 0x84E94F5D, 0xDFDA, 0x4C55, 0x81, 0x8A, 0xC7, 0x1D, 0x68, 0xF0, 0x45, 0x05);
DEFINE_GUID_CONST(MFSampleExtension_PhotoThumbnailMediaType, 0xE8BB0803, 0xC748, 0x4D92, 0xB1, 0xFC, 0xAD, 0xE7, 0x04, 0xDF, 0xC9, 0x02);

// Event attributes.
DEFINE_GUID_CONST(MF_EVENT_MFT_INPUT_STREAM_ID, 0xCAB43234, 0x4E90, 0x4643, 0x93, 0xA3, 0x38, 0x6D, 0x7B, 0x74, 0x19, 0xE6);

extern "C" {

HRESULT MFCreateAttributes(IMFAttributes** ppMFAttributes, UINT32 cInitialSize);
HRESULT MFCreateMediaType(IMFMediaType** ppMFType);
HRESULT MFCreateSample(IMFSample** ppIMFSample);
HRESULT MFCreateMemoryBuffer(DWORD cbMaxLength, IMFMediaBuffer** ppBuffer);
// A buffer of height rows of the format's stride; bottom-up buffers keep scanline 0
// in their last row and report a negative pitch.
HRESULT MFCreate2DMediaBuffer(DWORD dwWidth, DWORD dwHeight, DWORD dwFourCC, BOOL fBottomUp, IMFMediaBuffer** ppBuffer);
HRESULT MFCreateEventQueue(IMFMediaEventQueue** ppMediaEventQueue);
HRESULT MFCreateMediaEvent(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus, const PROPVARIANT* pvValue,
                           IMFMediaEvent** ppEvent);
// The minimum stride of an uncompressed format (a FourCC or a D3DFORMAT code) for a
// row of dwWidth pixels; MF_E_INVALIDMEDIATYPE for formats without a bitmap layout.
HRESULT MFGetStrideForBitmapInfoHeader(DWORD format, DWORD dwWidth, LONG* pStride);

}  // extern "C"

inline UINT64 Pack2UINT32AsUINT64(UINT32 high, UINT32 low) { return (static_cast<UINT64>(high) << 32) | low; }
inline void Unpack2UINT32AsUINT64(UINT64 packed, UINT32* high, UINT32* low) {
  *high = static_cast<UINT32>(packed >> 32);
  *low = static_cast<UINT32>(packed);
}

inline HRESULT MFGetAttributeSize(IMFAttributes* attributes, REFGUID key, UINT32* width, UINT32* height) {
  UINT64 packed = 0;
  HRESULT hr = attributes->GetUINT64(key, &packed);
  if (SUCCEEDED(hr)) Unpack2UINT32AsUINT64(packed, width, height);
  return hr;
}
inline HRESULT MFSetAttributeSize(IMFAttributes* attributes, REFGUID key, UINT32 width, UINT32 height) {
  return attributes->SetUINT64(key, Pack2UINT32AsUINT64(width, height));
}
inline HRESULT MFGetAttributeRatio(IMFAttributes* attributes, REFGUID key, UINT32* numerator, UINT32* denominator) {
  return MFGetAttributeSize(attributes, key, numerator, denominator);
}
inline HRESULT MFSetAttributeRatio(IMFAttributes* attributes, REFGUID key, UINT32 numerator, UINT32 denominator) {
  return MFSetAttributeSize(attributes, key, numerator, denominator);
}
inline UINT32 MFGetAttributeUINT32(IMFAttributes* attributes, REFGUID key, UINT32 fallback) {
  UINT32 value = fallback;
  return SUCCEEDED(attributes->GetUINT32(key, &value)) ? value : fallback;
}
