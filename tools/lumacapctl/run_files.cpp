#include "run_files.h"

#include <sys/stat.h>

#include <unordered_map>

#include "frame_folder.h"
#include "output_file.h"
#include "output_lock.h"
#include "output_names.h"
#include "session.h"

namespace lumacapctl {
namespace {

constexpr size_t kMaxFolderFiles = 100000;  // files of a folder input compared one by one
constexpr const char* kStateFiles[] = {"registry.reg", "hkcr.reg", "run.lock"};
constexpr const char* kState = "the state the runs keep";
constexpr size_t kMaxFrameDigits = 9;

// The folders of the state folder that the machine's drives map to: C: (where the driver writes
// its snapshot files) and \SystemRoot (which the driver only reads).
constexpr struct {
  const char* folder;
  bool written;
} kDriveFolders[] = {{"C", true}, {"Windows", false}};

// The absolute path a name leads to, with the links of the folders above it resolved.
std::filesystem::path AbsolutePath(const std::filesystem::path& file) {
  std::error_code code;
  std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::absolute(file, code), code);
  if (code) path = std::filesystem::absolute(file, code).lexically_normal();
  return path;
}

// "a device", "a FIFO", ...: what a name that is not a regular file or a folder is.
const char* KindOf(mode_t mode) {
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

// What the name leads to when it is there and is neither a regular file (`file_ok`) nor a folder
// (`folder_ok`), such as "a FIFO"; null when it is what it may be, or not there.
const char* Misfit(const std::filesystem::path& name, bool file_ok, bool folder_ok) {
  struct stat info {};
  if (::stat(FollowLinks(name).c_str(), &info) != 0) return nullptr;
  if ((file_ok && S_ISREG(info.st_mode)) || (folder_ok && S_ISDIR(info.st_mode))) return nullptr;
  return S_ISREG(info.st_mode) ? "a file" : KindOf(info.st_mode);
}

// The number of a frame file named as a capture writes it with `extension` (frame-0007.jpg:
// 7); 0 for another name.
int FrameNumber(const std::string& name, const char* extension) {
  const size_t digits = name.size() - std::string("frame-").size() - std::string(extension).size();
  if (!IsFrameFileName(name) || digits > kMaxFrameDigits) return 0;
  const int number = std::stoi(name.substr(std::string("frame-").size(), digits));
  return FrameFileName(number, extension) == name ? number : 0;
}

}  // namespace

// What a name leads to: the file's device and inode when it is there, else the absolute path it
// leads to once links are followed. Names of one file have one key.
struct RunFiles::Identity {
  bool there = false;
  std::filesystem::path path;  // when not there
  std::string key;
};

// A file a run writes: an output's name, or a frame file in the folder it names.
struct RunFiles::Written {
  const Output* out = nullptr;
  std::filesystem::path path;
  bool frame = false;
  Identity id;
};

RunFiles::Identity RunFiles::IdentityOf(const std::filesystem::path& name) {
  Identity id;
  const std::filesystem::path file = FollowLinks(name);
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) {
    id.there = true;
    id.key = "inode " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    return id;
  }
  id.path = AbsolutePath(file);
  id.key = "path " + id.path.string();
  return id;
}

void RunFiles::AddWithFiles(const Input& input) {
  inputs_.push_back(input);
  std::error_code code;
  if (!std::filesystem::is_directory(input.path, code)) return;
  size_t count = 0;
  for (std::filesystem::directory_iterator it(input.path, code), end; !code && it != end && count < kMaxFolderFiles;
       it.increment(code), ++count) {
    Input file = input;
    file.path = it->path();
    inputs_.push_back(file);
  }
}

void RunFiles::Reads(const std::string& option, const std::filesystem::path& path, const std::string& what) {
  if (!path.empty()) AddWithFiles({option, what, path, path});
}

void RunFiles::Loads(const std::string& option, const std::filesystem::path& path, const std::string& what) {
  if (!path.empty()) inputs_.push_back({option, what, path, path, "", false, true});
}

void RunFiles::ReadsState(const std::filesystem::path& state, bool holds) {
  inputs_.push_back({"--state", kState, state, state, "", false});  // the folder itself, made if not there
  for (const char* name : kStateFiles) inputs_.push_back({"--state", kState, state / name, state, "", holds});
  for (const auto& drive : kDriveFolders) {
    std::error_code code;
    size_t count = 0;
    for (std::filesystem::recursive_directory_iterator it(state / drive.folder, code), end;
         !code && it != end && count < kMaxFolderFiles; it.increment(code), ++count) {
      inputs_.push_back({"--state", kState, it->path(), state, "", holds && drive.written});
    }
  }
}

void RunFiles::Globals(const GlobalOptions& options) {
  Reads("--camera", options.camera_profile, "the camera profile");
  if (options.profile) {
    // The camera reads every source file its profile names when it is made.
    const camera::SourceConfig& source = options.profile->source;
    const bool video = source.video != camera::VideoSourceKind::Pattern;
    for (const std::string& path : {video ? source.path : std::string(), source.h264_path, source.ts_path}) {
      if (!path.empty()) AddWithFiles({"--camera", "what the camera sends", path, path, options.camera_profile});
    }
  }
  ReadsState(options.state, true);
  if (!options.trace.empty()) Writes("--trace", options.trace);
}

void RunFiles::Writes(const std::string& option, const std::filesystem::path& path) {
  outputs_.push_back({option, path, Kind::File});
}

void RunFiles::WritesFrames(const std::string& option, const std::filesystem::path& path, const char* extension,
                            int frames) {
  outputs_.push_back({option, path, Kind::Folder, extension, frames});
}

void RunFiles::Names(const std::string& option, const std::filesystem::path& path) {
  outputs_.push_back({option, path, Kind::FileOrFolder});
}

// "the --source S", or "the source P the --camera C names".
std::string RunFiles::Source(const Input& in) {
  if (in.named_by.empty()) return "the " + in.option + " " + in.given.string();
  return "the source " + in.given.string() + " the " + in.option + " " + in.named_by + " names";
}

// "the --source S", or "a file of the --source D" for a file in a folder it names.
std::string RunFiles::Place(const Input& in) { return (in.path == in.given ? "" : "a file of ") + Source(in); }

// "--out x.y4m", or "the frame file out/frame-0001.jpg in --out out".
std::string RunFiles::Label(const Written& w) {
  if (!w.frame) return w.out->option + " " + w.path.string();
  return "the frame file " + w.path.string() + " in " + w.out->option + " " + w.out->path.string();
}

bool RunFiles::CheckKind(const Output& out, std::string* error) const {
  if (out.kind == Kind::File && !CheckFileName(out.option, out.path, error)) return false;
  const bool file_ok = out.kind != Kind::Folder, folder_ok = out.kind != Kind::File;
  const char* misfit = Misfit(out.path, file_ok, folder_ok);
  if (!misfit) return true;
  const std::string name = out.option + " " + out.path.string() + " is " + misfit;
  if (out.kind == Kind::File) *error = name + ", not a file; give " + out.option + " a file's name";
  if (out.kind == Kind::Folder) *error = name + ", not a folder; give " + out.option + " a folder's name";
  if (out.kind == Kind::FileOrFolder) *error = name + ", not a file or a folder; give " + out.option + " another name";
  return false;
}

// The folder and the frame files in it, which the capture replaces or removes; links are
// followed, as the capture writes through them. A FIFO or a device named as a frame file is
// refused; a folder so named is no frame file and stays.
bool RunFiles::AddFrameFolder(const Output& out, std::vector<Written>* written, std::string* error) const {
  written->push_back({&out, out.path, false, IdentityOf(out.path)});
  std::error_code code;
  if (!std::filesystem::is_directory(out.path, code)) return true;
  for (std::filesystem::directory_iterator it(out.path, code), end; !code && it != end; it.increment(code)) {
    Written frame{&out, it->path(), true, {}};
    if (!IsFrameFileName(frame.path.filename().string())) continue;
    if (const char* misfit = Misfit(frame.path, true, true)) {
      *error = Label(frame) + " is " + misfit + ", not a file; give " + out.option + " another name";
      return false;
    }
    std::error_code folder;
    if (std::filesystem::is_directory(frame.path, folder)) continue;
    frame.id = IdentityOf(frame.path);
    written->push_back(std::move(frame));
  }
  return true;
}

bool RunFiles::CheckWritten(const std::vector<Written>& written, std::string* error) const {
  std::unordered_map<std::string, const Input*> read;
  for (const Input& in : inputs_) read.emplace(IdentityOf(in.path).key, &in);
  std::unordered_map<std::string, const Written*> seen;
  for (const Written& w : written) {
    const auto input = read.find(w.id.key);
    if (input != read.end()) {
      const Input& in = *input->second;
      const std::string does = w.frame ? "replace the frame files in " + w.out->option + " " + w.out->path.string() +
                                             ", and " + in.what + " with them"
                                       : "write over " + in.what;
      *error = w.path.string() + " is " + Place(in) + ": the " + verb_ + " would " + does + "; give " +
               w.out->option + " another name";
      return false;
    }
    const auto other = seen.emplace(w.id.key, &w).first->second;
    if (other->out == w.out) continue;  // the folder's own frame files
    *error = Label(*other) + " and " + Label(w) + " are one file: the " + verb_ +
             " would write one over the other; give one of them another name";
    return false;
  }
  return true;
}

// An output not there yet that is named as a frame file the capture writes into its folder.
bool RunFiles::CheckFramesToCome(const std::vector<Written>& written, std::string* error) const {
  for (const Output& out : outputs_) {
    if (!out.extension) continue;
    const std::filesystem::path folder = AbsolutePath(FollowLinks(out.path));
    for (const Written& w : written) {
      if (w.out == &out || w.id.there || w.id.path.parent_path() != folder) continue;
      const int number = FrameNumber(w.id.path.filename().string(), out.extension);
      if (number < 1 || number > out.frames) continue;
      const Written frame{&out, out.path / w.id.path.filename(), true, {}};
      *error = Label(w) + " and " + Label(frame) + " are one file: the " + verb_ +
               " would write one over the other; give one of them another name";
      return false;
    }
  }
  return true;
}

// A file the run reads that is one it writes in the state folder it holds.
bool RunFiles::CheckStateInputs(std::string* error) const {
  std::unordered_map<std::string, const Input*> state;
  for (const Input& in : inputs_) {
    if (in.state_written) state.emplace(IdentityOf(in.path).key, &in);
  }
  for (const Input& in : inputs_) {
    if (in.option == "--state") continue;
    const Identity id = IdentityOf(in.path);
    const auto kept = state.find(id.key);
    if (!id.there || kept == state.end()) continue;
    const std::string subject = in.path == in.given ? Source(in) : in.path.string() + " in " + Source(in);
    *error = subject + " is a file of the --state " + kept->second->given.string() + ": the " + verb_ +
             " would write over " + in.what + "; give " + in.option + " another name";
    return false;
  }
  return true;
}

bool RunFiles::Check(std::string* error) const {
  for (const Input& in : inputs_) {
    const char* misfit = in.must_be_file ? Misfit(in.path, true, false) : nullptr;
    if (!misfit) continue;
    *error = in.option + " " + in.path.string() + " is " + misfit + ", not a file; give " + in.option +
             " a file's name";
    return false;
  }
  std::vector<Written> written;
  for (const Output& out : outputs_) {
    if (!CheckKind(out, error)) return false;
    if (out.kind == Kind::Folder && !AddFrameFolder(out, &written, error)) return false;
    // A name that leads to a file or a folder: what is written there is named on its own.
    if (out.kind == Kind::File) written.push_back({&out, out.path, false, IdentityOf(out.path)});
  }
  return CheckWritten(written, error) && CheckFramesToCome(written, error) && CheckStateInputs(error);
}

bool RunFiles::Hold(std::string* error) const {
  for (const Output& out : outputs_) {
    if (out.kind != Kind::FileOrFolder && !HoldOutput(out.option, out.path, error)) return false;
  }
  return true;
}

}  // namespace lumacapctl
