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

bool StartFrameFolder(const std::filesystem::path& folder, int* removed, std::string* error) {
  *removed = 0;
  if (!MakeFolder(folder, error)) return false;
  std::error_code code;
  std::vector<std::filesystem::path> earlier;
  for (std::filesystem::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    if (it->is_regular_file(code) && IsFrameFileName(it->path().filename().string())) earlier.push_back(it->path());
  }
  if (code) {
    *error = "cannot read the folder " + folder.string() + ": " + code.message();
    return false;
  }
  for (const auto& file : earlier) {
    const bool gone = std::filesystem::remove(file, code);
    if (code) {
      *error = "cannot remove " + file.string() + ", a frame of an earlier capture: " + code.message();
      return false;
    }
    if (gone) ++*removed;
  }
  return true;
}

}  // namespace lumacapctl
