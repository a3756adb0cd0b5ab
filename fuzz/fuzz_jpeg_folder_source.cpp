// Arbitrary bytes as the one .jpg file of a JPEG-folder source of the virtual camera: decoded
// (or refused), sent as is only at its own size, scaled at any other.
#include "source_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto folder = fuzzfiles::Scratch() / "jpegs";
  std::filesystem::create_directories(folder);
  fuzzfiles::WriteInput(folder / "frame.jpg", data, size);
  camera::SourceConfig config;
  config.video = camera::VideoSourceKind::JpegFolder;
  config.path = folder.string();
  fuzzsource::TakeFrames(config);
  return 0;
}
