// The camera's file sources on fuzzed files: the input is written to a file (or into a folder)
// of the process's own, the source is made from it, and a few frames are taken at sizes other
// than the file's own (scaled) and at odd widths. A refusal must be a std::runtime_error.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "frame_source.h"
#include "scratch_files.h"

namespace fuzzsource {

inline void TakeFrames(const camera::SourceConfig& config) {
  try {
    std::unique_ptr<camera::VideoSource> source = camera::MakeVideoSource(config);
    const int sizes[][2] = {{160, 120}, {640, 480}, {176, 144}, {161, 3}};
    for (uint32_t i = 0; i < 3; ++i) {
      const int w = sizes[i][0], h = sizes[i][1];
      camera::Bytes frame = source->Yuy2(w, h, i);
      if (frame.size() != static_cast<size_t>(w) * h * 2) __builtin_trap();
      if (auto jpeg = source->Jpeg(w, h, i); jpeg && jpeg->empty()) __builtin_trap();
    }
  } catch (const std::runtime_error&) {
  }
}

}  // namespace fuzzsource
