/*
 * Writes .y4m streams through OutputFile. Y4mWriter sizes its planar buffer in Open, so Open must
 * come before Write. Each YUY2 frame is converted into that buffer, and Y4mFile then writes
 * "FRAME\n" and the picture. Finish puts the file in place only when it holds a frame.
 */
#include "capture_writer.h"

namespace lumacapctl {

// For 640x480 there are 307200 pixels: Y takes 307200 bytes, U starts at offset 307200 and V at
// 460800, 153600 bytes each. Each 4-byte YUY2 pair gives two Y samples, one U and one V.
void Yuy2ToPlanar422(const uint8_t* yuy2, int width, int height, uint8_t* planar) {
  const size_t pixels = static_cast<size_t>(width) * height;
  uint8_t* y = planar;
  uint8_t* u = planar + pixels;
  uint8_t* v = u + pixels / 2;
  for (size_t pair = 0; pair < pixels / 2; ++pair) {
    const uint8_t* p = yuy2 + 4 * pair;
    y[2 * pair] = p[0];
    u[pair] = p[1];
    y[2 * pair + 1] = p[2];
    v[pair] = p[3];
  }
}

bool Y4mFile::Open(const std::string& header, std::string* error) {
  if (!out_.Open(error)) return false;
  if (out_.Write(header.data(), header.size(), error)) return true;
  // A failed header write discards the temporary and appends what became of the name.
  out_.Discard();
  *error += out_.Outcome();
  return false;
}

bool Y4mFile::WriteFrame(const uint8_t* picture, size_t size, std::string* error) {
  if (!out_.Write("FRAME\n", 6, error) || !out_.Write(picture, size, error)) return false;
  // The frame is marked whole only after both of its writes succeed.
  out_.MarkWhole();
  ++frames_;
  return true;
}

bool Y4mFile::Finish(std::string* error) {
  // With no frame, the temporary is dropped and the earlier file stays.
  if (frames_ == 0) {
    out_.Discard();
    return true;
  }
  return out_.Close(error);
}

std::string Y4mHeader(int width, int height, uint32_t fps_numerator, uint32_t fps_denominator, const char* chroma) {
  char header[96];
  std::snprintf(header, sizeof header, "YUV4MPEG2 W%d H%d F%u:%u Ip A1:1 %s\n", width, height, fps_numerator,
                fps_denominator, chroma);
  return header;
}

Y4mWriter::Y4mWriter(std::filesystem::path file, int width, int height, uint32_t fps_numerator,
                     uint32_t fps_denominator)
    : file_(std::move(file)),
      width_(width),
      height_(height),
      fps_numerator_(fps_numerator),
      fps_denominator_(fps_denominator) {}

bool Y4mWriter::Open(std::string* error) {
  // This is the same size as a YUY2 frame; Write refuses shorter frames and ignores bytes past
  // this size.
  planar_.resize(static_cast<size_t>(width_) * height_ * 2);
  return file_.Open(Y4mHeader(width_, height_, fps_numerator_, fps_denominator_, "C422"), error);
}

bool Y4mWriter::Write(const std::vector<uint8_t>& yuy2, std::string* error) {
  if (yuy2.size() < planar_.size()) {
    *error = "a frame of " + std::to_string(yuy2.size()) + " bytes is short of " + std::to_string(planar_.size());
    return false;
  }
  Yuy2ToPlanar422(yuy2.data(), width_, height_, planar_.data());
  return file_.WriteFrame(planar_.data(), planar_.size(), error);
}

}  // namespace lumacapctl
