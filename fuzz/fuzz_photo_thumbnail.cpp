// Arbitrary bytes as a photo through the thumbnail plug-in, as `lumacapctl thumbnail` passes
// one: the camera's photo stream offers the photo's type and size, the pipeline makes the
// plug-in by its class, negotiates, starts and feeds the photo, and the plug-in copies it to
// its output and attaches a thumbnail made from it.
//
// The first byte picks how the rest is read: a JPEG file (its size from its header), a .y4m
// 4:2:2 file (its first frame as YUY2), or a JPEG, MJPEG or YUY2 photo whose declared size
// (two 16-bit numbers, up to 2048) need not match its bytes, as a camera may send. The second
// byte is the thumbnail ratio. A photo the pipeline takes must come out unchanged, and a
// thumbnail must hold its whole picture.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "com_harness.h"
#include "device_source.h"
#include "photo_files.h"
#include "photo_pipeline.h"

namespace {

struct Photo {
  std::vector<BYTE> bytes;
  UINT32 width = 0;
  UINT32 height = 0;
  GUID subtype = GUID_NULL;
};

// The photo the input describes; false when lumacapctl would refuse the file.
bool ReadPhoto(const uint8_t* data, size_t size, Photo* photo) {
  if (size < 2) return false;
  const uint8_t mode = data[0] % 5;
  data += 2;
  size -= 2;
  if (mode == 0) {
    photo->bytes.assign(data, data + size);
    photo->subtype = MFImageFormat_JPEG;
    return mftpipeline::JpegSize(photo->bytes, &photo->width, &photo->height);
  }
  if (mode == 1) {
    photo->subtype = MFVideoFormat_YUY2;
    return mftpipeline::ReadY4m422(std::vector<BYTE>(data, data + size), &photo->width, &photo->height, &photo->bytes);
  }
  if (size < 4) return false;
  photo->width = (data[0] | data[1] << 8) % 2049u;
  photo->height = (data[2] | data[3] << 8) % 2049u;
  photo->bytes.assign(data + 4, data + size);
  photo->subtype = mode == 2 ? MFImageFormat_JPEG : mode == 3 ? MFVideoFormat_MJPG : MFVideoFormat_YUY2;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    // The plug-in stays loaded for the whole run, though each pipeline lets it go: its coverage
    // counters must outlive every input.
    const std::string plugin = mftpipeline::DefaultPluginPath();
    if (dlopen(plugin.c_str(), RTLD_NOW | RTLD_NODELETE) == nullptr) return false;
    comharness::ClearRegistry();
    return SUCCEEDED(mftpipeline::CallServerExport(plugin, "DllRegisterServer"));
  }();
  if (!registered) __builtin_trap();
  Photo photo;
  if (!ReadPhoto(data, size, &photo)) return 0;
  mftpipeline::DeviceSource* device = mftpipeline::MakePhotoCamera(photo.subtype, photo.width, photo.height, data[1]);
  IMFSample* out = nullptr;
  {
    mftpipeline::PhotoPipeline pipeline;
    if (SUCCEEDED(mftpipeline::PlayPhoto(pipeline, device, photo.subtype, photo.bytes, &out)) && out) {
      if (mftpipeline::SampleBytes(out) != photo.bytes) __builtin_trap();
      mftpipeline::Thumbnail thumbnail;
      if (mftpipeline::ReadThumbnail(out, &thumbnail) &&
          thumbnail.argb.size() != size_t{thumbnail.width} * thumbnail.height * 4) {
        __builtin_trap();
      }
    }
  }
  if (out) out->Release();
  device->Release();
  return 0;
}
