// Files: NT paths map into the machine's state folder ("\DosDevices\C:\x" and "\??\C:\x" to
// <state>/C/x, "\SystemRoot\x" to <state>/Windows/x). Every folder is opened below the state
// folder one name at a time without following links, so no path leaves it.
//
// Choices where the platform leaves room: a bad name ("." or "..", an empty name, or one with
// a character names may not hold) is STATUS_OBJECT_PATH_INVALID for a folder and
// STATUS_OBJECT_NAME_INVALID for the file itself; a link anywhere is STATUS_STOPPED_ON_SYMLINK;
// a path outside the mapped roots is STATUS_OBJECT_PATH_NOT_FOUND; directories cannot be opened
// (STATUS_FILE_IS_A_DIRECTORY); RootDirectory, FILE_DIRECTORY_FILE and asynchronous reads and
// writes (an Event or ApcRoutine) are refused with STATUS_INVALID_PARAMETER. The root folders
// <state>/C and <state>/Windows/System32/drivers are created when first used; other folders
// must exist. Names below the roots are matched as the host spells them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "nt_harness.h"
#include "nt_internal.h"
#include "passive_level.h"
#include "text.h"

namespace ntk {
namespace {

namespace fs = std::filesystem;

// Specific file rights (the GENERIC_* rights are in wdm.h).
constexpr ACCESS_MASK kFileReadData = 0x0001;
constexpr ACCESS_MASK kFileWriteData = 0x0002;
constexpr ACCESS_MASK kFileAppendData = 0x0004;
// GENERIC_ALL grants reading as well as writing, and append-only access counts as write access.
constexpr ACCESS_MASK kReadRights = GENERIC_READ | GENERIC_ALL | kFileReadData;
constexpr ACCESS_MASK kWriteRights = GENERIC_WRITE | GENERIC_ALL | kFileWriteData | kFileAppendData;

struct FileState {
  // Guards state_folder, journal and open_faults alike.
  std::mutex mutex;
  fs::path state_folder = "state";
  std::vector<harness::nt::FileWrite> journal;
  std::vector<std::pair<std::u16string, NTSTATUS>> open_faults;
};

FileState& State() {
  static FileState state;
  return state;
}

fs::path StateFolder() {
  std::lock_guard lock(State().mutex);
  return State().state_folder;
}

// --- Path mapping ---------------------------------------------------------------------------

struct MappedRoot {
  std::u16string_view prefix;
  std::string_view folder;
};
// Prefixes are compared without regard to case, and the first match wins. Both DOS forms map to
// the same C folder.
constexpr MappedRoot kRoots[] = {
    {u"\\DosDevices\\C:", "C"},
    {u"\\??\\C:", "C"},
    {u"\\SystemRoot", "Windows"},
};
// Folders below <state>/Windows that are created on demand, in order.
constexpr std::u16string_view kSystemFolders[] = {u"System32", u"drivers"};

// For example, "\SystemRoot\System32\drivers\x.sys" gives folders {Windows, System32, drivers},
// name x.sys and automatic 3.
struct MappedPath {
  std::vector<std::string> folders;  // from the state folder down to the file's folder
  std::string name;                  // the file itself
  size_t automatic = 0;              // leading folders created on demand
};

bool ValidName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    // Rejects control characters and the listed reserved characters. Backslashes never reach here
    // because SplitNames has already split on them.
    if (c < 0x20 || std::u16string_view(u"<>:\"/|?*").find(c) != std::u16string_view::npos) return false;
  }
  return true;
}

const MappedRoot* FindRoot(std::u16string_view path) {
  for (const auto& root : kRoots) {
    if (path.size() >= root.prefix.size() && EqualsNoCase(path.substr(0, root.prefix.size()), root.prefix) &&
        (path.size() == root.prefix.size() || path[root.prefix.size()] == u'\\')) {
      return &root;
    }
  }
  return nullptr;
}

// Splits on backslashes and keeps empty names so that ValidName can reject them. For example,
// "a\b\" gives {a, b, ""}, "\a" gives {"", a}, and an empty rest gives no names.
std::vector<std::u16string_view> SplitNames(std::u16string_view rest) {
  std::vector<std::u16string_view> names;
  for (size_t start = 0; start < rest.size();) {
    const size_t end = std::min(rest.find(u'\\', start), rest.size());
    names.push_back(rest.substr(start, end - start));
    start = end + 1;
    if (start == rest.size()) names.emplace_back();  // a trailing backslash leaves an empty name
  }
  return names;
}

NTSTATUS MapPath(std::u16string_view nt_path, MappedPath* out) {
  const MappedRoot* root = FindRoot(nt_path);
  if (root == nullptr) return STATUS_OBJECT_PATH_NOT_FOUND;
  std::u16string_view rest = nt_path.substr(root->prefix.size());
  // Drops the backslash that follows the root prefix.
  if (!rest.empty()) rest.remove_prefix(1);
  const auto names = SplitNames(rest);
  *out = {{std::string(root->folder)}, {}, 1};
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    if (!ValidName(names[i])) return last ? STATUS_OBJECT_NAME_INVALID : STATUS_OBJECT_PATH_INVALID;
    // Only a leading run under Windows that matches kSystemFolders, without regard to case, is
    // created on demand, and it is stored in that canonical spelling.
    // "\SystemRoot\system32\DRIVERS\a" maps to Windows/System32/drivers/a with automatic 3, while
    // "\SystemRoot\drivers\a" keeps automatic at 1.
    const bool system = root->folder == "Windows" && !last && out->automatic == i + 1 &&
                        i < std::size(kSystemFolders) && EqualsNoCase(names[i], kSystemFolders[i]);
    if (system) ++out->automatic;
    out->folders.push_back(harness::nt::Utf8(system ? kSystemFolders[i] : names[i]));
  }
  if (names.empty()) return STATUS_FILE_IS_A_DIRECTORY;
  out->name = std::move(out->folders.back());
  out->folders.pop_back();
  out->automatic = std::min(out->automatic, out->folders.size());
  return STATUS_SUCCESS;
}

// --- Opening --------------------------------------------------------------------------------

NTSTATUS StatusFromErrno(int error, bool folder) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return folder ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
    case ELOOP: return STATUS_STOPPED_ON_SYMLINK;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case EACCES:
    case EPERM:
    case EROFS: return STATUS_ACCESS_DENIED;
    default: return STATUS_UNSUCCESSFUL;
  }
}

bool IsLink(int dir, const std::string& name) {
  struct stat st;
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the file's folder, one name at a time below the state folder; -1 with `status` set.
int OpenFolder(const MappedPath& path, NTSTATUS* status) {
  std::error_code ignored;
  const fs::path state = StateFolder();
  // Creates the state folder, with its parents, on every open. Errors are ignored because the open
  // that follows reports any failure.
  fs::create_directories(state, ignored);
  int dir = open(state.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (dir < 0) *status = STATUS_OBJECT_PATH_NOT_FOUND;
  for (size_t i = 0; dir >= 0 && i < path.folders.size(); ++i) {
    const char* name = path.folders[i].c_str();
    // mkdirat's result is ignored; an existing folder is fine, and the openat below decides the
    // outcome.
    if (i < path.automatic) mkdirat(dir, name, 0755);
    const int next = openat(dir, name, O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
    // The fstatat check reports a link as STATUS_STOPPED_ON_SYMLINK, whatever errno openat gave.
    if (next < 0) *status = IsLink(dir, path.folders[i]) ? STATUS_STOPPED_ON_SYMLINK : StatusFromErrno(errno, true);
    // Each parent descriptor is closed once its child is open. On failure, dir becomes -1 and the
    // loop stops.
    close(dir);
    dir = next;
  }
  return dir;
}

struct Disposition {
  ULONG code;
  bool open_existing;
  bool truncate;
  bool create_missing;
  ULONG existing_information;
};
// Drives OpenInFolder. existing_information is reported when the file already existed, and
// FILE_CREATED when it did not.
constexpr Disposition kDispositions[] = {
    {FILE_SUPERSEDE, true, true, true, FILE_SUPERSEDED},   {FILE_OPEN, true, false, false, FILE_OPENED},
    {FILE_CREATE, false, false, true, FILE_EXISTS},        {FILE_OPEN_IF, true, false, true, FILE_OPENED},
    {FILE_OVERWRITE, true, true, false, FILE_OVERWRITTEN}, {FILE_OVERWRITE_IF, true, true, true, FILE_OVERWRITTEN},
};

class FileObject : public HandleObject {
 public:
  FileObject(int fd, std::u16string nt_path, bool can_read, bool can_write)
      : fd_(fd), nt_path_(std::move(nt_path)), can_read_(can_read), can_write_(can_write) {}
  ~FileObject() override { close(fd_); }
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;
  std::string Describe() const override { return "file " + harness::nt::Utf8(nt_path_); }

  int fd() const { return fd_; }
  const std::u16string& nt_path() const { return nt_path_; }
  bool can_read() const { return can_read_; }
  bool can_write() const { return can_write_; }
  std::mutex& mutex() { return mutex_; }
  // Advanced after each transfer to the end of the bytes moved.
  uint64_t position = 0;  // under mutex()

 private:
  int fd_;
  std::u16string nt_path_;
  bool can_read_;
  bool can_write_;
  std::mutex mutex_;
};

struct OpenRequest {
  std::u16string nt_path;
  ACCESS_MASK access;
  const Disposition* disposition;
};

struct OpenResult {
  int fd;
  NTSTATUS status;
  ULONG information;
};

OpenResult Refused(NTSTATUS status, ULONG information = 0) { return {-1, status, information}; }

// Opens the file in its folder as the disposition says.
OpenResult OpenInFolder(int dir, const std::string& name, const OpenRequest& request) {
  struct stat st;
  // Examines the final name itself without following links, before any open is attempted.
  const bool exists = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const Disposition& d = *request.disposition;
  if (exists && S_ISLNK(st.st_mode)) return Refused(STATUS_STOPPED_ON_SYMLINK);
  if (exists && S_ISDIR(st.st_mode)) return Refused(STATUS_FILE_IS_A_DIRECTORY);
  if (exists && !S_ISREG(st.st_mode)) return Refused(STATUS_ACCESS_DENIED);
  // For example, FILE_CREATE on an existing file is refused with STATUS_OBJECT_NAME_COLLISION and
  // information FILE_EXISTS.
  if (exists && !d.open_existing) return Refused(STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS);
  if (!exists && !d.create_missing) return Refused(STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST);
  const bool read = request.access & kReadRights;
  const bool write = request.access & kWriteRights;
  // With neither read nor write rights the file is still opened read-only, but can_read is false,
  // so Io refuses reads.
  int flags = O_CLOEXEC | O_NOFOLLOW | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
  // A missing file is created with O_EXCL, so if something appears under the name after the check,
  // the open fails as a collision rather than opening it.
  flags |= exists ? (d.truncate ? O_TRUNC : 0) : (O_CREAT | O_EXCL);
  const int fd = openat(dir, name.c_str(), flags, 0644);
  if (fd < 0) return Refused(StatusFromErrno(errno, false));
  return {fd, STATUS_SUCCESS, exists ? d.existing_information : ULONG(FILE_CREATED)};
}

std::optional<NTSTATUS> OpenFault(std::u16string_view nt_path) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  for (const auto& [fragment, status] : state.open_faults) {
    // Fragments are checked in the order they were added, without regard to case; the first one
    // contained in the path decides the status.
    if (ContainsNoCase(nt_path, fragment)) return status;
  }
  return std::nullopt;
}

NTSTATUS CreateFile(const OpenRequest& request, PHANDLE handle, ULONG* information) {
  // A fault applies even to paths that would not map.
  if (const auto fault = OpenFault(request.nt_path)) return *fault;
  MappedPath path;
  NTSTATUS status = MapPath(request.nt_path, &path);
  if (!NT_SUCCESS(status)) return status;
  const int dir = OpenFolder(path, &status);
  if (dir < 0) return status;
  const OpenResult opened = OpenInFolder(dir, path.name, request);
  close(dir);
  *information = opened.information;
  if (opened.fd < 0) return opened.status;
  *handle = InsertHandle(std::make_shared<FileObject>(opened.fd, request.nt_path, request.access & kReadRights,
                                                     request.access & kWriteRights));
  return STATUS_SUCCESS;
}

const Disposition* FindDisposition(ULONG code) {
  for (const auto& d : kDispositions) {
    if (d.code == code) return &d;
  }
  return nullptr;
}

// --- Reading and writing --------------------------------------------------------------------

std::shared_ptr<FileObject> FindFile(HANDLE handle) { return std::dynamic_pointer_cast<FileObject>(LookupHandle(handle)); }

// The offset an I/O starts at; false for one the platform refuses.
bool StartOffset(PLARGE_INTEGER byte_offset, FileObject& file, bool write, uint64_t* out) {
  // A HighPart of -1 marks a special offset. A null offset, or FILE_USE_FILE_POINTER_POSITION,
  // uses the handle's position. FILE_WRITE_TO_END_OF_FILE applies only to writes and uses the
  // current file size. Any other negative offset is refused.
  const bool special = byte_offset != nullptr && byte_offset->HighPart == -1;
  if (byte_offset == nullptr || (special && byte_offset->LowPart == FILE_USE_FILE_POINTER_POSITION)) {
    *out = file.position;
    return true;
  }
  if (write && special && byte_offset->LowPart == FILE_WRITE_TO_END_OF_FILE) {
    struct stat st;
    if (fstat(file.fd(), &st) != 0) return false;
    *out = uint64_t(st.st_size);
    return true;
  }
  if (byte_offset->QuadPart < 0) return false;
  *out = uint64_t(byte_offset->QuadPart);
  return true;
}

// Reads or writes as much as the file gives; the byte count, or -1 on an error.
ssize_t Transfer(int fd, PVOID buffer, ULONG length, uint64_t offset, bool write) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  // Repeats short transfers until length is reached, retries after EINTR, and stops at a zero
  // return, which for a read means end of file.
  while (done < length) {
    const ssize_t n = write ? pwrite(fd, bytes + done, length - done, off_t(offset + done))
                            : pread(fd, bytes + done, length - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

void JournalWrite(const FileObject& file, uint64_t offset, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.journal.push_back({file.nt_path(), offset, std::vector<uint8_t>(bytes, bytes + size)});
}

NTSTATUS Io(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc, PIO_STATUS_BLOCK io_status, PVOID buffer, ULONG length,
            PLARGE_INTEGER byte_offset, bool write) {
  // Only synchronous calls with a status block are supported, and a null buffer is allowed only
  // for a zero length.
  if (event != nullptr || apc != nullptr || io_status == nullptr || (buffer == nullptr && length != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  const auto file = FindFile(handle);
  if (!file) return STATUS_INVALID_HANDLE;
  if (!(write ? file->can_write() : file->can_read())) return STATUS_ACCESS_DENIED;
  // Holding the per-file mutex keeps the position read and its update together when several
  // threads use one handle.
  std::lock_guard lock(file->mutex());
  uint64_t offset;
  if (!StartOffset(byte_offset, *file, write, &offset)) return STATUS_INVALID_PARAMETER;
  const ssize_t n = Transfer(file->fd(), buffer, length, offset, write);
  // A read that gets no bytes for a nonzero length is STATUS_END_OF_FILE. A zero-length request
  // succeeds with nothing transferred.
  NTSTATUS status = n < 0 ? STATUS_UNSUCCESSFUL : (!write && n == 0 && length != 0) ? STATUS_END_OF_FILE : STATUS_SUCCESS;
  if (n > 0) {
    // For example, 20 bytes at offset 100 leave the position at 120. A transfer of nothing leaves
    // the position unchanged.
    file->position = offset + uint64_t(n);
    // The journal records only the bytes actually written, with the offset they were written at.
    if (write) JournalWrite(*file, offset, buffer, size_t(n));
  }
  io_status->Status = status;
  io_status->Information = n > 0 ? ULONG_PTR(n) : 0;
  return status;
}

}  // namespace

void ResetFileState() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  // The state folder is kept; only the journal and the open faults are cleared.
  state.journal.clear();
  state.open_faults.clear();
}

}  // namespace ntk

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength) {
  UNREFERENCED_PARAMETER(AllocationSize);
  UNREFERENCED_PARAMETER(FileAttributes);
  UNREFERENCED_PARAMETER(ShareAccess);
  UNREFERENCED_PARAMETER(EaBuffer);
  UNREFERENCED_PARAMETER(EaLength);
  ntk::CheckPassiveLevel("ZwCreateFile");
  const auto* disposition = ntk::FindDisposition(CreateDisposition);
  if (FileHandle == nullptr || IoStatusBlock == nullptr || ObjectAttributes == nullptr ||
      ObjectAttributes->ObjectName == nullptr || ObjectAttributes->RootDirectory != nullptr || disposition == nullptr ||
      (CreateOptions & FILE_DIRECTORY_FILE)) {
    return STATUS_INVALID_PARAMETER;
  }
  // The path is copied out of the caller's UNICODE_STRING.
  const ntk::OpenRequest request{std::u16string(ntk::View(ObjectAttributes->ObjectName)), DesiredAccess, disposition};
  ULONG information = 0;
  // The status and information are copied into the caller's status block for every outcome,
  // including refusals.
  const NTSTATUS status = ntk::CreateFile(request, FileHandle, &information);
  IoStatusBlock->Status = status;
  IoStatusBlock->Information = information;
  return status;
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
  UNREFERENCED_PARAMETER(ApcContext);
  UNREFERENCED_PARAMETER(Key);
  ntk::CheckPassiveLevel("ZwReadFile");
  return ntk::Io(FileHandle, Event, ApcRoutine, IoStatusBlock, Buffer, Length, ByteOffset, false);
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
  UNREFERENCED_PARAMETER(ApcContext);
  UNREFERENCED_PARAMETER(Key);
  ntk::CheckPassiveLevel("ZwWriteFile");
  return ntk::Io(FileHandle, Event, ApcRoutine, IoStatusBlock, Buffer, Length, ByteOffset, true);
}

namespace harness::nt {

void SetStateFolder(const std::filesystem::path& folder) {
  std::lock_guard lock(ntk::State().mutex);
  ntk::State().state_folder = folder;
}

std::filesystem::path StateFolder() { return ntk::StateFolder(); }

// Maps the path without touching the disk, so links and missing folders are not detected. It fails
// wherever MapPath fails, including for a bare root.
bool MapNtPath(std::u16string_view nt_path, std::filesystem::path* out) {
  ntk::MappedPath mapped;
  if (!NT_SUCCESS(ntk::MapPath(nt_path, &mapped))) return false;
  std::filesystem::path path = ntk::StateFolder();
  for (const auto& folder : mapped.folders) path /= folder;
  *out = path / mapped.name;
  return true;
}

std::vector<FileWrite> FileJournal() {
  std::lock_guard lock(ntk::State().mutex);
  // Returns a copy taken under the lock.
  return ntk::State().journal;
}

void ClearFileJournal() {
  std::lock_guard lock(ntk::State().mutex);
  ntk::State().journal.clear();
}

void FailFileOpen(std::u16string_view fragment, NTSTATUS status) {
  std::lock_guard lock(ntk::State().mutex);
  // Each call adds a fragment, and earlier fragments take precedence when several match.
  ntk::State().open_faults.emplace_back(fragment, status);
}

void ClearFileFaults() {
  std::lock_guard lock(ntk::State().mutex);
  ntk::State().open_faults.clear();
}

}  // namespace harness::nt
