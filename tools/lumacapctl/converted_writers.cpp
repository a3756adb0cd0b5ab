/*
 * Turns raw driver frames into files: bottom-up BGR frames become standalone BMP files added one
 * at a time to a FrameFolder, and I420 frames are appended to a y4m file whose header Open writes.
 * Each Write first checks that the frame holds at least width × height × its bytes per pixel; a
 * short frame is reported as an error and nothing is written. A longer frame is accepted and only
 * its leading bytes are used.
 */
#include "converted_writers.h"

#include <cstring>

#include "frame_folder.h"
#include "output_file.h"

namespace lumacapctl {
namespace {

// The sizes of the BMP file header and info header, so pixel data starts at byte 54.
constexpr size_t kFileHeader = 14;
constexpr size_t kInfoHeader = 40;

// Stores the low 16 bits little-endian, as BMP headers need; Put32 is two of these, low half
// first.
void Put16(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  Put16(out, at, value);
  Put16(out, at + 2, value >> 16);
}

std::string ShortFrame(size_t got, size_t need) {
  return "a frame of " + std::to_string(got) + " bytes is short of " + std::to_string(need);
}

}  // namespace

std::vector<uint8_t> BmpFile(const uint8_t* bgr, int width, int height) {
  const size_t row = static_cast<size_t>(width) * 3;
  // Rounds each row up to a multiple of 4 bytes: width 3 gives 9 bytes padded to 12, and width 4
  // gives 12 unchanged.
  const size_t stride = (row + 3) & ~size_t{3};
  const size_t image = stride * static_cast<size_t>(height);
  // Zero-filled, so the row padding and every header field not set below (reserved, compression,
  // resolution, colour counts) stay 0.
  std::vector<uint8_t> out(kFileHeader + kInfoHeader + image, 0);
  out[0] = 'B';
  out[1] = 'M';
  Put32(out, 2, static_cast<uint32_t>(out.size()));
  Put32(out, 10, kFileHeader + kInfoHeader);
  Put32(out, 14, kInfoHeader);
  Put32(out, 18, static_cast<uint32_t>(width));
  Put32(out, 22, static_cast<uint32_t>(height));  // positive: bottom-up rows
  Put16(out, 26, 1);                              // planes
  Put16(out, 28, 24);                             // bits per pixel
  Put32(out, 34, static_cast<uint32_t>(image));
  for (int y = 0; y < height; ++y) {
    // Copies the packed source rows (row bytes apart) into padded rows in the same order, since
    // both are bottom-up.
    std::memcpy(&out[kFileHeader + kInfoHeader + stride * static_cast<size_t>(y)], bgr + row * static_cast<size_t>(y), row);
  }
  return out;
}

bool BmpFolderWriter::Write(const std::vector<uint8_t>& bgr, std::string* error) {
  // For 640x480 this is 921600 bytes.
  const size_t need = static_cast<size_t>(width_) * height_ * 3;
  if (bgr.size() < need) {
    *error = ShortFrame(bgr.size(), need);
    return false;
  }
  return folder_.Add(BmpFile(bgr.data(), width_, height_), error);
}

bool I420Y4mWriter::Open(std::string* error) {
  return file_.Open(Y4mHeader(width_, height_, fps_numerator_, fps_denominator_, "C420jpeg"), error);
}

// The driver's I420 frame is the three planes in y4m's own order: Y, then Cb and Cr at half
// width and half height.
bool I420Y4mWriter::Write(const std::vector<uint8_t>& i420, std::string* error) {
  // For 640x480 this is 307200 + 2 × 76800 = 460800 bytes.
  const size_t need = static_cast<size_t>(width_) * height_ * 3 / 2;
  if (i420.size() < need) {
    *error = ShortFrame(i420.size(), need);
    return false;
  }
  return file_.WriteFrame(i420.data(), need, error);
}

}  // namespace lumacapctl
