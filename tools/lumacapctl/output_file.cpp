#include "output_file.h"

#include <cerrno>
#include <cstring>

namespace lumacapctl {

bool MakeFolder(const std::filesystem::path& folder, std::string* error) {
  std::error_code code;
  if (folder.empty() || std::filesystem::is_directory(folder, code)) return true;
  std::filesystem::create_directories(folder, code);
  if (!code && !std::filesystem::is_directory(folder, code)) code = std::make_error_code(std::errc::not_a_directory);
  if (code) *error = "cannot create the folder " + folder.string() + ": " + code.message();
  return !code;
}

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Fail(const std::string& what, int cause, std::string* error) {
  *error = "cannot " + what + " " + path_.string() + ": " + std::strerror(cause ? cause : EIO);
  if (Discard()) *error += " (the file is removed)";
  return false;
}

bool OutputFile::Open(std::string* error) {
  if (!MakeFolder(path_.parent_path(), error)) return false;
  file_ = std::fopen(path_.c_str(), "wb");
  opened_ = file_ != nullptr;
  if (!file_) {
    *error = "cannot create " + path_.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool OutputFile::Write(const void* data, size_t size, std::string* error) {
  if (!file_) return Fail("write", EBADF, error);
  errno = 0;
  if (size != 0 && std::fwrite(data, 1, size, file_) != size) return Fail("write", errno, error);
  return true;
}

bool OutputFile::Close(std::string* error) {
  if (!file_) return Fail("write", EBADF, error);
  errno = 0;
  const bool flushed = std::fflush(file_) == 0;
  const int cause = errno;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed) return Fail("write", flushed ? errno : cause, error);
  opened_ = false;
  return true;
}

bool OutputFile::Discard() {
  if (!file_ && !opened_) return false;
  if (file_) std::fclose(file_);
  file_ = nullptr;
  opened_ = false;
  std::error_code code;
  return std::filesystem::is_regular_file(path_, code) && std::filesystem::remove(path_, code);
}

bool WriteOutputFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, std::string* error) {
  OutputFile out(path);
  return out.Open(error) && out.Write(bytes.data(), bytes.size(), error) && out.Close(error);
}

}  // namespace lumacapctl
