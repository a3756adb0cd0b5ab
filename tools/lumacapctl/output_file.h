// A file the command line writes: every write and the close are checked, and a file that
// could not be written whole is removed rather than left looking complete.
//
//   OutputFile out(path);
//   if (!out.Open(&error) || !out.Write(data, size, &error) || !out.Close(&error)) ... error
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace lumacapctl {

class OutputFile {
 public:
  explicit OutputFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~OutputFile();  // a file opened and not closed by Close is discarded
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the file and the folders above it.
  bool Open(std::string* error);
  bool Write(const void* data, size_t size, std::string* error);
  // Flushes and closes; on failure the file is discarded.
  bool Close(std::string* error);
  // Closes and removes a file opened and not yet closed whole (a regular file only: a device
  // such as /dev/full is left); true when a file was removed.
  bool Discard();
  const std::filesystem::path& Path() const { return path_; }

 private:
  bool Fail(const std::string& what, int cause, std::string* error);
  std::filesystem::path path_;
  FILE* file_ = nullptr;
  bool opened_ = false;  // opened and not yet closed whole
};

// The folder and the folders above it; false with a message naming it.
bool MakeFolder(const std::filesystem::path& folder, std::string* error);

// A whole file in one go.
bool WriteOutputFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, std::string* error);

}  // namespace lumacapctl
