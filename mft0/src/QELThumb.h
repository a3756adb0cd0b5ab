// CQELThumb: the asynchronous photo-thumbnail transform. One input and one output
// stream (id 0) behind a camera's photo stream: photos pass through unchanged in the
// device's own media type, each with an ARGB32 thumbnail when the device reports a
// thumbnail ratio.
#pragma once

#include "QelMFT0_i.h"
#include "atlcoll.h"
#include "atlcom.h"
#include "hstring.h"
#include "ksproxy.h"
#include "mfapi.h"
#include "mftransform.h"
#include "resource.h"

// Reference counting uses ATL's multi-threaded model, so counts change through interlocked
// operations. QueryInterface answers IUnknown and the five interfaces in the COM map, and
// instances are created through CComCoClass under CLSID_QELMFT0.
class CQELThumb : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                  public ATL::CComCoClass<CQELThumb, &CLSID_QELMFT0>,
                  public IQELMFT0,
                  public IMFTransform,
                  public IInspectable,
                  public IMFMediaEventGenerator,
                  public IMFShutdown {
 public:
  CQELThumb();
  ~CQELThumb();

  // Registration and unregistration of the class run the registry script held in resource
  // IDR_QELMFT0.
  DECLARE_REGISTRY_RESOURCEID(IDR_QELMFT0)

  BEGIN_COM_MAP(CQELThumb)
  COM_INTERFACE_ENTRY(IQELMFT0)
  COM_INTERFACE_ENTRY(IMFTransform)
  COM_INTERFACE_ENTRY(IInspectable)
  COM_INTERFACE_ENTRY(IMFMediaEventGenerator)
  COM_INTERFACE_ENTRY(IMFShutdown)
  END_COM_MAP()

  // IMFTransform
  STDMETHODIMP GetStreamLimits(DWORD* pdwInputMinimum, DWORD* pdwInputMaximum, DWORD* pdwOutputMinimum,
                               DWORD* pdwOutputMaximum) override;
  STDMETHODIMP GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) override;
  STDMETHODIMP GetStreamIDs(DWORD dwInputIDArraySize, DWORD* pdwInputIDs, DWORD dwOutputIDArraySize,
                            DWORD* pdwOutputIDs) override;
  STDMETHODIMP GetInputStreamInfo(DWORD dwInputStreamID, MFT_INPUT_STREAM_INFO* pStreamInfo) override;
  STDMETHODIMP GetOutputStreamInfo(DWORD dwOutputStreamID, MFT_OUTPUT_STREAM_INFO* pStreamInfo) override;
  STDMETHODIMP GetAttributes(IMFAttributes** pAttributes) override;
  STDMETHODIMP GetInputStreamAttributes(DWORD dwInputStreamID, IMFAttributes** pAttributes) override;
  STDMETHODIMP GetOutputStreamAttributes(DWORD dwOutputStreamID, IMFAttributes** pAttributes) override;
  STDMETHODIMP DeleteInputStream(DWORD dwStreamID) override;
  STDMETHODIMP AddInputStreams(DWORD cStreams, DWORD* adwStreamIDs) override;
  STDMETHODIMP GetInputAvailableType(DWORD dwInputStreamID, DWORD dwTypeIndex, IMFMediaType** ppType) override;
  STDMETHODIMP GetOutputAvailableType(DWORD dwOutputStreamID, DWORD dwTypeIndex, IMFMediaType** ppType) override;
  STDMETHODIMP SetInputType(DWORD dwInputStreamID, IMFMediaType* pType, DWORD dwFlags) override;
  STDMETHODIMP SetOutputType(DWORD dwOutputStreamID, IMFMediaType* pType, DWORD dwFlags) override;
  STDMETHODIMP GetInputCurrentType(DWORD dwInputStreamID, IMFMediaType** ppType) override;
  STDMETHODIMP GetOutputCurrentType(DWORD dwOutputStreamID, IMFMediaType** ppType) override;
  STDMETHODIMP GetInputStatus(DWORD dwInputStreamID, DWORD* pdwFlags) override;
  STDMETHODIMP GetOutputStatus(DWORD* pdwFlags) override;
  STDMETHODIMP SetOutputBounds(LONGLONG hnsLowerBound, LONGLONG hnsUpperBound) override;
  STDMETHODIMP ProcessEvent(DWORD dwInputStreamID, IMFMediaEvent* pEvent) override;
  STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE eMessage, ULONG_PTR ulParam) override;
  // For an asynchronous transform, these calls are made in answer to the events the transform
  // raises through the IMFMediaEventGenerator methods below, not on the caller's own schedule.
  STDMETHODIMP ProcessInput(DWORD dwInputStreamID, IMFSample* pSample, DWORD dwFlags) override;
  STDMETHODIMP ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount, MFT_OUTPUT_DATA_BUFFER* pOutputSamples,
                             DWORD* pdwStatus) override;

  // IInspectable
  STDMETHODIMP GetIids(ULONG* iidCount, IID** iids) override;
  STDMETHODIMP GetRuntimeClassName(HSTRING* className) override;
  STDMETHODIMP GetTrustLevel(TrustLevel* trustLevel) override;

  // IMFMediaEventGenerator
  STDMETHODIMP GetEvent(DWORD dwFlags, IMFMediaEvent** ppEvent) override;
  STDMETHODIMP BeginGetEvent(IMFAsyncCallback* pCallback, IUnknown* punkState) override;
  STDMETHODIMP EndGetEvent(IMFAsyncResult* pResult, IMFMediaEvent** ppEvent) override;
  STDMETHODIMP QueueEvent(MediaEventType met, REFGUID guidExtendedType, HRESULT hrStatus,
                          const PROPVARIANT* pvValue) override;

  // IMFShutdown
  STDMETHODIMP Shutdown() override;
  STDMETHODIMP GetShutdownStatus(MFSHUTDOWN_STATUS* pStatus) override;

 private:
  // Discovery and types (called under m_csLock).
  HRESULT RunDiscovery(bool outputSide);
  HRESULT QueryKsControl(IUnknown* connectionPoint);
  HRESULT GenerateMFMediaTypeListFromDevice();
  HRESULT FindImageStream(DWORD* imageStreamId);
  HRESULT GetMediaType(DWORD dwStreamID, DWORD dwTypeIndex, IMFMediaType** ppType);
  // ppMatch defaults to null, so a caller that needs only the yes-or-no answer can leave it out.
  HRESULT IsMediaTypeSupported(DWORD dwStreamID, IMFMediaType* pType, IMFMediaType** ppMatch = nullptr);
  HRESULT GetInputDefaultStride(LONG* plStride);
  void ClearMediaTypeList();
  HRESULT CreateAttributeStore(IMFAttributes** store, UINT32 size, bool transformStore);

  // Processing (called under m_csLock).
  void OnFlush();
  HRESULT OnDrain();
  HRESULT QueueNeedInputEvent();
  HRESULT QueueHaveOutputEvent();
  HRESULT GetThumbnailRatio();
  HRESULT GetInputSize(UINT32* width, UINT32* height, LONG* stride, GUID* subtype);
  // Static, so it reads no member state and needs no lock. By the property's definition the ratio
  // divides the photo's long side: a ratio of 4 turns a 4000-wide photo into a thumbnail 1000
  // wide. A ratio of 0 means no thumbnail.
  static void CalculateThumbnailSize(UINT32 width, UINT32 height, ULONG ratio, UINT32* tw, UINT32* th);
  HRESULT OnProcessOutput(IMFMediaBuffer* pInputBuffer, IMFMediaBuffer* pOutputBuffer, IMFSample* pNewSample);
  HRESULT DeliverOutput(MFT_OUTPUT_DATA_BUFFER* pOutput, DWORD* pdwStatus);
  HRESULT AttachThumbnail(IMFSample* pNewSample, UINT32 tw, UINT32 th, IMFMediaBuffer** ppThumbnail);
  // Returns a plain bool, so a caller learns only whether the thumbnail fits, not why it does not.
  bool ThumbnailFits(IMFMediaBuffer* pInputBuffer, UINT32 width, UINT32 height, UINT32 tw, UINT32 th);
  HRESULT CopyPhoto(IMFMediaBuffer* pInputBuffer, IMFMediaBuffer* pOutputBuffer, LONG stride, UINT32 height,
                    const GUID& subtype, IMFMediaBuffer* pThumbnail, UINT32 width, UINT32 tw, UINT32 th);

  DWORD m_bShutdown = 0;
  IMFMediaEventQueue* m_pEventQueue = nullptr;
  DWORD m_cPendingHaveOutput = 0;
  DWORD m_cPendingNeedInput = 0;
  DWORD m_bDiscontinuity = 0;
  // The thumbnail maker's work buffer; WORK_BUFFER_SIZE below gives its size, 0x2400000 bytes (36
  // MiB).
  BYTE* m_pWorkBuffer = nullptr;
  CRITICAL_SECTION m_csLock;
  IMFSample* m_pHeldSample = nullptr;
  IMFMediaType* m_pInputType = nullptr;
  IMFMediaType* m_pOutputType = nullptr;
  IMFAttributes* m_pStreamAttributes = nullptr;
  IMFAttributes* m_pAttributes = nullptr;
  // The control the thumbnail-ratio property is read through with KSPROPERTY_TYPE_GET; it starts
  // null.
  IKsControl* m_pKsControl = nullptr;
  // Starts as GUID_NULL, so no stream category is known at first.
  GUID m_guidStreamCategory = GUID_NULL;
  IMFTransform* m_pSourceTransform = nullptr;
  // Starts at 0, the value the property uses for "no thumbnail", so photos pass through without
  // one until a ratio is read.
  ULONG m_ulThumbnailRatio = 0;
  // Keyed by type index, matching the dwTypeIndex of the available-type getters;
  // ClearMediaTypeList empties it.
  ATL::CAtlMap<UINT, IMFMediaType*> m_MediaTypeList;
  // Guards the lazy creation of the two attribute stores (their getters take no
  // m_csLock).
  CRITICAL_SECTION m_csAttributes;
};

// Size of the thumbnail maker's work buffer.
constexpr DWORD WORK_BUFFER_SIZE = 0x2400000;

// The transform's lock for one scope.
class CAutoLock {
 public:
  // The section is entered in the constructor and left in the destructor, so every return path out
  // of the scope releases it.
  explicit CAutoLock(CRITICAL_SECTION* cs) : m_cs(cs) { EnterCriticalSection(m_cs); }
  ~CAutoLock() { LeaveCriticalSection(m_cs); }
  CAutoLock(const CAutoLock&) = delete;
  // Copying is not allowed, so no second object can leave the same section a second time.
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  // Not owned: the critical section belongs to the transform and must outlive this lock.
  CRITICAL_SECTION* m_cs;
};
