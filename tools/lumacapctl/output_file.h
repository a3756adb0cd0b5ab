// A file the command line writes, replaced whole or not at all. It is written under a
// temporary name of its own beside the file it names (hostfile::TemporaryBeside:
// NAME.PID-N.tmp) and Close renames it over the name: an earlier file of that name stays whole
// until the new one is, and as it was when the new one is discarded. Messages name the file,
// never the temporary.
//
//   OutputFile out(path);
//   if (!out.Open(&error) || !out.Write(data, size, &error) || !out.Close(&error)) ... error
//
// A link at the name is followed, dangling or not: the file it points to is written. The new
// file keeps an earlier file's permission bits. Temporaries that a run killed outright left
// beside the name (their process is gone, or it is this one and none of its files under way)
// are removed when the name is opened; a temporary's name never takes the place of a stale one,
// and is cut short where the name's would be too long.
//
// A file of records (a .y4m stream's frames) marks the end of each record with MarkWhole:
// after a failed write, Close cuts the file back to the last mark and puts it in place, so the
// records written whole are kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lumacapctl {

// Whether opening a file looks for the dead temporaries beside its name: a writer of many files
// in one folder (a frame folder) looks once for all of them (RemoveDeadTemporariesIn) instead.
enum class DeadTemporaries { Remove, RemovedAlready };

class OutputFile {
 public:
  explicit OutputFile(std::filesystem::path path, DeadTemporaries dead = DeadTemporaries::Remove)
      : path_(std::move(path)), dead_(dead) {}
  ~OutputFile();  // a file opened and not closed by Close is discarded
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary (and the folders above the name). False with a message for a name
  // that is there and is not a regular file.
  bool Open(std::string* error);
  // False with "cannot write NAME: reason"; the file stays open for Close (keeping what was
  // marked whole) or Discard.
  bool Write(const void* data, size_t size, std::string* error);
  // What is written so far is whole: Close keeps it after a later failed write.
  void MarkWhole() { whole_ = size_; }
  // Syncs the temporary and renames it over the name; after a failed write, cut back to the
  // last mark first (nothing marked: discarded, false). On failure the file is discarded and
  // the message says what became of the name (Outcome).
  bool Close(std::string* error);
  // Closes and removes the temporary: an earlier file stays as it was. True when one was removed.
  bool Discard();
  // What a discarded file left under the name: " (the earlier file is kept as it was)", or
  // nothing to say when no file of the name was there.
  std::string Outcome() const;
  bool IsOpen() const { return fd_ >= 0; }
  bool Failed() const { return failed_; }
  // A regular file of the name was there when it was opened.
  bool Earlier() const { return earlier_; }
  const std::filesystem::path& Path() const { return path_; }
  // The temporary, for a writer that opens the file itself (the USB trace): it writes there
  // between Open and Close.
  const std::filesystem::path& Temporary() const { return written_; }

 private:
  bool Fail(const std::string& what, int cause, std::string* error);
  std::filesystem::path path_;     // the name given: every message says it
  DeadTemporaries dead_;
  std::filesystem::path written_;  // the temporary beside the file the name leads to
  std::filesystem::path target_;   // what the temporary is renamed over: path_ with links followed
  bool earlier_ = false;           // a regular file of the name was there before Open
  int fd_ = -1;
  uint64_t size_ = 0;   // bytes written
  uint64_t whole_ = 0;  // bytes up to the last MarkWhole
  bool failed_ = false;
  int cause_ = 0;  // errno of the failed write
};

// The file a name leads to once every link at its end is followed, whether the last one points
// to a file or to nothing yet (a relative link is read from the link's own folder).
std::filesystem::path FollowLinks(const std::filesystem::path& path);

// Removes the temporaries beside `file` (NAME.PID-N.tmp) whose process is gone, or is this one
// and does not write them (a process of this one's id wrote them before); how many.
int RemoveDeadTemporaries(const std::filesystem::path& file);
// The same for the temporaries in `folder` of every name `named` picks, in one read of the folder.
int RemoveDeadTemporariesIn(const std::filesystem::path& folder, bool (*named)(const std::string& name));

// The folder and the folders above it; false with a message naming it.
bool MakeFolder(const std::filesystem::path& folder, std::string* error);

// A whole file in one go.
bool WriteOutputFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, std::string* error,
                     DeadTemporaries dead = DeadTemporaries::Remove);

// Whole files that go together: every one is written beside its name before any is put in
// place, so that a failed write leaves each earlier file as it was. The message of a failure
// between two renames names the files already in place.
struct OutputBytes {
  std::filesystem::path path;
  const std::vector<uint8_t>* bytes;
};
bool WriteOutputFiles(const std::vector<OutputBytes>& files, std::string* error,
                      DeadTemporaries dead = DeadTemporaries::Remove);

}  // namespace lumacapctl
