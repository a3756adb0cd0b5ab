// CQELThumb: construction, attributes, stream limits and information, IInspectable.
#include <cstdlib>

#include "QELThumb.h"
#include "mferror.h"
#include "trace.h"
#include "winstring.h"

namespace {
// Stored under the hardware URL key in both attribute stores.
constexpr const char16_t kHardwareUrl[] = u"QelCameraExtensionMft";
}

// m_csLock guards processing state and m_csAttributes guards the lazily created stores. If the
// event queue cannot be made it stays null, and event calls answer E_UNEXPECTED.
CQELThumb::CQELThumb() {
  InitializeCriticalSection(&m_csLock);
  InitializeCriticalSection(&m_csAttributes);
  if (FAILED(MFCreateEventQueue(&m_pEventQueue))) m_pEventQueue = nullptr;
}

CQELThumb::~CQELThumb() {
  // Freed with std::free, so the work buffer must come from the malloc family.
  std::free(m_pWorkBuffer);
  SafeRelease(m_pKsControl);
  SafeRelease(m_pStreamAttributes);
  SafeRelease(m_pAttributes);
  SafeRelease(m_pSourceTransform);
  SafeRelease(m_pInputType);
  SafeRelease(m_pOutputType);
  SafeRelease(m_pHeldSample);
  SafeRelease(m_pEventQueue);
  DeleteCriticalSection(&m_csLock);
  DeleteCriticalSection(&m_csAttributes);
  ClearMediaTypeList();
}

// A new store with its items; published in *store only when every item is set.
HRESULT CQELThumb::CreateAttributeStore(IMFAttributes** store, UINT32 size, bool transformStore) {
  // The size hint matches the item count: 3 for the transform store (async, hardware URL, dynamic
  // format change) and 2 for the stream store. On failure the new store is released and *store is
  // left untouched.
  IMFAttributes* created = nullptr;
  HRESULT hr = MFCreateAttributes(&created, size);
  if (SUCCEEDED(hr) && transformStore) hr = created->SetUINT32(MF_TRANSFORM_ASYNC, 1);
  if (SUCCEEDED(hr) && transformStore) hr = created->SetString(MFT_ENUM_HARDWARE_URL_Attribute, kHardwareUrl);
  if (SUCCEEDED(hr)) hr = created->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, 1);
  if (SUCCEEDED(hr) && !transformStore) hr = created->SetString(MFT_ENUM_HARDWARE_URL_Attribute, kHardwareUrl);
  if (FAILED(hr)) {
    SafeRelease(created);
    return hr;
  }
  *store = created;
  return S_OK;
}

STDMETHODIMP CQELThumb::GetAttributes(IMFAttributes** pAttributes) {
  QEL_TRACE_ENTRY("CQELThumb::GetAttributes");
  if (!pAttributes) return E_INVALIDARG;
  CAutoLock lock(&m_csAttributes);
  // Created once, on first request; each caller gets its own reference.
  if (!m_pAttributes) {
    HRESULT hr = CreateAttributeStore(&m_pAttributes, 3, true);
    if (FAILED(hr)) {
      QEL_TRACE_HR(hr, "CQELThumb::GetAttributes");
      return hr;
    }
  }
  *pAttributes = m_pAttributes;
  m_pAttributes->AddRef();
  return S_OK;
}

STDMETHODIMP CQELThumb::GetInputStreamAttributes(DWORD dwInputStreamID, IMFAttributes** pAttributes) {
  QEL_TRACE_ENTRY("CQELThumb::GetInputStreamAttributes");
  if (dwInputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (!pAttributes) return E_INVALIDARG;
  CAutoLock lock(&m_csAttributes);
  // The input stream store is created on first request and shared with the output stream.
  if (!m_pStreamAttributes) {
    HRESULT hr = CreateAttributeStore(&m_pStreamAttributes, 2, false);
    if (FAILED(hr)) {
      QEL_TRACE_HR(hr, "CQELThumb::GetInputStreamAttributes");
      return hr;
    }
  }
  *pAttributes = m_pStreamAttributes;
  m_pStreamAttributes->AddRef();
  return S_OK;
}

STDMETHODIMP CQELThumb::GetOutputStreamAttributes(DWORD dwOutputStreamID, IMFAttributes** pAttributes) {
  QEL_TRACE_ENTRY("CQELThumb::GetOutputStreamAttributes");
  if (dwOutputStreamID != 0) {
    qel::TraceError("Stream id is not valid.\n");
    return MF_E_INVALIDSTREAMNUMBER;
  }
  CAutoLock lock(&m_csAttributes);
  // The output stream answers with the input stream's store, so this gives E_INVALIDARG until
  // GetInputStreamAttributes has created it.
  if (!pAttributes || !m_pStreamAttributes) return E_INVALIDARG;
  *pAttributes = m_pStreamAttributes;
  m_pStreamAttributes->AddRef();
  return S_OK;
}

STDMETHODIMP CQELThumb::GetStreamLimits(DWORD* pdwInputMinimum, DWORD* pdwInputMaximum, DWORD* pdwOutputMinimum,
                                        DWORD* pdwOutputMaximum) {
  if (!pdwInputMinimum || !pdwInputMaximum || !pdwOutputMinimum || !pdwOutputMaximum) return E_POINTER;
  *pdwInputMinimum = *pdwInputMaximum = *pdwOutputMinimum = *pdwOutputMaximum = 1;
  return S_OK;
}

STDMETHODIMP CQELThumb::GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) {
  if (!pcInputStreams || !pcOutputStreams) return E_POINTER;
  *pcInputStreams = *pcOutputStreams = 1;
  return S_OK;
}

STDMETHODIMP CQELThumb::GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) {
  QEL_TRACE_ENTRY("CQELThumb::GetStreamIDs");
  QEL_TRACE_EXIT("CQELThumb::GetStreamIDs", E_NOTIMPL);
  return E_NOTIMPL;
}

STDMETHODIMP CQELThumb::AddInputStreams(DWORD cStreams, DWORD* adwStreamIDs) {
  // Only a non-null array with a zero count gets past the check, and even then the call is not
  // implemented.
  if (!adwStreamIDs || cStreams != 0) return E_INVALIDARG;
  return E_NOTIMPL;
}

STDMETHODIMP CQELThumb::DeleteInputStream(DWORD dwStreamID) {
  return dwStreamID != 0 ? MF_E_INVALIDSTREAMNUMBER : E_NOTIMPL;
}

// Output bounds are accepted and ignored.
STDMETHODIMP CQELThumb::SetOutputBounds(LONGLONG, LONGLONG) { return S_OK; }

STDMETHODIMP CQELThumb::GetInputStreamInfo(DWORD dwInputStreamID, MFT_INPUT_STREAM_INFO* pStreamInfo) {
  CAutoLock lock(&m_csLock);
  if (!pStreamInfo) return E_OUTOFMEMORY;
  if (dwInputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (!m_pInputType) return MF_E_TRANSFORM_TYPE_NOT_SET;
  *pStreamInfo = MFT_INPUT_STREAM_INFO{0, MFT_INPUT_STREAM_WHOLE_SAMPLES | MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER,
                                       0, 0, 0};
  return S_OK;
}

STDMETHODIMP CQELThumb::GetOutputStreamInfo(DWORD dwOutputStreamID, MFT_OUTPUT_STREAM_INFO* pStreamInfo) {
  CAutoLock lock(&m_csLock);
  if (!pStreamInfo) return E_OUTOFMEMORY;
  if (dwOutputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  if (!m_pOutputType) return MF_E_TRANSFORM_TYPE_NOT_SET;
  *pStreamInfo = MFT_OUTPUT_STREAM_INFO{MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                                            MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE | MFT_OUTPUT_STREAM_PROVIDES_SAMPLES,
                                        0, 0};
  return S_OK;
}

STDMETHODIMP CQELThumb::GetInputStatus(DWORD dwInputStreamID, DWORD* pdwFlags) {
  CAutoLock lock(&m_csLock);
  if (!pdwFlags) return E_FAIL;
  if (dwInputStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  *pdwFlags = m_pHeldSample ? 0 : MFT_INPUT_STATUS_ACCEPT_DATA;
  return S_OK;
}

STDMETHODIMP CQELThumb::GetOutputStatus(DWORD* pdwFlags) {
  CAutoLock lock(&m_csLock);
  if (!pdwFlags) return E_OUTOFMEMORY;
  *pdwFlags = m_pHeldSample ? MFT_OUTPUT_STATUS_SAMPLE_READY : 0;
  return S_OK;
}

STDMETHODIMP CQELThumb::GetIids(ULONG* iidCount, IID** iids) {
  if (!iidCount || !iids) return E_INVALIDARG;
  *iidCount = 0;
  *iids = nullptr;
  return S_OK;
}

STDMETHODIMP CQELThumb::GetRuntimeClassName(HSTRING* className) {
  if (!className) return E_INVALIDARG;
  // Answers with an empty class name.
  return FAILED(WindowsCreateString(nullptr, 0, className)) ? E_OUTOFMEMORY : S_OK;
}

STDMETHODIMP CQELThumb::GetTrustLevel(TrustLevel* trustLevel) {
  if (!trustLevel) return E_INVALIDARG;
  *trustLevel = BaseTrust;
  return S_OK;
}
