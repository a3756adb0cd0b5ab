// A folder of frame files, as the MJPEG and RGB24 captures write them: frame-0001.jpg,
// frame-0002.jpg, ... A capture into a folder starts it afresh once its first frame is in hand,
// so that the folder never holds frames of two captures, and one that gets no frame leaves an
// earlier capture's frames as they were.
#pragma once

#include <filesystem>
#include <string>

namespace lumacapctl {

// "frame-0007.jpg" for frame 7 and ".jpg".
std::string FrameFileName(int number, const char* extension);

// A capture's frame file: "frame-" and four digits or more, then ".jpg" or ".bmp".
bool IsFrameFileName(const std::string& name);

// Creates the folder, or removes the frame files an earlier capture left in it (of either
// kind; other files stay); *removed counts the files removed. Called with the first frame.
bool StartFrameFolder(const std::filesystem::path& folder, int* removed, std::string* error);

}  // namespace lumacapctl
