// The camera pipeline for one photo stream, as it drives a plug-in: registration and
// creation of the plug-in by its class, the connection to a device stream, type
// negotiation, start of stream and the event-driven exchange of one photo.
#pragma once

#include <string>
#include <vector>

#include "device_source.h"
#include "mfapi.h"
#include "mftransform.h"

namespace mftpipeline {

// A video media type of the subtype and frame size; the caller releases it.
IMFMediaType* MakeVideoType(REFGUID subtype, UINT32 width, UINT32 height);
// A sample with one memory buffer holding bytes; time and duration when >= 0.
IMFSample* MakeSample(const std::vector<BYTE>& bytes, LONGLONG time = -1, LONGLONG duration = -1);
// The bytes of a sample's contiguous buffer (current length).
std::vector<BYTE> SampleBytes(IMFSample* sample);

struct Thumbnail {
  UINT32 width = 0;
  UINT32 height = 0;
  std::vector<BYTE> argb;  // top-down rows of width x 4 bytes (B, G, R, A)
  GUID subtype = GUID_NULL;
  UINT32 sampleSize = 0;
};
// The thumbnail attached to an output sample; false when it has none.
bool ReadThumbnail(IMFSample* sample, Thumbnail* thumbnail);

// Runs the named export of a module file (DllRegisterServer, DllUnregisterServer...).
HRESULT CallServerExport(const std::string& modulePath, const char* name);

const char* EventName(MediaEventType type);

class PhotoPipeline {
 public:
  PhotoPipeline() = default;
  ~PhotoPipeline();
  PhotoPipeline(const PhotoPipeline&) = delete;
  PhotoPipeline& operator=(const PhotoPipeline&) = delete;

  // Creates the plug-in through the registry by its class identifier (shutting down
  // and releasing one made before).
  HRESULT Create();
  // Connects the plug-in behind the device's stream of that category.
  HRESULT Connect(DeviceSource* device, REFGUID category);
  // Picks the first offered output type of that subtype and sets it.
  HRESULT Negotiate(REFGUID subtype);
  HRESULT Start();
  // Feeds one photo when the plug-in asks for input and collects the output sample.
  HRESULT TakePhoto(IMFSample* photo, IMFSample** output);
  HRESULT Stop();

  IMFTransform* Transform() const { return transform_; }
  // Every event seen, in order.
  const std::vector<MediaEventType>& Events() const { return events_; }

 private:
  void Reset();
  // Reads the queued events; counts the NeedInput and HaveOutput requests.
  void PumpEvents();

  IMFTransform* transform_ = nullptr;
  IMFAttributes* deviceStream_ = nullptr;
  std::vector<MediaEventType> events_;
  int needInput_ = 0;
  int haveOutput_ = 0;
};

}  // namespace mftpipeline

namespace mftpipeline {
// A camera with a YUY2 capture stream and a photo stream offering exactly one type: the
// subtype at width x height; it asks for thumbnails of that ratio. The caller releases it.
DeviceSource* MakePhotoCamera(REFGUID subtype, UINT32 width, UINT32 height, ULONG ratio);
// One photo through a new plug-in behind the camera's photo stream: create, connect,
// negotiate the subtype, start, take the photo, stop. *output is the plug-in's sample.
HRESULT PlayPhoto(PhotoPipeline& pipeline, DeviceSource* device, REFGUID subtype, const std::vector<BYTE>& photo,
                  IMFSample** output);

// The plug-in file: $LUMACAP_MFT0 when set, else ../lib/QelMFT0.so beside the program.
std::string DefaultPluginPath();
// The COM registry file in a machine's state folder.
inline std::string RegistryFile(const std::string& stateDir) { return stateDir + "/hkcr.reg"; }
}  // namespace mftpipeline
