// CQELThumb: the event generator and shutdown. No lock is taken here: the event queue
// is safe for concurrent use. Without an event queue (its creation failed) every
// call that needs one answers E_UNEXPECTED.
#include "QELThumb.h"
#include "mferror.h"
#include "trace.h"

STDMETHODIMP CQELThumb::GetEvent(DWORD dwFlags, IMFMediaEvent** ppEvent) {
  // The out pointer is cleared even when there is no queue.
  if (ppEvent) *ppEvent = nullptr;
  if (!m_pEventQueue) return E_UNEXPECTED;
  return m_pEventQueue->GetEvent(dwFlags, ppEvent);
}

STDMETHODIMP CQELThumb::BeginGetEvent(IMFAsyncCallback* pCallback, IUnknown* punkState) {
  if (!m_pEventQueue) return E_UNEXPECTED;
  return m_pEventQueue->BeginGetEvent(pCallback, punkState);
}

STDMETHODIMP CQELThumb::EndGetEvent(IMFAsyncResult* pResult, IMFMediaEvent** ppEvent) {
  if (!m_pEventQueue) return E_UNEXPECTED;
  return m_pEventQueue->EndGetEvent(pResult, ppEvent);
}

STDMETHODIMP CQELThumb::QueueEvent(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                                   const PROPVARIANT* pvValue) {
  IMFMediaEvent* event = nullptr;
  // The event is created before the queue is checked and released after queueing, whatever the
  // result.
  HRESULT hr = MFCreateMediaEvent(met, guidExtendedType, hrStatus, pvValue, &event);
  if (FAILED(hr) || !event) return FAILED(hr) ? hr : E_FAIL;
  // These two events carry input stream id 0.
  if (met == METransformNeedInput || met == METransformDrainComplete) {
    event->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, 0);
  }
  if (met == METransformDrainComplete) {
    qel::TraceInfo(0, "Queue METransformDrainComplete.\n");
  } else if (met != METransformNeedInput && met != METransformHaveOutput) {
    qel::TraceInfo(0, "Queue event %d.\n", met);
  }
  hr = m_pEventQueue ? m_pEventQueue->QueueEvent(event) : E_UNEXPECTED;
  event->Release();
  return hr;
}

HRESULT CQELThumb::QueueNeedInputEvent() {
  // The counter rises before queueing, even if queueing then fails. ProcessInput consumes one per
  // accepted call.
  ++m_cPendingNeedInput;
  return static_cast<IMFMediaEventGenerator*>(this)->QueueEvent(METransformNeedInput, GUID_NULL, S_OK, nullptr);
}

HRESULT CQELThumb::QueueHaveOutputEvent() {
  // ProcessOutput consumes one per call; OnDrain re-queues any still outstanding.
  ++m_cPendingHaveOutput;
  return static_cast<IMFMediaEventGenerator*>(this)->QueueEvent(METransformHaveOutput, GUID_NULL, S_OK, nullptr);
}

STDMETHODIMP CQELThumb::Shutdown() {
  QEL_TRACE_ENTRY("CQELThumb::Shutdown");
  DWORD expected = 0;
  // The compare-exchange lets only the first caller shut the queue down. Every later call gets
  // MF_E_SHUTDOWN.
  if (!__atomic_compare_exchange_n(&m_bShutdown, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    QEL_TRACE_EXIT("CQELThumb::Shutdown", MF_E_SHUTDOWN);
    return MF_E_SHUTDOWN;
  }
  HRESULT hr = m_pEventQueue ? m_pEventQueue->Shutdown() : E_UNEXPECTED;
  QEL_TRACE_EXIT("CQELThumb::Shutdown", hr);
  return hr;
}

STDMETHODIMP CQELThumb::GetShutdownStatus(MFSHUTDOWN_STATUS* pStatus) {
  // The shutdown flag is checked before the pointer, so before Shutdown a null pStatus still gets
  // MF_E_INVALIDREQUEST.
  if (!__atomic_load_n(&m_bShutdown, __ATOMIC_ACQUIRE)) return MF_E_INVALIDREQUEST;
  if (!pStatus) return E_INVALIDARG;
  *pStatus = MFSHUTDOWN_COMPLETED;
  return S_OK;
}
