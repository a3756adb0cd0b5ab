// The camera's side of the pipeline, as a plug-in behind a device stream sees it: the
// device's own transform with its output streams (each with a pin category and media
// types), and its IKsControl answering the thumbnail-ratio property. Both interfaces
// are served by one object, the device stream's connection point.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "ksproxy.h"
#include "mfapi.h"
#include "mftransform.h"

namespace mftpipeline {

struct KsRequest {
  KSPROPERTY property;
  ULONG dataLength;
};

class DeviceSource final : public IMFTransform, public IKsControl {
 public:
  // A new source with one reference.
  static DeviceSource* Create();

  // Adds an output stream; the source keeps a reference to each type.
  void AddStream(DWORD id, REFGUID category, const std::vector<IMFMediaType*>& types);
  // The thumbnail ratio the device answers, or the failure it answers with.
  void SetThumbnailRatio(ULONG ratio, HRESULT answer = S_OK);
  void SetOffersKsControl(bool offers) { offersKsControl_ = offers; }
  // When off, GetStreamIDs answers E_NOTIMPL (ids are then 0..n-1).
  void SetReportsStreamIds(bool reports) { reportsIds_ = reports; }
  std::vector<KsRequest> KsRequests() const;

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override;

  // IMFTransform: the stream queries; the rest answers E_NOTIMPL.
  STDMETHODIMP GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetStreamCount(DWORD* inputs, DWORD* outputs) override;
  STDMETHODIMP GetStreamIDs(DWORD inputSize, DWORD* inputIds, DWORD outputSize, DWORD* outputIds) override;
  STDMETHODIMP GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO*) override { return E_NOTIMPL; }
  STDMETHODIMP GetAttributes(IMFAttributes**) override { return E_NOTIMPL; }
  STDMETHODIMP GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputStreamAttributes(DWORD id, IMFAttributes** attributes) override;
  STDMETHODIMP DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType** type) override;
  STDMETHODIMP SetInputType(DWORD, IMFMediaType*, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP SetOutputType(DWORD, IMFMediaType*, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  STDMETHODIMP GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
  STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) override { return E_NOTIMPL; }
  STDMETHODIMP ProcessInput(DWORD, IMFSample*, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER*, DWORD*) override { return E_NOTIMPL; }

  // IKsControl: PROPSETID_PhotoThumbnail, GET only. Id 1 with a 4-byte buffer answers
  // the ratio; a shorter buffer, or id 0, is a size query answered with
  // ERROR_MORE_DATA and 4 bytes needed.
  STDMETHODIMP KsProperty(KSPROPERTY* property, ULONG propertyLength, LPVOID data, ULONG dataLength,
                          ULONG* bytesReturned) override;
  STDMETHODIMP KsMethod(KSMETHOD*, ULONG, LPVOID, ULONG, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP KsEvent(KSEVENT*, ULONG, LPVOID, ULONG, ULONG*) override { return E_NOTIMPL; }

 private:
  struct Stream {
    DWORD id;
    GUID category;
    std::vector<IMFMediaType*> types;
  };
  DeviceSource() = default;
  ~DeviceSource();
  const Stream* FindStream(DWORD id) const;

  std::atomic<ULONG> refs_{1};
  mutable std::mutex lock_;
  std::vector<Stream> streams_;
  ULONG ratio_ = 0;
  HRESULT ratioAnswer_ = S_OK;
  bool offersKsControl_ = true;
  bool reportsIds_ = true;
  std::vector<KsRequest> requests_;
};

}  // namespace mftpipeline
