// Where captured frames go: YUY2 into a .y4m file (planar 4:2:2, "C422"), MJPEG into a folder
// of frame-NNNN.jpg files holding each frame byte for byte (frame_folder.h). Neither an earlier
// .y4m file nor an earlier capture's frames go before the first new frame is written whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "frame_folder.h"
#include "output_file.h"

namespace lumacapctl {

// A writer checks every write; Finish puts the output in place once it holds a frame, with the
// frames written whole (one cut short by a failed write is cut off). One that got no frame, or
// was never finished, leaves the destination as it was.
class CaptureWriter {
 public:
  virtual ~CaptureWriter() = default;
  virtual bool Write(const std::vector<uint8_t>& frame, std::string* error) = 0;
  // With a frame written, the output in place (the frames written whole before a failure of
  // the capture's own are kept too); with none, nothing changes. False with a message when the
  // output cannot be finished, or failed before.
  virtual bool Finish(std::string* /*error*/) { return true; }
  virtual std::filesystem::path Destination() const = 0;
  // Frames written.
  virtual int Written() const = 0;
  // Frame files of an earlier capture removed with the first frame.
  virtual int RemovedFrames() const { return 0; }
  // After a failed capture finished with no frame: what became of the output's name, as a
  // note to the error (" (the earlier file is kept as it was)"), or nothing to say.
  virtual std::string Untouched() const { return ""; }
};

// A .y4m stream: its header, then "FRAME\n" and each picture, written beside its name
// (OutputFile) and put in place by Finish once it holds a frame, so that an earlier
// file of the name is only ever replaced by one with frames.
class Y4mFile {
 public:
  explicit Y4mFile(std::filesystem::path file) : out_(std::move(file)) {}
  bool Open(const std::string& header, std::string* error);
  bool WriteFrame(const uint8_t* picture, size_t size, std::string* error);
  // With a frame, the frames written whole put in place (a frame cut short by a failed write
  // is cut off); with none, the temporary discarded.
  bool Finish(std::string* error);
  int frames() const { return frames_; }
  std::string Untouched() const { return out_.Failed() || out_.Earlier() ? out_.Outcome() : ""; }
  const std::filesystem::path& Path() const { return out_.Path(); }

 private:
  OutputFile out_;
  int frames_ = 0;
};

// "YUV4MPEG2 W640 H480 F10000000:333333 Ip A1:1 C422\n"
std::string Y4mHeader(int width, int height, uint32_t fps_numerator, uint32_t fps_denominator, const char* chroma);

class Y4mWriter : public CaptureWriter {
 public:
  // `fps_numerator / fps_denominator` frames per second go into the stream header.
  Y4mWriter(std::filesystem::path file, int width, int height, uint32_t fps_numerator, uint32_t fps_denominator);
  bool Open(std::string* error);
  bool Write(const std::vector<uint8_t>& yuy2, std::string* error) override;
  bool Finish(std::string* error) override { return file_.Finish(error); }
  std::filesystem::path Destination() const override { return file_.Path(); }
  int Written() const override { return file_.frames(); }
  std::string Untouched() const override { return file_.Untouched(); }

 private:
  Y4mFile file_;
  int width_, height_;
  uint32_t fps_numerator_, fps_denominator_;
  std::vector<uint8_t> planar_;
};

class JpegFolderWriter : public CaptureWriter {
 public:
  explicit JpegFolderWriter(std::filesystem::path folder) : folder_(std::move(folder), ".jpg") {}
  bool Write(const std::vector<uint8_t>& jpeg, std::string* error) override { return folder_.Add(jpeg, error); }
  std::filesystem::path Destination() const override { return folder_.Folder(); }
  int Written() const override { return folder_.Written(); }
  int RemovedFrames() const override { return folder_.Removed(); }

 private:
  FrameFolder folder_;
};

// YUY2 (Y0 U Y1 V) to planar 4:2:2 (the Y plane, then U and V at half width).
void Yuy2ToPlanar422(const uint8_t* yuy2, int width, int height, uint8_t* planar);

}  // namespace lumacapctl
