#include "run_files.h"

#include <sys/stat.h>

#include "output_file.h"
#include "output_lock.h"
#include "session.h"

namespace lumacapctl {
namespace {

constexpr size_t kMaxFolderFiles = 100000;  // files of a folder input compared one by one
constexpr const char* kStateFiles[] = {"registry.reg", "hkcr.reg", "run.lock"};

// What a name leads to: the file's device and inode when it is there, else the absolute path
// it leads to once links are followed.
struct Identity {
  bool there = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::filesystem::path path;
};

Identity IdentityOf(const std::filesystem::path& name) {
  Identity id;
  const std::filesystem::path file = FollowLinks(name);
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) {
    id.there = true;
    id.device = info.st_dev;
    id.inode = info.st_ino;
    return id;
  }
  std::error_code code;
  id.path = std::filesystem::weakly_canonical(std::filesystem::absolute(file, code), code);
  if (code) id.path = std::filesystem::absolute(file, code).lexically_normal();
  return id;
}

bool Same(const Identity& a, const Identity& b) {
  if (a.there != b.there) return false;
  return a.there ? a.device == b.device && a.inode == b.inode : a.path == b.path;
}

// "a device", "a FIFO", ...: what a name that is not a regular file or a folder is.
const char* KindOf(mode_t mode) {
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

}  // namespace

void RunFiles::Reads(const std::string& option, const std::filesystem::path& path, const std::string& what) {
  if (path.empty()) return;
  inputs_.push_back({option, what, path, path});
  std::error_code code;
  if (!std::filesystem::is_directory(path, code)) return;
  size_t count = 0;
  for (std::filesystem::directory_iterator it(path, code), end; !code && it != end && count < kMaxFolderFiles;
       it.increment(code), ++count) {
    inputs_.push_back({option, what, it->path(), path});
  }
}

void RunFiles::ReadsState(const std::filesystem::path& state) {
  for (const char* name : kStateFiles) inputs_.push_back({"--state", "the state the runs keep", state / name, state});
}

void RunFiles::Globals(const GlobalOptions& options) {
  Reads("--camera", options.camera_profile, "the camera profile");
  ReadsState(options.state);
  if (!options.trace.empty()) Writes("--trace", options.trace);
}

void RunFiles::Writes(const std::string& option, const std::filesystem::path& path) {
  outputs_.push_back({option, path, Kind::File});
}

void RunFiles::WritesFolder(const std::string& option, const std::filesystem::path& path) {
  outputs_.push_back({option, path, Kind::Folder});
}

void RunFiles::Names(const std::string& option, const std::filesystem::path& path) {
  outputs_.push_back({option, path, Kind::FileOrFolder});
}

bool RunFiles::CheckKind(const Output& out, std::string* error) const {
  struct stat info {};
  if (::stat(FollowLinks(out.path).c_str(), &info) != 0) return true;
  const bool file = S_ISREG(info.st_mode), folder = S_ISDIR(info.st_mode);
  if (out.kind == Kind::File ? file : out.kind == Kind::Folder ? folder : file || folder) return true;
  const std::string name = out.option + " " + out.path.string() + " is " + (file ? "a file" : KindOf(info.st_mode));
  if (out.kind == Kind::File) *error = name + ", not a file; give " + out.option + " a file's name";
  if (out.kind == Kind::Folder) *error = name + ", not a folder; give " + out.option + " a folder's name";
  if (out.kind == Kind::FileOrFolder) *error = name + ", not a file or a folder; give " + out.option + " another name";
  return false;
}

bool RunFiles::Check(std::string* error) const {
  std::vector<Identity> written;
  std::vector<const Output*> compared;
  for (const Output& out : outputs_) {
    if (!CheckKind(out, error)) return false;
    if (out.kind == Kind::FileOrFolder) continue;  // what is written there is named on its own
    const Identity id = IdentityOf(out.path);
    for (const Input& in : inputs_) {
      if (!Same(id, IdentityOf(in.path))) continue;
      const std::string relation = in.path == in.given ? " is the " : " is a file of the ";
      *error = out.path.string() + relation + in.option + " " + in.given.string() + ": the " + verb_ +
               " would write over " + in.what + "; give " + out.option + " another name";
      return false;
    }
    for (size_t i = 0; i < written.size(); ++i) {
      if (!Same(id, written[i])) continue;
      const Output& other = *compared[i];
      *error = other.option + " " + other.path.string() + " and " + out.option + " " + out.path.string() +
               " are one file: the " + verb_ + " would write one over the other; give one of them another name";
      return false;
    }
    written.push_back(id);
    compared.push_back(&out);
  }
  return true;
}

bool RunFiles::Hold(std::string* error) const {
  for (const Output& out : outputs_) {
    if (out.kind != Kind::FileOrFolder && !HoldOutput(out.option, out.path, error)) return false;
  }
  return true;
}

}  // namespace lumacapctl
