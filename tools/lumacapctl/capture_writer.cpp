#include "capture_writer.h"

namespace lumacapctl {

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

Y4mWriter::Y4mWriter(std::filesystem::path file, int width, int height, uint32_t fps_numerator,
                     uint32_t fps_denominator)
    : file_(std::move(file)),
      width_(width),
      height_(height),
      fps_numerator_(fps_numerator),
      fps_denominator_(fps_denominator) {}

Y4mWriter::~Y4mWriter() {
  if (out_) std::fclose(out_);
}

bool Y4mWriter::Open(std::string* error) {
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path());
  out_ = std::fopen(file_.c_str(), "wb");
  if (!out_) {
    *error = "cannot create " + file_.string();
    return false;
  }
  std::fprintf(out_, "YUV4MPEG2 W%d H%d F%u:%u Ip A1:1 C422\n", width_, height_, fps_numerator_, fps_denominator_);
  planar_.resize(static_cast<size_t>(width_) * height_ * 2);
  return true;
}

bool Y4mWriter::Write(const std::vector<uint8_t>& yuy2, std::string* error) {
  if (yuy2.size() < planar_.size()) {
    *error = "a frame of " + std::to_string(yuy2.size()) + " bytes is short of " + std::to_string(planar_.size());
    return false;
  }
  Yuy2ToPlanar422(yuy2.data(), width_, height_, planar_.data());
  std::fputs("FRAME\n", out_);
  if (std::fwrite(planar_.data(), 1, planar_.size(), out_) != planar_.size()) {
    *error = "cannot write " + file_.string();
    return false;
  }
  return true;
}

bool JpegFolderWriter::Open(std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) {
    *error = "cannot create " + folder_.string() + ": " + ec.message();
    return false;
  }
  return true;
}

bool JpegFolderWriter::Write(const std::vector<uint8_t>& jpeg, std::string* error) {
  char name[32];
  std::snprintf(name, sizeof name, "frame-%04d.jpg", next_++);
  std::filesystem::path file = folder_ / name;
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) {
    *error = "cannot create " + file.string();
    return false;
  }
  bool ok = std::fwrite(jpeg.data(), 1, jpeg.size(), out) == jpeg.size();
  ok = (std::fclose(out) == 0) && ok;
  if (!ok) *error = "cannot write " + file.string();
  return ok;
}

}  // namespace lumacapctl
