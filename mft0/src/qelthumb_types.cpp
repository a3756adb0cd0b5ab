// CQELThumb: discovery of the device's photo stream, the media-type list and type
// negotiation.
#include <cstdio>
#include <new>

#include "QELThumb.h"
#include "amvideo.h"
#include "kspin_names.h"
#include "mferror.h"
#include "qelmft0_property.h"
#include "trace.h"

namespace {

// The source's output streams examined for the photo stream.
constexpr DWORD kMaxSourceStreams = 4;

// The media-type list keeps only types whose subtype passes this test; any other subtype is traced
// and dropped while the list is built.
bool IsSupportedSubtype(const GUID& subtype) {
  return subtype == MFVideoFormat_YUY2 || subtype == MFVideoFormat_MJPG || subtype == MFImageFormat_JPEG;
}

// The four known pin categories are traced by name. Any other category is traced in registry form,
// with braces, hyphens and uppercase hex digits.
void LogStreamCategory(const GUID& category) {
  if (category == PINNAME_VIDEO_CAPTURE)
    qel::TraceInfo(0, "Stream type: PINNAME_VIDEO_CAPTURE\n");
  else if (category == PINNAME_VIDEO_PREVIEW)
    qel::TraceInfo(0, "Stream type: PINNAME_VIDEO_PREVIEW\n");
  else if (category == PINNAME_VIDEO_STILL)
    qel::TraceInfo(0, "Stream type: PINNAME_VIDEO_STILL\n");
  else if (category == PINNAME_IMAGE)
    qel::TraceInfo(0, "Stream type: PINNAME_IMAGE\n");
  else {
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters; with the terminator that is 39,
    // which fits in 40.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", category.Data1,
                  category.Data2, category.Data3, category.Data4[0], category.Data4[1], category.Data4[2],
                  category.Data4[3], category.Data4[4], category.Data4[5], category.Data4[6], category.Data4[7]);
    qel::TraceInfo(0, "Stream type: %s\n", text);
  }
}

// Writes the type's size, frame interval and compression to the trace.
void LogMediaType(IMFMediaType* type) {
  AM_MEDIA_TYPE* representation = nullptr;
  // If the VIDEOINFOHEADER form cannot be had, only a line is traced. FreeRepresentation is called
  // only after GetRepresentation succeeded.
  if (FAILED(type->GetRepresentation(FORMAT_VideoInfo, reinterpret_cast<void**>(&representation)))) {
    qel::TraceInfo(0, "Can't get VIDEOINFOHEADER.\n");
    return;
  }
  auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(representation->pbFormat);
  // AvgTimePerFrame counts 100 ns units, so dividing by 10000 gives milliseconds. For example,
  // 333333 gives 33 ms, which is 30 frames per second.
  qel::TraceInfo(0, "Media type width %d, height %d, interval %dms.\n", info->bmiHeader.biWidth,
                 info->bmiHeader.biHeight, static_cast<int>(info->AvgTimePerFrame / 10000));
  // biCompression holds a FOURCC with its first character in the low byte, so 'Y','U','Y','2'
  // print in order. A zero value has no code and is skipped.
  DWORD fourcc = info->bmiHeader.biCompression;
  if (fourcc) {
    qel::TraceInfo(0, "Format is %c%c%c%c.\n", fourcc & 0xFF, (fourcc >> 8) & 0xFF, (fourcc >> 16) & 0xFF, fourcc >> 24);
  }
  type->FreeRepresentation(FORMAT_VideoInfo, representation);
}

}  // namespace

// Each entry holds one reference, taken when it was added to the list. That reference is dropped
// before the map is emptied.
void CQELThumb::ClearMediaTypeList() {
  for (const auto& [key, type] : m_MediaTypeList) type->Release();
  m_MediaTypeList.RemoveAll();
}

STDMETHODIMP CQELThumb::GetOutputAvailableType(DWORD dwOutputStreamID, DWORD dwTypeIndex, IMFMediaType** ppType) {
  QEL_TRACE_ENTRY("CQELThumb::GetOutputAvailableType");
  CAutoLock lock(&m_csLock);
  // Before discovery the category is GUID_NULL and the call goes on. Once a category other than
  // the image pin is known, every request is refused.
  if (m_guidStreamCategory != GUID_NULL && m_guidStreamCategory != PINNAME_IMAGE) return E_UNEXPECTED;
  qel::TraceInfo(0, "%X Output stream id %d, type index %d.\n", this, dwOutputStreamID, dwTypeIndex);
  if (dwOutputStreamID != 0) return E_FAIL;
  // The output side also takes the device's IKsControl. After the first successful lookup of the
  // source transform, RunDiscovery returns S_OK at once.
  HRESULT hr = RunDiscovery(true);
  if (FAILED(hr)) {
    QEL_TRACE_HR(hr, "CQELThumb::GetOutputAvailableType");
    return hr;
  }
  // Both sides serve the same single list, so stream 0 is always asked for.
  return GetMediaType(0, dwTypeIndex, ppType);
}

STDMETHODIMP CQELThumb::GetInputAvailableType(DWORD dwInputStreamID, DWORD dwTypeIndex, IMFMediaType** ppType) {
  QEL_TRACE_ENTRY("CQELThumb::GetInputAvailableType");
  CAutoLock lock(&m_csLock);
  if (m_guidStreamCategory != GUID_NULL && m_guidStreamCategory != PINNAME_IMAGE) return E_UNEXPECTED;
  if (dwInputStreamID != 0) return E_FAIL;
  // The input side skips the IKsControl query, so only the output side sends the size query.
  HRESULT hr = RunDiscovery(false);
  if (FAILED(hr)) {
    QEL_TRACE_HR(hr, "CQELThumb::GetInputAvailableType");
    return hr;
  }
  return GetMediaType(0, dwTypeIndex, ppType);
}

// Finds the device's transform and photo stream through the connected stream's
// connection point, once; the output side also takes the device's IKsControl.
HRESULT CQELThumb::RunDiscovery(bool outputSide) {
  // The attribute pointer is taken with its own reference under m_csAttributes. It can then be
  // used after that lock is released.
  IMFAttributes* streamAttributes = nullptr;
  {
    CAutoLock lock(&m_csAttributes);
    streamAttributes = m_pStreamAttributes;
    if (streamAttributes) streamAttributes->AddRef();
  }
  // If the transform is already known, or no stream attributes exist yet, nothing is done. In that
  // case the list stays as it is, possibly empty, so GetMediaType reports MF_E_NO_MORE_TYPES.
  if (m_pSourceTransform || !streamAttributes) {
    SafeRelease(streamAttributes);
    return S_OK;
  }
  IMFAttributes* connected = nullptr;
  IUnknown* connectionPoint = nullptr;
  // The path goes from our stream attributes to the connected stream's attributes, then to its
  // plug-in connection point, and from there to the device's IMFTransform.
  HRESULT hr = streamAttributes->GetUnknown(MFT_CONNECTED_STREAM_ATTRIBUTE, IID_IMFAttributes,
                                            reinterpret_cast<void**>(&connected));
  if (SUCCEEDED(hr)) {
    hr = connected->GetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, IID_IUnknown,
                               reinterpret_cast<void**>(&connectionPoint));
  }
  // m_pSourceTransform is kept even if a later step here fails. Any later call then returns early.
  if (SUCCEEDED(hr)) hr = connectionPoint->QueryInterface(IID_IMFTransform, reinterpret_cast<void**>(&m_pSourceTransform));
  if (SUCCEEDED(hr)) {
    hr = connected->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &m_guidStreamCategory);
    if (SUCCEEDED(hr)) LogStreamCategory(m_guidStreamCategory);
  }
  // The category stays stored after this E_UNEXPECTED, so the guards in both Get*AvailableType
  // methods refuse all later calls.
  if (SUCCEEDED(hr) && m_guidStreamCategory != PINNAME_IMAGE) hr = E_UNEXPECTED;
  // The result of QueryKsControl is not checked, so the type list is built even without
  // IKsControl.
  if (SUCCEEDED(hr) && outputSide && !m_pKsControl) QueryKsControl(connectionPoint);
  if (SUCCEEDED(hr)) hr = GenerateMFMediaTypeListFromDevice();
  SafeRelease(connectionPoint);
  SafeRelease(connected);
  SafeRelease(streamAttributes);
  return hr;
}

// Takes the device's IKsControl and sends it the one size query of the property set.
HRESULT CQELThumb::QueryKsControl(IUnknown* connectionPoint) {
  // If the query fails, m_pKsControl is cleared and no property is sent.
  HRESULT hr = connectionPoint->QueryInterface(IID_IKsControl, reinterpret_cast<void**>(&m_pKsControl));
  if (FAILED(hr)) {
    m_pKsControl = nullptr;
    return hr;
  }
  // The fields in order are the property set, the property id and the flags. This asks to read
  // KSPROPERTY_PHOTOTHUMBNAIL_SIZE_QUERY.
  KSPROPERTY property{PROPSETID_PhotoThumbnail, KSPROPERTY_PHOTOTHUMBNAIL_SIZE_QUERY, KSPROPERTY_TYPE_GET};
  ULONG bytesReturned = 0;
  // The call passes no output buffer and ignores its HRESULT; only bytesReturned is traced. The
  // method returns S_OK whenever the interface was obtained.
  m_pKsControl->KsProperty(&property, sizeof property, nullptr, 0, &bytesReturned);
  qel::TraceInfo(0, "In src Byte returned %d.\n", bytesReturned);
  return S_OK;
}

// The id of the source's last output stream in the photo category (0 when none).
HRESULT CQELThumb::FindImageStream(DWORD* imageStreamId) {
  DWORD inputCount = 0, outputCount = 0;
  // Stream ids default to 0..n-1, as for a transform that does not report them.
  DWORD inputIds[kMaxSourceStreams] = {0, 1, 2, 3};
  DWORD outputIds[kMaxSourceStreams] = {0, 1, 2, 3};
  // The results of both calls are ignored. If GetStreamIDs fails, the default ids 0..3 stand, and
  // at most kMaxSourceStreams outputs are looked at.
  m_pSourceTransform->GetStreamCount(&inputCount, &outputCount);
  m_pSourceTransform->GetStreamIDs(kMaxSourceStreams, inputIds, kMaxSourceStreams, outputIds);
  *imageStreamId = 0;
  // A match overwrites any earlier one, so the last image-category stream wins. If none matches,
  // the id stays 0.
  for (DWORD i = 0; i < outputCount && i < kMaxSourceStreams; ++i) {
    IMFAttributes* attributes = nullptr;
    // An output whose attributes cannot be read is skipped rather than failing the search.
    if (FAILED(m_pSourceTransform->GetOutputStreamAttributes(outputIds[i], &attributes))) continue;
    GUID category = GUID_NULL;
    HRESULT hr = attributes->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category);
    attributes->Release();
    if (SUCCEEDED(hr) && category == PINNAME_IMAGE) *imageStreamId = outputIds[i];
  }
  return S_OK;
}

// Rebuilds the list from the source's photo stream. Entry keys are 0..n-1 in enumeration order,
// and that dense range is what GetMediaType and IsMediaTypeSupported index.
HRESULT CQELThumb::GenerateMFMediaTypeListFromDevice() {
  if (!m_pSourceTransform) return E_INVALIDARG;
  ClearMediaTypeList();
  DWORD imageStreamId = 0;
  // Its result is ignored; stream 0 is used when no image stream is found.
  FindImageStream(&imageStreamId);
  HRESULT hr = S_OK;
  // The loop ends on the first result other than S_OK. MF_E_NO_MORE_TYPES is the normal end and
  // becomes S_OK; any other failure is returned with the entries stored so far.
  for (DWORD j = 0;; ++j) {
    IMFMediaType* type = nullptr;
    hr = m_pSourceTransform->GetOutputAvailableType(imageStreamId, j, &type);
    if (hr != S_OK) break;
    GUID subtype = GUID_NULL;
    // A type without a subtype ends the rebuild with that error. Entries added before it are kept.
    hr = type->GetGUID(MF_MT_SUBTYPE, &subtype);
    if (FAILED(hr)) {
      type->Release();
      return hr;
    }
    if (IsSupportedSubtype(subtype)) {
      try {
        // Using the current count as the key keeps the indices contiguous. For example, with
        // entries 0 and 1 already stored, the next kept type gets key 2.
        m_MediaTypeList.SetAt(static_cast<UINT>(m_MediaTypeList.GetCount()), type);
      } catch (const std::bad_alloc&) {
        type->Release();
        return E_OUTOFMEMORY;
      }
      // This is the list's own reference. The Release below drops the one from enumeration, so
      // each kept entry ends with exactly one reference.
      type->AddRef();
      LogMediaType(type);
    } else {
      qel::TraceGuid("Unsupported format guid:", subtype);
    }
    type->Release();
  }
  return hr == MF_E_NO_MORE_TYPES ? S_OK : hr;
}

// The caller receives an AddRef'd pointer and must release it.
HRESULT CQELThumb::GetMediaType(DWORD dwStreamID, DWORD dwTypeIndex, IMFMediaType** ppType) {
  if (!ppType) return E_INVALIDARG;
  if (dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  // An index past the end gives MF_E_NO_MORE_TYPES, which is how a caller enumerating types learns
  // it has reached the end.
  if (dwTypeIndex >= m_MediaTypeList.GetCount()) {
    qel::TraceInfo(0, "Request stream %d type index %d,current count %d.\n", dwStreamID, dwTypeIndex,
                   static_cast<int>(m_MediaTypeList.GetCount()));
    return MF_E_NO_MORE_TYPES;
  }
  IMFMediaType* type = nullptr;
  m_MediaTypeList.Lookup(dwTypeIndex, type);
  type->AddRef();
  *ppType = type;
  return S_OK;
}

// A list entry equal to pType; only the user data may differ.
HRESULT CQELThumb::IsMediaTypeSupported(DWORD dwStreamID, IMFMediaType* pType, IMFMediaType** ppMatch) {
  // IsEqual returns S_FALSE with flags naming what matched. A partial match counts only when major
  // type, format type and format data are all equal.
  constexpr DWORD kFormatMatch =
      MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_DATA;
  if (!pType) return E_INVALIDARG;
  if (dwStreamID != 0) return MF_E_INVALIDINDEX;
  for (UINT i = 0; i < m_MediaTypeList.GetCount(); ++i) {
    IMFMediaType* entry = nullptr;
    m_MediaTypeList.Lookup(i, entry);
    DWORD flags = 0;
    HRESULT hr = entry->IsEqual(pType, &flags);
    // If a comparison fails, the search stops and the type is reported as unsupported.
    if (FAILED(hr)) break;
    if (hr == S_OK || (hr == S_FALSE && (flags & kFormatMatch) == kFormatMatch)) {
      // ppMatch is optional: the test-only path in SetInputType passes none, and then only the
      // result is given.
      if (ppMatch) {
        entry->AddRef();
        *ppMatch = entry;
      }
      return S_OK;
    }
  }
  return MF_E_INVALIDMEDIATYPE;
}

// The stored type is the matching list entry, not the caller's pType. Input and output always
// share that one object.
STDMETHODIMP CQELThumb::SetInputType(DWORD dwInputStreamID, IMFMediaType* pType, DWORD dwFlags) {
  QEL_TRACE_ENTRY("CQELThumb::SetInputType");
  CAutoLock lock(&m_csLock);
  if (!pType) return E_INVALIDARG;
  // A test-only call checks the type and changes nothing.
  if (dwFlags & MFT_SET_TYPE_TEST_ONLY) return IsMediaTypeSupported(dwInputStreamID, pType);
  IMFMediaType* match = nullptr;
  HRESULT hr = IsMediaTypeSupported(dwInputStreamID, pType, &match);
  if (FAILED(hr)) {
    QEL_TRACE_HR(hr, "CQELThumb::SetInputType");
    return hr;
  }
  // The previous types are released before replacement, so each field holds one reference at a
  // time.
  SafeRelease(m_pInputType);
  SafeRelease(m_pOutputType);
  m_pInputType = match;
  // match already carries one reference from IsMediaTypeSupported. The AddRef below gives the
  // second field its own reference.
  m_pOutputType = match;
  m_pOutputType->AddRef();
  LogMediaType(match);
  return S_OK;
}

// Setting the output type goes through SetInputType, so setting either side sets both.
STDMETHODIMP CQELThumb::SetOutputType(DWORD dwOutputStreamID, IMFMediaType* pType, DWORD dwFlags) {
  return static_cast<IMFTransform*>(this)->SetInputType(dwOutputStreamID, pType, dwFlags);
}

STDMETHODIMP CQELThumb::GetInputCurrentType(DWORD dwInputStreamID, IMFMediaType** ppType) {
  CAutoLock lock(&m_csLock);
  if (!ppType) return E_OUTOFMEMORY;
  if (dwInputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  // MF_E_TRANSFORM_TYPE_NOT_SET is returned until a SetInputType or SetOutputType call succeeds.
  if (!m_pInputType) return MF_E_TRANSFORM_TYPE_NOT_SET;
  m_pInputType->AddRef();
  *ppType = m_pInputType;
  return S_OK;
}

STDMETHODIMP CQELThumb::GetOutputCurrentType(DWORD dwOutputStreamID, IMFMediaType** ppType) {
  CAutoLock lock(&m_csLock);
  if (!ppType) return E_OUTOFMEMORY;
  if (dwOutputStreamID != 0) {
    qel::TraceError("Stream id is not valid.\n");
    return MF_E_INVALIDSTREAMNUMBER;
  }
  if (!m_pOutputType) return MF_E_TRANSFORM_TYPE_NOT_SET;
  m_pOutputType->AddRef();
  *ppType = m_pOutputType;
  return S_OK;
}

// The current input type's default stride; computed from its subtype and width (the
// width itself for formats without a bitmap stride) and stored into it when absent.
HRESULT CQELThumb::GetInputDefaultStride(LONG* plStride) {
  // m_pInputType must already be set, because it is read without a check. A stored value is read
  // back as signed, so a negative stride survives the UINT32 round trip.
  UINT32 stored = 0;
  if (SUCCEEDED(m_pInputType->GetUINT32(MF_MT_DEFAULT_STRIDE, &stored))) {
    *plStride = static_cast<LONG>(stored);
    return S_OK;
  }
  GUID subtype = GUID_NULL;
  UINT32 width = 0, height = 0;
  HRESULT hr = m_pInputType->GetGUID(MF_MT_SUBTYPE, &subtype);
  if (FAILED(hr)) qel::TraceError("GetGUID(MF_MT_SUBTYPE, &subtype);\n");
  if (SUCCEEDED(hr)) hr = MFGetAttributeSize(m_pInputType, MF_MT_FRAME_SIZE, &width, &height);
  if (FAILED(hr)) {
    qel::TraceError("MFGetAttributeSize\n");
    width = 0;
  }
  LONG stride = 0;
  // Video subtypes carry their FOURCC in Data1. For YUY2 at 640 pixels wide this gives 1280. MJPG
  // has no bitmap stride, so it gets the width, 640; after an earlier failure the width is 0, so
  // the stride is 0.
  if (FAILED(hr) || FAILED(MFGetStrideForBitmapInfoHeader(subtype.Data1, width, &stride))) {
    stride = static_cast<LONG>(width);
  }
  // The stride is stored so the next call returns it directly from the type.
  m_pInputType->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(stride));
  *plStride = stride;
  return S_OK;
}
