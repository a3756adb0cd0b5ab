// CQELThumb: one photo through, with its ARGB32 thumbnail. Runs under m_csLock.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "QELThumb.h"
#include "amvideo.h"
#include "image_convert.h"
#include "media_buffer_lock.h"
#include "mferror.h"
#include "trace.h"

namespace {

std::atomic<bool> g_thumbnailNotSetLogged{false};

bool IsSupportedSubtype(const GUID& subtype) {
  return subtype == MFVideoFormat_YUY2 || subtype == MFVideoFormat_MJPG || subtype == MFImageFormat_JPEG;
}

// The lowest address of an image whose scanline 0 and pitch are given.
BYTE* ImageStart(BYTE* scanline0, LONG pitch, UINT32 height) {
  if (pitch >= 0 || height == 0) return scanline0;
  return scanline0 - static_cast<size_t>(-static_cast<int64_t>(pitch)) * (height - 1);
}

}  // namespace

// A thumbnail is made only when every buffer of the maker holds what it needs: the
// work buffer the photo and both YUY2 frames, and the photo is stored top-down.
bool CQELThumb::ThumbnailFits(IMFMediaBuffer* pInputBuffer, UINT32 width, UINT32 height, UINT32 tw, UINT32 th) {
  DWORD length = 0;
  if (!m_pWorkBuffer || FAILED(pInputBuffer->GetCurrentLength(&length))) return false;
  UINT64 photoYuy2 = 2ull * width * height, thumbYuy2 = 2ull * tw * th;
  return length <= WORK_BUFFER_SIZE && photoYuy2 <= WORK_BUFFER_SIZE && thumbYuy2 <= WORK_BUFFER_SIZE;
}

// The thumbnail buffer and its media type, attached to the new sample.
HRESULT CQELThumb::AttachThumbnail(IMFSample* pNewSample, UINT32 tw, UINT32 th, IMFMediaBuffer** ppThumbnail) {
  HRESULT hr = MFCreate2DMediaBuffer(tw, th, D3DFMT_A8R8G8B8, FALSE, ppThumbnail);
  if (FAILED(hr)) return hr;
  pNewSample->SetUnknown(MFSampleExtension_PhotoThumbnail, *ppThumbnail);
  IMFMediaType* type = nullptr;
  hr = MFCreateMediaType(&type);
  if (FAILED(hr)) return hr;
  MFSetAttributeSize(type, MF_MT_FRAME_SIZE, tw, th);
  type->SetUINT32(MF_MT_SAMPLE_SIZE, tw * th * 4);
  type->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_ARGB32);
  pNewSample->SetUnknown(MFSampleExtension_PhotoThumbnailMediaType, type);
  type->Release();
  return S_OK;
}

HRESULT CQELThumb::OnProcessOutput(IMFMediaBuffer* pInputBuffer, IMFMediaBuffer* pOutputBuffer, IMFSample* pNewSample) {
  UINT32 width = 0, height = 0, tw = 0, th = 0;
  LONG stride = 0;
  GUID subtype = GUID_NULL;
  HRESULT hr = GetInputSize(&width, &height, &stride, &subtype);
  if (FAILED(hr)) return hr;
  if (!m_pWorkBuffer) m_pWorkBuffer = static_cast<BYTE*>(std::calloc(WORK_BUFFER_SIZE, 1));
  pNewSample->AddBuffer(pOutputBuffer);
  IMFMediaBuffer* thumbnail = nullptr;
  if (m_ulThumbnailRatio != 0) {
    CalculateThumbnailSize(width, height, m_ulThumbnailRatio, &tw, &th);
    qel::TraceInfo(0, "Calculate thumbnail size is %dX%d.orignal is w %d, h %d\n", tw, th, width, height);
    if (stride >= 0 && ThumbnailFits(pInputBuffer, width, height, tw, th)) {
      hr = AttachThumbnail(pNewSample, tw, th, &thumbnail);
    } else {
      qel::TraceError("Photo too large for a thumbnail.\n");
    }
  } else if (!g_thumbnailNotSetLogged.exchange(true)) {
    qel::TraceInfo(0, "Thumbnail is not set\n");
  }
  if (SUCCEEDED(hr) && !IsSupportedSubtype(subtype)) {
    qel::TraceGuid("Unsupported format guid:", subtype);
  } else if (SUCCEEDED(hr)) {
    hr = CopyPhoto(pInputBuffer, pOutputBuffer, stride, height, subtype, thumbnail, width, tw, th);
  }
  SafeRelease(thumbnail);
  return hr;
}

// Copies the photo into the output buffer (unless they are the same buffer) and makes
// the thumbnail from the output buffer's copy.
HRESULT CQELThumb::CopyPhoto(IMFMediaBuffer* pInputBuffer, IMFMediaBuffer* pOutputBuffer, LONG stride, UINT32 height,
                             const GUID& subtype, IMFMediaBuffer* pThumbnail, UINT32 width, UINT32 tw, UINT32 th) {
  qel::CMediaBufferLock inputLock(pInputBuffer), outputLock(pOutputBuffer);
  BYTE *input = nullptr, *output = nullptr;
  LONG inputPitch = 0, outputPitch = 0;
  HRESULT hr = inputLock.Lock(stride, height, &input, &inputPitch);
  if (SUCCEEDED(hr)) hr = outputLock.Lock(stride, height, &output, &outputPitch);
  if (FAILED(hr)) return hr;
  BYTE* thumb = nullptr;
  LONG thumbPitch = 0;
  std::optional<qel::CMediaBufferLock> thumbLock;  // locked until the thumbnail is made
  if (pThumbnail) hr = thumbLock.emplace(pThumbnail).Lock(stride, height, &thumb, &thumbPitch);
  DWORD length = 0, capacity = 0;
  if (SUCCEEDED(hr)) hr = pInputBuffer->GetCurrentLength(&length);
  if (SUCCEEDED(hr)) hr = pOutputBuffer->GetMaxLength(&capacity);
  if (SUCCEEDED(hr) && length > capacity) hr = MF_E_BUFFERTOOSMALL;
  if (FAILED(hr)) return hr;
  if (pInputBuffer != pOutputBuffer) {
    std::memcpy(ImageStart(output, outputPitch, height), ImageStart(input, inputPitch, height), length);
    pOutputBuffer->SetCurrentLength(length);
  }
  if (pThumbnail) {
    const GUID& source = subtype == MFImageFormat_JPEG ? MFVideoFormat_MJPG : subtype;
    qel::ResizeImage(output, width, height, outputPitch, source, thumb, tw, th, thumbPitch, MEDIASUBTYPE_ARGB32,
                     m_pWorkBuffer, &length);
  }
  return S_OK;
}
