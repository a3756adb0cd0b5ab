// Arbitrary bytes as a .y4m source file of the virtual camera (header, FRAME lines, planes).
#include "source_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = fuzzfiles::Scratch() / "clip.y4m";
  fuzzfiles::WriteInput(file, data, size);
  camera::SourceConfig config;
  config.video = camera::VideoSourceKind::Y4m;
  config.path = file.string();
  fuzzsource::TakeFrames(config);
  return 0;
}
