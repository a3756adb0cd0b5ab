// lumacapctl thumbnail: plays the camera pipeline for one photo through the plug-in
// and writes the thumbnail it attached.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arguments.h"
#include "camera/input_file.h"
#include "com_harness.h"
#include "hresult_names.h"
#include "photo_files.h"
#include "photo_pipeline.h"
#include "output_file.h"
#include "verbs.h"

namespace {

using mftpipeline::DeviceSource;
using mftpipeline::PhotoPipeline;

struct Options {
  std::string photo, format, out = "thumbnail.bmp", photoOut;
  std::string state = "state";
  std::string module = mftpipeline::DefaultPluginPath();
  long ratio = -1;
};

bool Parse(const std::vector<std::string>& args, Options* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool value = i + 1 < args.size();
    if (a == "--ratio" && value) {
      uint32_t ratio;
      if (!lumacapctl::ParseUnsigned(args[++i], 0, 0xFFFFFFFF, &ratio)) {
        std::fprintf(stderr, "lumacapctl thumbnail: %s\n",
                     lumacapctl::BadValue("--ratio", args[i], "0 to 4294967295").c_str());
        return false;
      }
      o->ratio = ratio;
    } else if (a == "--format" && value) {
      o->format = args[++i];
    } else if (a == "--out" && value) {
      o->out = args[++i];
    } else if (a == "--photo-out" && value) {
      o->photoOut = args[++i];
    } else if (a == "--state" && value) {
      o->state = args[++i];
    } else if (a == "--module" && value) {
      o->module = args[++i];
    } else if (o->photo.empty() && a.rfind("--", 0) != 0) {
      o->photo = a;
    } else {
      std::fprintf(stderr, "lumacapctl: unknown argument '%s'\n", a.c_str());
      return false;
    }
  }
  if (o->photo.empty() || o->ratio < 0 || o->ratio > 0xFFFFFFFFL) {
    std::fprintf(stderr, "lumacapctl thumbnail: a photo and --ratio R (0 or more) are needed\n");
    return false;
  }
  return true;
}

// The photo's bytes, size and subtype (a .y4m frame is YUY2, anything else a JPEG).
bool LoadPhoto(const Options& o, std::vector<BYTE>* bytes, UINT32* w, UINT32* h, GUID* subtype) {
  bool y4m = o.photo.size() > 4 && o.photo.substr(o.photo.size() - 4) == ".y4m";
  std::vector<BYTE> file;
  try {
    file = camera::ReadInputFile(o.photo, y4m ? camera::kMaxVideoBytes : camera::kMaxImageBytes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumacapctl thumbnail: %s\n", e.what());
    return false;
  }
  std::string format = o.format.empty() ? (y4m ? "YUY2" : "JPEG") : o.format;
  if (format == "YUY2") {
    *subtype = MFVideoFormat_YUY2;
    if (y4m) return mftpipeline::ReadY4m422(file, w, h, bytes) || (std::fprintf(stderr, "lumacapctl: not a 4:2:2 .y4m\n"), false);
    std::fprintf(stderr, "lumacapctl: a YUY2 photo comes from a .y4m 4:2:2 file\n");
    return false;
  }
  if (format != "JPEG" && format != "MJPG") {
    std::fprintf(stderr, "lumacapctl: format must be YUY2, MJPG or JPEG\n");
    return false;
  }
  *subtype = format == "JPEG" ? MFImageFormat_JPEG : MFVideoFormat_MJPG;
  *bytes = file;
  return mftpipeline::JpegSize(file, w, h) || (std::fprintf(stderr, "lumacapctl: not a JPEG file\n"), false);
}

// What came out; false with a message when an output could not be written.
bool Report(const Options& o, const PhotoPipeline& p, IMFSample* out, const std::vector<BYTE>& photo) {
  std::vector<BYTE> through = mftpipeline::SampleBytes(out);
  std::printf("photo: %zu bytes, %s\n", through.size(), through == photo ? "passed through unchanged" : "CHANGED");
  std::string error;
  bool ok = true;
  if (!o.photoOut.empty()) {
    ok = lumacapctl::WriteOutputFile(o.photoOut, through, &error);
    if (ok) std::printf("photo written: %s\n", o.photoOut.c_str());
  }
  mftpipeline::Thumbnail thumb;
  if (!mftpipeline::ReadThumbnail(out, &thumb)) {
    std::printf("thumbnail: none\n");
  } else if (ok && (ok = lumacapctl::WriteOutputFile(o.out, mftpipeline::Bmp32(thumb.width, thumb.height, thumb.argb), &error))) {
    std::printf("thumbnail: %ux%u ARGB32, written to %s\n", thumb.width, thumb.height, o.out.c_str());
  }
  std::printf("events:");
  for (MediaEventType e : p.Events()) std::printf(" %s", mftpipeline::EventName(e));
  std::printf("\n");
  if (!ok) std::fprintf(stderr, "lumacapctl thumbnail: %s\n", error.c_str());
  return ok;
}

int Thumbnail(const std::vector<std::string>& args) {
  Options o;
  if (!Parse(args, &o)) return 2;
  std::vector<BYTE> bytes;
  UINT32 w = 0, h = 0;
  GUID subtype = GUID_NULL;
  if (!LoadPhoto(o, &bytes, &w, &h, &subtype)) return 1;
  std::printf("photo: %s, %ux%u\n", o.photo.c_str(), w, h);
  std::string error;
  if (!comharness::LoadRegistry(mftpipeline::RegistryFile(o.state), &error)) {
    std::fprintf(stderr, "lumacapctl thumbnail: %s\n", error.c_str());
    return 1;
  }
  HRESULT hr = mftpipeline::CallServerExport(o.module, "DllRegisterServer");
  DeviceSource* device = mftpipeline::MakePhotoCamera(subtype, w, h, static_cast<ULONG>(o.ratio));
  IMFSample* out = nullptr;
  int rc = 1;
  {
    PhotoPipeline pipeline;
    if (SUCCEEDED(hr)) hr = mftpipeline::PlayPhoto(pipeline, device, subtype, bytes, &out);
    if (SUCCEEDED(hr) && out) {
      rc = Report(o, pipeline, out, bytes) ? 0 : 1;
    } else {
      std::fprintf(stderr, "lumacapctl: the pipeline failed: %s\n", lumacapctl::HresultText(hr).c_str());
    }
  }
  if (out) out->Release();
  device->Release();
  CoFreeUnusedLibraries();
  return rc;
}

}  // namespace

LUMACAP_VERB_TAKING("thumbnail",
                    "PHOTO --ratio R [--format YUY2|MJPG|JPEG] [--out THUMB.bmp] [--photo-out FILE] [--state DIR] "
                    "[--module QelMFT0.so]",
                    "pass a photo (JPEG, or a 4:2:2 .y4m frame) through the thumbnail plug-in",
                    lumacapctl::kStateOption, Thumbnail);
