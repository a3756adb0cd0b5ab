// The device's transform and kernel-streaming control.
#include "device_source.h"

#include <cstring>

#include "mferror.h"
#include "qelmft0_property.h"

namespace mftpipeline {

// Heap allocation is required because Release deletes the object when its count reaches zero.
DeviceSource* DeviceSource::Create() { return new DeviceSource; }

// Drops the reference AddStream took on every media type of every stream.
DeviceSource::~DeviceSource() {
  for (auto& stream : streams_) {
    for (auto* type : stream.types) type->Release();
  }
}

// Returns the count left after the decrement. At zero the object deletes itself, so the caller
// must not touch it afterwards.
STDMETHODIMP_(ULONG) DeviceSource::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

STDMETHODIMP DeviceSource::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // IKsControl is handed out only when offersKsControl_ is set, so a device without it answers
  // E_NOINTERFACE just as it does for an unknown interface.
  if (riid == IID_IUnknown || riid == IID_IMFTransform) {
    *ppv = static_cast<IMFTransform*>(this);
  } else if (riid == IID_IKsControl && offersKsControl_) {
    *ppv = static_cast<IKsControl*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// Each type gets its own reference here, so the caller may release its copies at once. Streams
// keep the order they were added in.
void DeviceSource::AddStream(DWORD id, REFGUID category, const std::vector<IMFMediaType*>& types) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto* type : types) type->AddRef();
  streams_.push_back(Stream{id, category, types});
}

// A failing answer makes every later ratio GET in KsProperty return that code instead of the
// ratio.
void DeviceSource::SetThumbnailRatio(ULONG ratio, HRESULT answer) {
  std::lock_guard<std::mutex> guard(lock_);
  ratio_ = ratio;
  ratioAnswer_ = answer;
}

std::vector<KsRequest> DeviceSource::KsRequests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

// Linear search that returns the first stream with that id; its callers hold lock_ while they use
// the result.
const DeviceSource::Stream* DeviceSource::FindStream(DWORD id) const {
  for (const auto& stream : streams_) {
    if (stream.id == id) return &stream;
  }
  return nullptr;
}

STDMETHODIMP DeviceSource::GetStreamCount(DWORD* inputs, DWORD* outputs) {
  if (!inputs || !outputs) return E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  *inputs = 0;
  *outputs = static_cast<DWORD>(streams_.size());
  return S_OK;
}

// Ids are written in the order the streams were added. An array shorter than the stream count gets
// MF_E_BUFFERTOOSMALL and nothing is written.
STDMETHODIMP DeviceSource::GetStreamIDs(DWORD, DWORD*, DWORD outputSize, DWORD* outputIds) {
  if (!reportsIds_) return E_NOTIMPL;
  std::lock_guard<std::mutex> guard(lock_);
  if (!outputIds || outputSize < streams_.size()) return MF_E_BUFFERTOOSMALL;
  for (size_t i = 0; i < streams_.size(); ++i) outputIds[i] = streams_[i].id;
  return S_OK;
}

STDMETHODIMP DeviceSource::GetOutputStreamAttributes(DWORD id, IMFAttributes** attributes) {
  if (!attributes) return E_POINTER;
  *attributes = nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  const Stream* stream = FindStream(id);
  if (!stream) return MF_E_INVALIDSTREAMNUMBER;
  HRESULT hr = MFCreateAttributes(attributes, 2);
  if (SUCCEEDED(hr)) {
    (*attributes)->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, stream->category);
    (*attributes)->SetUINT32(MF_DEVICESTREAM_STREAM_ID, stream->id);
  }
  return hr;
}

STDMETHODIMP DeviceSource::GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType** type) {
  if (!type) return E_POINTER;
  *type = nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  const Stream* stream = FindStream(id);
  if (!stream) return MF_E_INVALIDSTREAMNUMBER;
  // An index at or past the end of the list yields MF_E_NO_MORE_TYPES, which is how callers stop
  // enumerating.
  if (index >= stream->types.size()) return MF_E_NO_MORE_TYPES;
  *type = stream->types[index];
  (*type)->AddRef();
  return S_OK;
}

STDMETHODIMP DeviceSource::KsProperty(KSPROPERTY* property, ULONG propertyLength, LPVOID data, ULONG dataLength,
                                      ULONG* bytesReturned) {
  if (!property || propertyLength < sizeof(KSPROPERTY) || !bytesReturned) return E_INVALIDARG;
  std::lock_guard<std::mutex> guard(lock_);
  // Every call is logged before any check, so KsRequests also shows the requests that were
  // rejected.
  requests_.push_back(KsRequest{*property, dataLength});
  *bytesReturned = 0;
  if (property->Set != PROPSETID_PhotoThumbnail) return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
  if (property->Flags != KSPROPERTY_TYPE_GET) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  if (property->Id > KSPROPERTY_PHOTOTHUMBNAIL_RATIO) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  // A size query, or a buffer shorter than one ULONG, only reports the needed size through
  // bytesReturned with ERROR_MORE_DATA. The ratio is copied only on a full GET of the ratio id.
  if (property->Id == KSPROPERTY_PHOTOTHUMBNAIL_SIZE_QUERY || dataLength < sizeof(ULONG) || !data) {
    *bytesReturned = sizeof(ULONG);
    return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
  }
  if (FAILED(ratioAnswer_)) return ratioAnswer_;
  std::memcpy(data, &ratio_, sizeof ratio_);
  *bytesReturned = sizeof(ULONG);
  return S_OK;
}

}  // namespace mftpipeline
