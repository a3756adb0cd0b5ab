// The pipeline's side of one photo stream.
#include "photo_pipeline.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "QelMFT0_i.h"
#include "kspin_names.h"
#include "mferror.h"
#include "mfidl.h"

namespace mftpipeline {

IMFMediaType* MakeVideoType(REFGUID subtype, UINT32 width, UINT32 height) {
  IMFMediaType* type = nullptr;
  // Returns nullptr only when the type itself cannot be made; the results of the attribute setters
  // are not checked.
  if (FAILED(MFCreateMediaType(&type))) return nullptr;
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  MFSetAttributeSize(type, MF_MT_FRAME_SIZE, width, height);
  return type;
}

IMFSample* MakeSample(const std::vector<BYTE>& bytes, LONGLONG time, LONGLONG duration) {
  IMFSample* sample = nullptr;
  IMFMediaBuffer* buffer = nullptr;
  if (FAILED(MFCreateSample(&sample))) return nullptr;
  // The buffer is sized exactly to the bytes. If it cannot be made, the sample is released and
  // nullptr is returned.
  if (FAILED(MFCreateMemoryBuffer(static_cast<DWORD>(bytes.size()), &buffer))) {
    sample->Release();
    return nullptr;
  }
  BYTE* data = nullptr;
  buffer->Lock(&data, nullptr, nullptr);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  buffer->Unlock();
  // Setting the current length makes all copied bytes visible to readers; for zero bytes it stays
  // 0.
  buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
  sample->AddBuffer(buffer);
  // The sample now holds the buffer, so the local reference is dropped.
  buffer->Release();
  // Negative values, which are the defaults, leave the time or duration unset.
  if (time >= 0) sample->SetSampleTime(time);
  if (duration >= 0) sample->SetSampleDuration(duration);
  return sample;
}

std::vector<BYTE> SampleBytes(IMFSample* sample) {
  IMFMediaBuffer* buffer = nullptr;
  std::vector<BYTE> bytes;
  // A null sample or a failed conversion yields an empty vector.
  if (!sample || FAILED(sample->ConvertToContiguousBuffer(&buffer))) return bytes;
  BYTE* data = nullptr;
  DWORD length = 0;
  if (SUCCEEDED(buffer->Lock(&data, nullptr, &length))) {
    bytes.assign(data, data + length);
    buffer->Unlock();
  }
  buffer->Release();
  return bytes;
}

bool ReadThumbnail(IMFSample* sample, Thumbnail* thumbnail) {
  IMFMediaBuffer* buffer = nullptr;
  IMFMediaType* type = nullptr;
  IMF2DBuffer* buffer2d = nullptr;
  // The && chain stops at the first failure, so the 2D interface is requested only when both the
  // thumbnail buffer and its media type are attached.
  bool ok = SUCCEEDED(sample->GetUnknown(MFSampleExtension_PhotoThumbnail, IID_IMFMediaBuffer,
                                         reinterpret_cast<void**>(&buffer))) &&
            SUCCEEDED(sample->GetUnknown(MFSampleExtension_PhotoThumbnailMediaType, IID_IMFMediaType,
                                         reinterpret_cast<void**>(&type))) &&
            SUCCEEDED(buffer->QueryInterface(IID_IMF2DBuffer, reinterpret_cast<void**>(&buffer2d)));
  if (ok) {
    // Fields whose attributes are absent keep the values they had.
    MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &thumbnail->width, &thumbnail->height);
    type->GetGUID(MF_MT_SUBTYPE, &thumbnail->subtype);
    type->GetUINT32(MF_MT_SAMPLE_SIZE, &thumbnail->sampleSize);
    BYTE* scanline0 = nullptr;
    LONG pitch = 0;
    ok = SUCCEEDED(buffer2d->Lock2D(&scanline0, &pitch));
    if (ok) {
      // Rows are copied one at a time at the buffer's pitch, so any padding past width × 4 bytes
      // is left out. A zero width or height skips the copy.
      thumbnail->argb.resize(static_cast<size_t>(thumbnail->width) * thumbnail->height * 4);
      for (UINT32 y = 0; !thumbnail->argb.empty() && y < thumbnail->height; ++y) {
        std::memcpy(&thumbnail->argb[static_cast<size_t>(y) * thumbnail->width * 4],
                    scanline0 + static_cast<ptrdiff_t>(pitch) * y, thumbnail->width * 4);
      }
      buffer2d->Unlock2D();
    }
  }
  SafeRelease(buffer2d);
  SafeRelease(type);
  SafeRelease(buffer);
  return ok;
}

HRESULT CallServerExport(const std::string& modulePath, const char* name) {
  // Each byte of the path becomes one UTF-16 unit.
  std::u16string path(modulePath.begin(), modulePath.end());
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return HRESULT_FROM_WIN32(GetLastError());
  auto entry = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, name));
  // A missing export gives ERROR_PROC_NOT_FOUND. The module is unloaded as soon as the export
  // returns.
  HRESULT hr = entry ? entry() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  FreeLibrary(module);
  return hr;
}

const char* EventName(MediaEventType type) {
  switch (type) {
    case METransformNeedInput:
      return "METransformNeedInput";
    case METransformHaveOutput:
      return "METransformHaveOutput";
    case METransformDrainComplete:
      return "METransformDrainComplete";
    default:
      // Every type other than the three transform events shares one generic name.
      return "event";
  }
}

PhotoPipeline::~PhotoPipeline() { Reset(); }

void PhotoPipeline::Reset() {
  IMFShutdown* shutdown = nullptr;
  // A plug-in that offers IMFShutdown is shut down before the reference held here is dropped.
  if (transform_ && SUCCEEDED(transform_->QueryInterface(IID_IMFShutdown, reinterpret_cast<void**>(&shutdown)))) {
    shutdown->Shutdown();
    shutdown->Release();
  }
  SafeRelease(transform_);
  SafeRelease(deviceStream_);
  events_.clear();
  needInput_ = haveOutput_ = 0;
}

HRESULT PhotoPipeline::Create() {
  // Resets first, so any earlier plug-in and device connection are gone and the event log starts
  // empty.
  Reset();
  return CoCreateInstance(CLSID_QELMFT0, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                          reinterpret_cast<void**>(&transform_));
}

// Requires a created transform. deviceStream_ stands for the device stream, holding its category
// and the device as the connection point; the plug-in finds it through its input stream 0.
HRESULT PhotoPipeline::Connect(DeviceSource* device, REFGUID category) {
  SafeRelease(deviceStream_);
  HRESULT hr = MFCreateAttributes(&deviceStream_, 2);
  if (FAILED(hr)) return hr;
  deviceStream_->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, category);
  deviceStream_->SetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, static_cast<IMFTransform*>(device));
  IMFAttributes* input = nullptr;
  hr = transform_->GetInputStreamAttributes(0, &input);
  if (FAILED(hr)) return hr;
  hr = input->SetUnknown(MFT_CONNECTED_STREAM_ATTRIBUTE, deviceStream_);
  input->Release();
  return hr;
}

HRESULT PhotoPipeline::Negotiate(REFGUID subtype) {
  // Walks the offered types from index 0 and returns the first failure, such as the end of the
  // list, so an absent subtype fails with that code.
  for (DWORD i = 0;; ++i) {
    IMFMediaType* type = nullptr;
    HRESULT hr = transform_->GetOutputAvailableType(0, i, &type);
    if (FAILED(hr)) return hr;
    GUID offered = GUID_NULL;
    type->GetGUID(MF_MT_SUBTYPE, &offered);
    // Only the first type with the subtype is set, and the call returns SetOutputType's result.
    if (offered == subtype) hr = transform_->SetOutputType(0, type, 0);
    type->Release();
    if (offered == subtype) return hr;
  }
}

HRESULT PhotoPipeline::Start() {
  HRESULT hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  // Start of stream is sent only after begin streaming succeeded. Events are pumped either way, so
  // requests raised at start are counted.
  if (SUCCEEDED(hr)) hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  PumpEvents();
  return hr;
}

HRESULT PhotoPipeline::Stop() {
  HRESULT hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
  if (SUCCEEDED(hr)) hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
  // The counters are cleared, but events_ keeps the history until Reset.
  needInput_ = haveOutput_ = 0;
  return hr;
}

void PhotoPipeline::PumpEvents() {
  IMFMediaEventGenerator* generator = nullptr;
  // A transform without an event generator leaves the log and the counters unchanged.
  if (FAILED(transform_->QueryInterface(IID_IMFMediaEventGenerator, reinterpret_cast<void**>(&generator)))) return;
  IMFMediaEvent* event = nullptr;
  // With MF_EVENT_FLAG_NO_WAIT, GetEvent fails once the queue is empty, which ends the loop
  // instead of blocking.
  while (SUCCEEDED(generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event))) {
    MediaEventType type = MEUnknown;
    event->GetType(&type);
    events_.push_back(type);
    if (type == METransformNeedInput) ++needInput_;
    if (type == METransformHaveOutput) ++haveOutput_;
    event->Release();
  }
  generator->Release();
}

HRESULT PhotoPipeline::TakePhoto(IMFSample* photo, IMFSample** output) {
  *output = nullptr;
  // Input goes in only against a counted NeedInput, and output is pulled only against a counted
  // HaveOutput; each request is used once. For example, if Start queued one NeedInput, needInput_
  // is 1 and ProcessInput runs; a HaveOutput seen by the next pump then lets ProcessOutput run.
  PumpEvents();
  if (needInput_ == 0) return MF_E_NOTACCEPTING;
  --needInput_;
  HRESULT hr = transform_->ProcessInput(0, photo, 0);
  PumpEvents();
  if (FAILED(hr)) return hr;
  if (haveOutput_ == 0) return MF_E_TRANSFORM_NEED_MORE_INPUT;
  --haveOutput_;
  // pSample is null, so the plug-in supplies the output sample; the caller owns the reference
  // placed in *output.
  MFT_OUTPUT_DATA_BUFFER element{0, nullptr, 0, nullptr};
  DWORD status = 0;
  hr = transform_->ProcessOutput(0, 1, &element, &status);
  if (SUCCEEDED(hr)) *output = element.pSample;
  return hr;
}

}  // namespace mftpipeline

namespace mftpipeline {

DeviceSource* MakePhotoCamera(REFGUID subtype, UINT32 width, UINT32 height, ULONG ratio) {
  DeviceSource* device = DeviceSource::Create();
  // Stream 0 is a 640x480 YUY2 capture stream and stream 1 is the photo stream. AddStream keeps
  // its own references, so the local ones are released.
  IMFMediaType* capture = MakeVideoType(MFVideoFormat_YUY2, 640, 480);
  IMFMediaType* photo = MakeVideoType(subtype, width, height);
  device->AddStream(0, PINNAME_VIDEO_CAPTURE, {capture});
  device->AddStream(1, PINNAME_IMAGE, {photo});
  capture->Release();
  photo->Release();
  device->SetThumbnailRatio(ratio);
  return device;
}

HRESULT PlayPhoto(PhotoPipeline& pipeline, DeviceSource* device, REFGUID subtype, const std::vector<BYTE>& photo,
                  IMFSample** output) {
  // Each step runs only if every step before it succeeded. The photo sample is stamped with time 0
  // and duration 0.
  HRESULT hr = pipeline.Create();
  if (SUCCEEDED(hr)) hr = pipeline.Connect(device, PINNAME_IMAGE);
  if (SUCCEEDED(hr)) hr = pipeline.Negotiate(subtype);
  if (SUCCEEDED(hr)) hr = pipeline.Start();
  IMFSample* sample = SUCCEEDED(hr) ? MakeSample(photo, 0, 0) : nullptr;
  if (sample) hr = pipeline.TakePhoto(sample, output);
  if (sample) sample->Release();
  // Stop is sent only after a successful photo. On failure the stream stays started until the next
  // Create or the pipeline's destruction resets it.
  if (SUCCEEDED(hr)) hr = pipeline.Stop();
  return hr;
}

std::string DefaultPluginPath() {
  if (const char* path = std::getenv("LUMACAP_MFT0")) return path;
  char self[4096];
  // readlink writes no terminating zero, so n is used as the length. On failure only the bare file
  // name is returned.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "QelMFT0.so";
  std::string exe(self, static_cast<size_t>(n));
  // Replaces the program's own file name, so /a/bin/tool gives /a/bin/../lib/QelMFT0.so.
  return exe.substr(0, exe.find_last_of('/')) + "/../lib/QelMFT0.so";
}

}  // namespace mftpipeline
