// Where frames of the formats the driver makes go: RGB24 into a folder of frame-NNNN.bmp
// files (the driver's rows are bottom-up BGR, a BMP's own layout), I420 into a 4:2:0 .y4m.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "capture_writer.h"

namespace lumacapctl {

class BmpFolderWriter : public CaptureWriter {
 public:
  BmpFolderWriter(std::filesystem::path folder, int width, int height)
      : folder_(std::move(folder), ".bmp"), width_(width), height_(height) {}
  bool Write(const std::vector<uint8_t>& bgr, std::string* error) override;
  std::filesystem::path Destination() const override { return folder_.Folder(); }
  int Written() const override { return folder_.Written(); }
  int RemovedFrames() const override { return folder_.Removed(); }

 private:
  FrameFolder folder_;
  int width_, height_;
};

// The BMP file of one bottom-up BGR frame of width x height (rows padded to 4 bytes).
std::vector<uint8_t> BmpFile(const uint8_t* bgr, int width, int height);

class I420Y4mWriter : public CaptureWriter {
 public:
  I420Y4mWriter(std::filesystem::path file, int width, int height, uint32_t fps_numerator, uint32_t fps_denominator)
      : file_(std::move(file)), width_(width), height_(height), fps_numerator_(fps_numerator),
        fps_denominator_(fps_denominator) {}
  bool Open(std::string* error);
  bool Write(const std::vector<uint8_t>& i420, std::string* error) override;
  bool Finish(std::string* error) override { return file_.Finish(error); }
  std::filesystem::path Destination() const override { return file_.Path(); }
  int Written() const override { return file_.frames(); }
  std::string Untouched() const override { return file_.Untouched(); }

 private:
  Y4mFile file_;
  int width_, height_;
  uint32_t fps_numerator_, fps_denominator_;
};

}  // namespace lumacapctl
