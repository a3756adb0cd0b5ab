#include "frame_folder.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "output_file.h"

namespace lumacapctl {

std::string FrameFileName(int number, const char* extension) {
  char name[32];
  std::snprintf(name, sizeof name, "frame-%04d%s", number, extension);
  return name;
}

bool IsFrameFileName(const std::string& name) {
  const std::string prefix = "frame-";
  const size_t dot = name.rfind('.');
  if (name.compare(0, prefix.size(), prefix) != 0 || dot == std::string::npos || dot < prefix.size() + 4) return false;
  for (size_t i = prefix.size(); i < dot; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  const std::string extension = name.substr(dot);
  return extension == ".jpg" || extension == ".bmp";
}

namespace {

// The frame files an earlier capture left in the folder (none when it is not there yet).
bool EarlierFrames(const std::filesystem::path& folder, std::vector<std::filesystem::path>* earlier,
                   std::string* error) {
  std::error_code code;
  if (!std::filesystem::is_directory(folder, code)) return true;
  for (std::filesystem::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    if (it->is_regular_file(code) && IsFrameFileName(it->path().filename().string())) earlier->push_back(it->path());
  }
  if (code) *error = "cannot read the folder " + folder.string() + ": " + code.message();
  return !code;
}

}  // namespace

bool FrameFolder::Add(const std::vector<uint8_t>& file, std::string* error) {
  std::vector<std::filesystem::path> earlier;
  if (written_ == 0) {
    if (!EarlierFrames(folder_, &earlier, error)) return false;
    // One look for the dead temporaries of every frame file, instead of one as each is opened.
    RemoveDeadTemporariesIn(folder_, IsFrameFileName);
  }
  const std::filesystem::path name = folder_ / FrameFileName(written_ + 1, extension_);
  if (!WriteOutputFile(name, file, error, DeadTemporaries::RemovedAlready)) return false;
  ++written_;
  // With the first frame in place: the earlier capture's other frames go (the one of its name
  // was replaced by the rename, and is not counted as removed).
  for (const auto& old : earlier) {
    if (old.filename() == name.filename()) continue;
    std::error_code code;
    if (std::filesystem::remove(old, code)) ++removed_;
    if (code) {
      *error = "cannot remove " + old.string() + ", a frame of an earlier capture: " + code.message();
      return false;
    }
  }
  return true;
}

}  // namespace lumacapctl
