// A folder of frame files, as the MJPEG and RGB24 captures write them: frame-0001.jpg,
// frame-0002.jpg, ... A capture into a folder starts it afresh once its first frame is in hand,
// so that the folder never holds frames of two captures, and one that gets no frame leaves an
// earlier capture's frames as they were.
#pragma once

#include <filesystem>
#include <string>
#include <vector>
#include <cstdint>

namespace lumacapctl {

// "frame-0007.jpg" for frame 7 and ".jpg".
std::string FrameFileName(int number, const char* extension);

// A capture's frame file: "frame-" and four digits or more, then ".jpg" or ".bmp".
bool IsFrameFileName(const std::string& name);

// The frame files of one capture in a folder. The first frame goes in whole (beside its name,
// then renamed) before the frame files an earlier capture left in the folder are removed (of
// either kind; other files stay): a capture whose first frame cannot be written leaves them as
// they were. A frame counts once it is written whole. The folder is made with the first frame,
// and looked through once for the temporaries of frame files that killed runs left.
class FrameFolder {
 public:
  FrameFolder(std::filesystem::path folder, const char* extension)
      : folder_(std::move(folder)), extension_(extension) {}
  bool Add(const std::vector<uint8_t>& file, std::string* error);
  const std::filesystem::path& Folder() const { return folder_; }
  int Written() const { return written_; }
  // Frame files of an earlier capture removed with the first frame (the one of its name that it
  // replaced is not among them).
  int Removed() const { return removed_; }

 private:
  std::filesystem::path folder_;
  const char* extension_;
  int written_ = 0;
  int removed_ = 0;
};

}  // namespace lumacapctl
