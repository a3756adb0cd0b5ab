// The files of one run, gathered before anything is written: what it reads (--source and, for
// a folder, each file in it; --camera; a photo; the state folder's files) and what it writes
// (--out and each name it leads to, --photo-out, --trace). A run writes over none of what it
// reads, and no two of its outputs are one file. Names are compared as the files they lead to:
// by device and inode, links followed, and a name not there yet (a dangling link included) by
// the path it leads to.
//
//   RunFiles files("capture");
//   files.Reads("--source", source, "what the camera sends");
//   files.Writes("--out", destination);
//   if (!files.Check(&error)) ... refuse (exit 2)
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lumacapctl {

struct GlobalOptions;

class RunFiles {
 public:
  explicit RunFiles(std::string verb) : verb_(std::move(verb)) {}

  // A file the run reads, named by `option` (or its role, such as "photo"); `what` says what
  // writing over it would destroy. A folder counts with every file in it.
  void Reads(const std::string& option, const std::filesystem::path& path, const std::string& what);
  // The files the state folder keeps for the runs (its registries and lock).
  void ReadsState(const std::filesystem::path& state);
  // The camera profile and the state folder a driver verb reads, and the --trace it writes.
  void Globals(const GlobalOptions& options);
  // A file the run writes: when it is there, it must be a regular file.
  void Writes(const std::string& option, const std::filesystem::path& path);
  // A folder the run writes frame files into: when it is there, it must be a folder.
  void WritesFolder(const std::string& option, const std::filesystem::path& path);
  // A name that leads to a file or a folder the run writes, named on its own (Writes or
  // WritesFolder): when it is there, it must be one of the two.
  void Names(const std::string& option, const std::filesystem::path& path);

  // False with one line naming both options when an output is not what it must be, is one of
  // the inputs, or is another output.
  bool Check(std::string* error) const;
  // Holds every file and folder the run writes (output_lock.h) until it ends; false with the
  // message when another run is writing one of them.
  bool Hold(std::string* error) const;

 private:
  struct Input {
    std::string option, what;
    std::filesystem::path path;  // the file
    std::filesystem::path given;  // the name the option gave (a folder, for a file in it)
  };
  enum class Kind { File, Folder, FileOrFolder };
  struct Output {
    std::string option;
    std::filesystem::path path;
    Kind kind = Kind::File;
  };
  bool CheckKind(const Output& out, std::string* error) const;
  std::string verb_;
  std::vector<Input> inputs_;
  std::vector<Output> outputs_;
};

}  // namespace lumacapctl
