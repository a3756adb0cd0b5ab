// CQELThumb: stream messages, the NeedInput/HaveOutput protocol, input, output, drain
// and flush. Every method here runs under m_csLock.
#include "QELThumb.h"
#include "mferror.h"
#include "qelmft0_property.h"
#include "thumbnail_size.h"
#include "trace.h"

STDMETHODIMP CQELThumb::ProcessEvent(DWORD, IMFMediaEvent*) { return E_NOTIMPL; }

STDMETHODIMP CQELThumb::ProcessMessage(MFT_MESSAGE_TYPE eMessage, ULONG_PTR) {
  QEL_TRACE_ENTRY("CQELThumb::ProcessMessage");
  // Serialises messages with ProcessInput, ProcessOutput and the status queries.
  CAutoLock lock(&m_csLock);
  switch (eMessage) {
    case MFT_MESSAGE_COMMAND_FLUSH:
      qel::TraceInfo(0, "Message MFT_MESSAGE_COMMAND_FLUSH.\n");
      // Flush drops the held sample but leaves both counters as they are.
      OnFlush();
      return S_OK;
    case MFT_MESSAGE_COMMAND_DRAIN:
      qel::TraceInfo(0, "Message MFT_MESSAGE_COMMAND_DRAIN.\n");
      return OnDrain();
    case MFT_MESSAGE_SET_D3D_MANAGER:
      return E_NOTIMPL;
    case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
      qel::TraceInfo(0, "Message MFT_MESSAGE_NOTIFY_END_OF_STREAM.\n");
      // End of stream forgets every outstanding NeedInput and HaveOutput.
      m_cPendingHaveOutput = m_cPendingNeedInput = 0;
      return S_OK;
    case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
      qel::TraceInfo(0, "Message MFT_MESSAGE_NOTIFY_START_OF_STREAM.\n");
      // Start of stream resets the counters, refreshes the ratio and queues the first NeedInput.
      // The count becomes 1, so exactly one ProcessInput can follow. The results of both calls are
      // ignored.
      m_cPendingHaveOutput = m_cPendingNeedInput = 0;
      GetThumbnailRatio();
      QueueNeedInputEvent();
      return S_OK;
    default:
      return S_OK;
  }
}

void CQELThumb::OnFlush() { SafeRelease(m_pHeldSample); }

// Repeats every unanswered HaveOutput, then completes the drain; the next output
// sample is marked as a discontinuity.
HRESULT CQELThumb::OnDrain() {
  QEL_TRACE_ENTRY("CQELThumb::OnDrain");
  auto* generator = static_cast<IMFMediaEventGenerator*>(this);
  // Each outstanding HaveOutput is queued once more. On the first failure the drain stops, and the
  // rest stay counted.
  while (m_cPendingHaveOutput) {
    HRESULT hr = generator->QueueEvent(METransformHaveOutput, GUID_NULL, S_OK, nullptr);
    if (FAILED(hr)) {
      QEL_TRACE_HR(hr, "CQELThumb::OnDrain");
      return hr;
    }
    --m_cPendingHaveOutput;
  }
  HRESULT hr = generator->QueueEvent(METransformDrainComplete, GUID_NULL, S_OK, nullptr);
  // Set even if queueing DrainComplete failed.
  m_bDiscontinuity = 1;
  QEL_TRACE_EXIT("CQELThumb::OnDrain", hr);
  return hr;
}

// The device's thumbnail ratio; a failed read keeps the previous value.
HRESULT CQELThumb::GetThumbnailRatio() {
  // Without a device control the stored ratio stays unchanged.
  if (!m_pKsControl) return E_FAIL;
  KSPROPERTY property{PROPSETID_PhotoThumbnail, KSPROPERTY_PHOTOTHUMBNAIL_RATIO, KSPROPERTY_TYPE_GET};
  ULONG ratio = 0, bytesReturned = 0;
  HRESULT hr = m_pKsControl->KsProperty(&property, sizeof property, &ratio, sizeof ratio, &bytesReturned);
  if (SUCCEEDED(hr)) m_ulThumbnailRatio = ratio;
  qel::TraceInfo(0, "GetThumbnailRatio returned %d.\n", m_ulThumbnailRatio);
  return hr;
}

STDMETHODIMP CQELThumb::ProcessInput(DWORD dwInputStreamID, IMFSample* pSample, DWORD dwFlags) {
  QEL_TRACE_ENTRY("CQELThumb::ProcessInput");
  CAutoLock lock(&m_csLock);
  // Each call consumes one outstanding NeedInput. Without one the call is refused and nothing
  // changes.
  if (m_cPendingNeedInput == 0) return MF_E_NOTACCEPTING;
  --m_cPendingNeedInput;
  HRESULT hr = S_OK;
  DWORD buffers = 0;
  if (!pSample)
    hr = E_OUTOFMEMORY;
  else if (dwFlags != 0)
    hr = E_FAIL;
  else if (dwInputStreamID != 0)
    hr = MF_E_INVALIDSTREAMNUMBER;
  else if (!m_pInputType || !m_pOutputType || m_pHeldSample)
    hr = MF_E_NOTACCEPTING;
  else
    hr = pSample->GetBufferCount(&buffers);
  if (SUCCEEDED(hr)) {
    // Exactly one buffer is accepted: zero gives E_FAIL and two or more give
    // MF_E_SAMPLE_HAS_TOO_MANY_BUFFERS.
    hr = buffers == 0 ? E_FAIL : buffers > 1 ? MF_E_SAMPLE_HAS_TOO_MANY_BUFFERS : S_OK;
  }
  if (SUCCEEDED(hr)) {
    m_pHeldSample = pSample;
    m_pHeldSample->AddRef();
  } else {
    QEL_TRACE_HR(hr, "CQELThumb::ProcessInput");
  }
  // Both events are queued whether or not the sample was taken. Each call thus answers with one
  // NeedInput and one HaveOutput.
  QueueNeedInputEvent();
  QueueHaveOutputEvent();
  return hr;
}

STDMETHODIMP CQELThumb::ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount, MFT_OUTPUT_DATA_BUFFER* pOutputSamples,
                                      DWORD* pdwStatus) {
  QEL_TRACE_ENTRY("CQELThumb::ProcessOutput");
  CAutoLock lock(&m_csLock);
  // Each call consumes one outstanding HaveOutput.
  if (m_cPendingHaveOutput == 0) return E_UNEXPECTED;
  --m_cPendingHaveOutput;
  HRESULT hr = S_OK;
  if (dwFlags != 0)
    hr = E_FAIL;
  else if (!pOutputSamples || !pdwStatus)
    hr = E_OUTOFMEMORY;
  else if (cOutputBufferCount == 0)
    hr = E_FAIL;
  else if (!m_pHeldSample)
    hr = MF_E_TRANSFORM_NEED_MORE_INPUT;
  else
    hr = DeliverOutput(pOutputSamples, pdwStatus);
  if (FAILED(hr)) QEL_TRACE_HR(hr, "CQELThumb::ProcessOutput");
  // The held sample is released on every path past the counter check, so one input yields at most
  // one output.
  SafeRelease(m_pHeldSample);
  return hr;
}

// Steps 4 to 11 of an output: the new sample with the photo (and its thumbnail) goes
// into the first output element.
HRESULT CQELThumb::DeliverOutput(MFT_OUTPUT_DATA_BUFFER* pOutput, DWORD* pdwStatus) {
  IMFMediaBuffer* input = nullptr;
  IMFMediaBuffer* output = nullptr;
  IMFSample* sample = nullptr;
  HRESULT hr = m_pHeldSample->ConvertToContiguousBuffer(&input);
  if (SUCCEEDED(hr)) hr = MFCreateSample(&sample);
  if (SUCCEEDED(hr)) {
    // The output buffer comes from the caller's sample when one is given, otherwise from the held
    // input sample.
    IMFSample* target = pOutput->pSample ? pOutput->pSample : m_pHeldSample;
    hr = target->ConvertToContiguousBuffer(&output);
  }
  if (SUCCEEDED(hr)) hr = OnProcessOutput(input, output, sample);
  if (SUCCEEDED(hr)) {
    pOutput->pSample = sample;
    sample->AddRef();
    // Only the first sample after a drain is marked.
    if (m_bDiscontinuity) {
      sample->SetUINT32(MFSampleExtension_Discontinuity, 1);
      m_bDiscontinuity = 0;
    }
    pOutput->dwStatus = 0;
    *pdwStatus = 0;
    LONGLONG time = 0;
    // A missing duration or time on the input is not an error; only a failed set on the new sample
    // is.
    if (SUCCEEDED(m_pHeldSample->GetSampleDuration(&time))) hr = sample->SetSampleDuration(time);
    if (SUCCEEDED(hr) && SUCCEEDED(m_pHeldSample->GetSampleTime(&time))) hr = sample->SetSampleTime(time);
  }
  SafeRelease(sample);
  SafeRelease(input);
  SafeRelease(output);
  return hr;
}

// The photo's size, default stride and subtype from the current input type.
HRESULT CQELThumb::GetInputSize(UINT32* width, UINT32* height, LONG* stride, GUID* subtype) {
  // Needs a held sample and a set input type.
  if (!m_pHeldSample || !m_pInputType) return E_INVALIDARG;
  HRESULT hr = m_pInputType->GetGUID(MF_MT_SUBTYPE, subtype);
  if (FAILED(hr)) return hr;
  *stride = 0;
  // The default stride is fetched only for these three subtypes. Any other keeps stride 0 and is
  // traced, but the frame size is still read.
  if (*subtype == MFVideoFormat_YUY2 || *subtype == MFVideoFormat_MJPG || *subtype == MFImageFormat_JPEG) {
    hr = GetInputDefaultStride(stride);
    if (FAILED(hr)) return hr;
  } else {
    qel::TraceGuid("Unsupported format guid:", *subtype);
  }
  return MFGetAttributeSize(m_pInputType, MF_MT_FRAME_SIZE, width, height);
}

void CQELThumb::CalculateThumbnailSize(UINT32 width, UINT32 height, ULONG ratio, UINT32* tw, UINT32* th) {
  qel::CalculateThumbnailSize(width, height, ratio, tw, th);
}
