// The files of one run, gathered before anything is written: what it reads (--source and, for
// a folder, each file in it; --camera and the source files the profile names; a photo; the
// plug-in; the state folder's files) and what it writes (--out and each name it leads to, the
// frame files a frame folder holds and those it will hold, --photo-out, --trace). A run writes
// over none of what it reads, and no two of its outputs are one file; a run that holds its state
// folder reads none of the files it writes there. Names are compared as the files they lead to:
// by device and inode, links followed, and a name not there yet (a dangling link included) by
// the path it leads to. An output and a plug-in that are there must be regular files (a folder
// where one is due), and a frame file no FIFO or device: such a file is refused, never opened.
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
  // A library the run loads: when it is there, it must be a regular file (the loader's open
  // waits for a FIFO's writer).
  void Loads(const std::string& option, const std::filesystem::path& path, const std::string& what);
  // The files the state folder keeps (its registries, its lock, the files of its drive folders).
  // A run that holds the folder (`holds`) writes them: none of its inputs may be one of them.
  void ReadsState(const std::filesystem::path& state, bool holds);
  // The camera profile, the source files it names, and the state folder of a driver verb, and
  // the --trace it writes.
  void Globals(const GlobalOptions& options);
  // A file the run writes: when it is there, it must be a regular file.
  void Writes(const std::string& option, const std::filesystem::path& path);
  // A folder the run writes `frames` frame files into (frame-NNNN and `extension`), removing
  // the frame files an earlier capture left there: when it is there, it must be a folder, and
  // nothing in it named as a frame file a FIFO or a device.
  void WritesFrames(const std::string& option, const std::filesystem::path& path, const char* extension, int frames);
  // A name that leads to a file or a folder the run writes, named on its own (Writes or
  // WritesFrames): when it is there, it must be one of the two.
  void Names(const std::string& option, const std::filesystem::path& path);

  // False with one line naming both options when an output is not what it must be, is one of
  // the inputs, or is another output, or when an input is a file the run writes in its state
  // folder.
  bool Check(std::string* error) const;
  // Holds every file and folder the run writes (output_lock.h) until it ends; false with the
  // message when another run is writing one of them.
  bool Hold(std::string* error) const;

 private:
  struct Input {
    std::string option, what;
    std::filesystem::path path;   // the file
    std::filesystem::path given;  // the name the option gave (a folder, for a file in it)
    std::string named_by;         // the camera profile that names `given`; empty: the option itself
    bool state_written = false;   // a file of the state folder that a run holding it writes
    bool must_be_file = false;    // a library the run loads
  };
  enum class Kind { File, Folder, FileOrFolder };
  struct Output {
    std::string option;
    std::filesystem::path path;
    Kind kind = Kind::File;
    const char* extension = nullptr;  // a folder's frame files
    int frames = 0;
  };
  struct Identity;
  struct Written;
  static Identity IdentityOf(const std::filesystem::path& name);
  static std::string Source(const Input& in);
  static std::string Place(const Input& in);
  static std::string Label(const Written& w);
  void AddWithFiles(const Input& input);
  bool CheckKind(const Output& out, std::string* error) const;
  bool AddFrameFolder(const Output& out, std::vector<Written>* written, std::string* error) const;
  bool CheckWritten(const std::vector<Written>& written, std::string* error) const;
  bool CheckFramesToCome(const std::vector<Written>& written, std::string* error) const;
  bool CheckStateInputs(std::string* error) const;
  std::string verb_;
  std::vector<Input> inputs_;
  std::vector<Output> outputs_;
};

}  // namespace lumacapctl
