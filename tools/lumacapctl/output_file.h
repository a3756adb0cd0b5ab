// A file the command line writes: every write and the close are checked, and a file that
// could not be written whole is removed rather than left looking complete.
//
//   OutputFile out(path);
//   if (!out.Open(&error) || !out.Write(data, size, &error) || !out.Close(&error)) ... error
//
// Written beside its name (Placement::Beside), the file goes under a temporary name of its own
// (hostfile::TemporaryBeside: NAME.PID-N.tmp) and Close renames it over the name: an earlier
// file of that name stays whole until the new one is, and as it was when the new one is
// discarded. Messages name the file, never the temporary.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace lumacapctl {

enum class Placement { Direct, Beside };

class OutputFile {
 public:
  explicit OutputFile(std::filesystem::path path, Placement placement = Placement::Direct)
      : path_(std::move(path)), placement_(placement) {}
  ~OutputFile();  // a file opened and not closed by Close is discarded
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the file (beside: its temporary) and the folders above it. A name that is there
  // and is not a regular file (a device such as /dev/null) is written directly.
  bool Open(std::string* error);
  bool Write(const void* data, size_t size, std::string* error);
  // Flushes and closes (beside: syncs the temporary and renames it over the name); on failure
  // the file is discarded.
  bool Close(std::string* error);
  // Closes and removes a file opened and not yet closed whole (a regular file only: a device
  // such as /dev/full is left; beside, the temporary, so an earlier file stays); true when a
  // file was removed.
  bool Discard();
  // Opened, and neither closed nor discarded.
  bool IsOpen() const { return file_ != nullptr; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  bool Fail(const std::string& what, int cause, std::string* error);
  std::filesystem::path path_;     // the name given: every message says it
  Placement placement_;
  std::filesystem::path written_;  // path_ itself, or its temporary beside the file it names
  std::filesystem::path target_;   // what the temporary is renamed over: path_ with a link followed
  bool earlier_ = false;           // a regular file of the name was there before Open
  FILE* file_ = nullptr;
  bool opened_ = false;  // opened and not yet closed whole
};

// The folder and the folders above it; false with a message naming it.
bool MakeFolder(const std::filesystem::path& folder, std::string* error);

// A whole file in one go.
bool WriteOutputFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, std::string* error,
                     Placement placement = Placement::Direct);

// Whether the two names are one file (the same device and inode, links followed); false when
// either is not there.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace lumacapctl
