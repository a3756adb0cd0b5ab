// Where captured frames go: YUY2 into a .y4m file (planar 4:2:2, "C422"), MJPEG into a folder
// of frame-NNNN.jpg files holding each frame byte for byte (frame_folder.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "output_file.h"

namespace lumacapctl {

// A writer checks every write; Finish closes the output whole. An output that failed, or was
// never finished, is removed rather than left looking complete.
class CaptureWriter {
 public:
  virtual ~CaptureWriter() = default;
  virtual bool Write(const std::vector<uint8_t>& frame, std::string* error) = 0;
  virtual bool Finish(std::string* /*error*/) { return true; }
  virtual std::filesystem::path Destination() const = 0;
  // Frame files of an earlier capture that opening the destination removed.
  virtual int RemovedFrames() const { return 0; }
};

class Y4mWriter : public CaptureWriter {
 public:
  // `fps_numerator / fps_denominator` frames per second go into the stream header.
  Y4mWriter(std::filesystem::path file, int width, int height, uint32_t fps_numerator, uint32_t fps_denominator);
  bool Open(std::string* error);
  bool Write(const std::vector<uint8_t>& yuy2, std::string* error) override;
  bool Finish(std::string* error) override { return out_.Close(error); }
  std::filesystem::path Destination() const override { return out_.Path(); }

 private:
  OutputFile out_;
  int width_, height_;
  uint32_t fps_numerator_, fps_denominator_;
  std::vector<uint8_t> planar_;
};

class JpegFolderWriter : public CaptureWriter {
 public:
  explicit JpegFolderWriter(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // Creates the folder, or empties it of an earlier capture's frame files.
  bool Open(std::string* error);
  bool Write(const std::vector<uint8_t>& jpeg, std::string* error) override;
  std::filesystem::path Destination() const override { return folder_; }
  int RemovedFrames() const override { return removed_; }

 private:
  std::filesystem::path folder_;
  int next_ = 1;
  int removed_ = 0;
};

// YUY2 (Y0 U Y1 V) to planar 4:2:2 (the Y plane, then U and V at half width).
void Yuy2ToPlanar422(const uint8_t* yuy2, int width, int height, uint8_t* planar);

}  // namespace lumacapctl
