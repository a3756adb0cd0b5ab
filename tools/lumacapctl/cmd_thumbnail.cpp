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
#include "output_names.h"
#include "run_files.h"
#include "verbs.h"

namespace {

using mftpipeline::DeviceSource;
using mftpipeline::PhotoPipeline;

// ratio stays -1 unless --ratio is given, which Parse requires; an empty format lets LoadPhoto
// choose by the file's extension, and an empty photoOut writes no photo.
struct Options {
  std::string photo, format, out = "thumbnail.bmp", photoOut;
  std::string state = "state";
  std::string module = mftpipeline::DefaultPluginPath();
  long ratio = -1;
};

// Returns void, so callers write "Refuse(...), false" to print and yield false in one expression.
void Refuse(const std::string& message) { std::fprintf(stderr, "lumacapctl thumbnail: %s\n", message.c_str()); }

// What a value given to the option must be; null when any text is taken.
const char* BadOptionValue(const std::string& option, const std::string& value) {
  // The format names are matched exactly, case included; any text is taken for --state and
  // --module here.
  if (option == "--format" && value != "YUY2" && value != "MJPG" && value != "JPEG") return "YUY2, MJPG or JPEG";
  if ((option == "--out" || option == "--photo-out") && value.empty()) return "a file name";
  return nullptr;
}

// The option's place in `o`; null for an argument that is not one of its options.
std::string* OptionValue(const std::string& option, Options* o) {
  if (option == "--format") return &o->format;
  if (option == "--out") return &o->out;
  if (option == "--photo-out") return &o->photoOut;
  if (option == "--state") return &o->state;
  if (option == "--module") return &o->module;
  return nullptr;
}

bool Parse(const std::vector<std::string>& args, Options* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* value = OptionValue(a, o);
    // --ratio has no string field in Options, so it is the one option that reaches the code below
    // with value null.
    if (!value && a != "--ratio") {
      // The first argument that neither is an option nor starts with '-' is the photo; a second
      // such argument, or any unknown word starting with '-', is refused.
      if (!o->photo.empty() || a.rfind("-", 0) == 0) return Refuse(lumacapctl::NotAnOption("thumbnail", a)), false;
      o->photo = a;
      continue;
    }
    if (i + 1 >= args.size()) return Refuse("option " + a + " needs a value"), false;
    // The next argument is taken as the value even when it starts with '-'.
    const std::string& text = args[++i];
    // An empty --state is refused here, since BadOptionValue accepts any text for it.
    if (a == "--state" && text.empty()) return Refuse("--state is empty: " + std::string(lumacapctl::kStateWanted)), false;
    if (value) {
      if (const char* expected = BadOptionValue(a, text)) return Refuse(lumacapctl::BadValue(a, text, expected)), false;
      *value = text;
      continue;
    }
    uint32_t ratio;
    if (!lumacapctl::ParseUnsigned(text, 0, 0xFFFFFFFF, &ratio)) {
      return Refuse(lumacapctl::BadValue("--ratio", text, "0 to 4294967295")), false;
    }
    // A later --ratio replaces an earlier one.
    o->ratio = ratio;
  }
  // A ratio still at -1 means --ratio was never given.
  if (o->photo.empty() || o->ratio < 0 || o->ratio > 0xFFFFFFFFL) {
    return Refuse("a photo and --ratio R (0 or more) are needed"), false;
  }
  return true;
}

// Before anything is written: neither output is the photo, the plug-in, the state folder's
// files or the other output.
bool CheckFiles(const Options& o) {
  lumacapctl::RunFiles files("thumbnail");
  files.Reads("photo", o.photo, "the photo");
  files.Loads("--module", o.module, "the plug-in");
  files.ReadsState(o.state, false);
  files.Writes("--out", o.out);
  if (!o.photoOut.empty()) files.Writes("--photo-out", o.photoOut);
  std::string error;
  // Hold runs only if Check passes; an error from either is printed and the result is false.
  return (files.Check(&error) && files.Hold(&error)) || (Refuse(error), false);
}

// The photo's bytes, size and subtype (a .y4m frame, in any case, is YUY2, anything else a
// JPEG).
bool LoadPhoto(const Options& o, std::vector<BYTE>* bytes, UINT32* w, UINT32* h, GUID* subtype) {
  const bool y4m = lumacapctl::HasExtension(o.photo, ".y4m");
  std::vector<BYTE> file;
  try {
    // ReadInputFile reports failure by throwing; the message is printed instead.
    file = camera::ReadInputFile(o.photo, y4m ? camera::kMaxVideoBytes : camera::kMaxImageBytes);
  } catch (const std::exception& e) {
    Refuse(e.what());
    return false;
  }
  // A .y4m file defaults to YUY2 and anything else to JPEG; --format overrides, so photo.jpg with
  // --format MJPG is sent as MJPG.
  std::string format = o.format.empty() ? (y4m ? "YUY2" : "JPEG") : o.format;
  if (format == "YUY2") {
    *subtype = MFVideoFormat_YUY2;
    // A YUY2 photo must be a .y4m file, whose 4:2:2 frame supplies the pixels and size; --format
    // YUY2 with a JPEG is refused.
    if (y4m) return mftpipeline::ReadY4m422(file, w, h, bytes) || (Refuse(o.photo + ": not a 4:2:2 .y4m file"), false);
    Refuse(o.photo + ": a YUY2 photo comes from a 4:2:2 .y4m file");
    return false;
  }
  *subtype = format == "JPEG" ? MFImageFormat_JPEG : MFVideoFormat_MJPG;
  *bytes = file;
  return mftpipeline::JpegSize(file, w, h) || (Refuse(o.photo + ": not a JPEG file"), false);
}

// What came out; false with a message when an output could not be written.
bool Report(const Options& o, const PhotoPipeline& p, IMFSample* out, const std::vector<BYTE>& photo) {
  std::vector<BYTE> through = mftpipeline::SampleBytes(out);
  std::printf("photo: %zu bytes, %s\n", through.size(), through == photo ? "passed through unchanged" : "CHANGED");
  // The photo and the thumbnail go in place together, once both are written whole.
  std::vector<lumacapctl::OutputBytes> files;
  // The entries hold pointers to through and bmp, which live until Report returns, past the write.
  if (!o.photoOut.empty()) files.push_back({o.photoOut, &through});
  mftpipeline::Thumbnail thumb;
  const bool attached = mftpipeline::ReadThumbnail(out, &thumb);
  const std::vector<BYTE> bmp = attached ? mftpipeline::Bmp32(thumb.width, thumb.height, thumb.argb) : std::vector<BYTE>();
  // Without an attached thumbnail only --photo-out, if given, is written, and nothing goes to
  // --out.
  if (attached) files.push_back({o.out, &bmp});
  std::string error;
  const bool ok = lumacapctl::WriteOutputFiles(files, &error);
  if (ok && !o.photoOut.empty()) std::printf("photo written: %s\n", o.photoOut.c_str());
  if (!attached) {
    std::printf("thumbnail: none\n");
  } else if (ok) {
    std::printf("thumbnail: %ux%u ARGB32, written to %s\n", thumb.width, thumb.height, o.out.c_str());
  }
  std::printf("events:");
  // The events are printed even when writing failed, before the error.
  for (MediaEventType e : p.Events()) std::printf(" %s", mftpipeline::EventName(e));
  std::printf("\n");
  if (!ok) Refuse(error);
  return ok;
}

// Returns 2 for bad arguments or files, 1 when loading, the pipeline or writing fails, and 0 on
// success.
int Thumbnail(const std::vector<std::string>& args) {
  Options o;
  if (!Parse(args, &o) || !CheckFiles(o)) return 2;
  std::vector<BYTE> bytes;
  UINT32 w = 0, h = 0;
  GUID subtype = GUID_NULL;
  if (!LoadPhoto(o, &bytes, &w, &h, &subtype)) return 1;
  std::printf("photo: %s, %ux%u\n", o.photo.c_str(), w, h);
  std::string error;
  if (!comharness::LoadRegistry(mftpipeline::RegistryFile(o.state), &error)) {
    Refuse(error);
    return 1;
  }
  // A failed registration skips PlayPhoto, and its HRESULT is what gets reported.
  HRESULT hr = mftpipeline::CallServerExport(o.module, "DllRegisterServer");
  // The ratio was checked to be in 0..0xFFFFFFFF before this cast; the device is released at the
  // end whether or not the pipeline runs.
  DeviceSource* device = mftpipeline::MakePhotoCamera(subtype, w, h, static_cast<ULONG>(o.ratio));
  IMFSample* out = nullptr;
  int rc = 1;
  {
    // The pipeline is destroyed at the end of this block, before out and the device are released
    // and CoFreeUnusedLibraries runs.
    PhotoPipeline pipeline;
    if (SUCCEEDED(hr)) hr = mftpipeline::PlayPhoto(pipeline, device, subtype, bytes, &out);
    // A success that yields no sample is reported as a pipeline failure too.
    if (SUCCEEDED(hr) && out) {
      rc = Report(o, pipeline, out, bytes) ? 0 : 1;
    } else {
      Refuse("the pipeline failed: " + lumacapctl::HresultText(hr));
    }
  }
  if (out) out->Release();
  device->Release();
  CoFreeUnusedLibraries();
  return rc;
}

}  // namespace

// Registers the thumbnail verb with its usage, its summary and the state option.
LUMACAP_VERB_TAKING("thumbnail",
                    "PHOTO --ratio R [--format YUY2|MJPG|JPEG] [--out THUMB.bmp] [--photo-out FILE] [--state DIR] "
                    "[--module QelMFT0.so]",
                    "pass a photo (JPEG, or a 4:2:2 .y4m frame) through the thumbnail plug-in",
                    lumacapctl::kStateOption, Thumbnail);
