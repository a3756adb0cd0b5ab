/*
 * Checks the names given to file output options and adds an extension where one is missing.
 * Extensions are compared without regard to case. A name already present on disk is taken as
 * given.
 */
#include "output_names.h"

#include <cctype>

namespace lumacapctl {

bool HasExtension(const std::filesystem::path& name, std::string_view extension) {
  const std::string text = name.extension().string();
  if (text.size() != extension.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Compares byte by byte after tolower, so ".Y4M" matches ".y4m". extension() includes the dot,
    // so the argument must include it too.
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(extension[i]))) {
      return false;
    }
  }
  return true;
}

bool CheckFileName(const std::string& option, const std::filesystem::path& name, std::string* error) {
  // An empty name passes. Only a name whose last element is empty, as after a trailing slash, is
  // refused.
  if (name.empty() || name.has_filename()) return true;
  *error = option + " " + name.string() + " ends in a slash, as a folder's name does; give " + option + " a file's name";
  return false;
}

std::filesystem::path WithExtension(const std::filesystem::path& name, std::string_view extension) {
  std::error_code code;
  // symlink_status counts a dangling link as present. A status error yields a type that exists()
  // rejects, so the extension is added.
  if (name.has_extension() || std::filesystem::exists(std::filesystem::symlink_status(name, code))) return name;
  std::filesystem::path with = name;
  with += std::string(extension);
  return with;
}

bool CheckExtension(const std::filesystem::path& name, std::string_view extension, const std::string& kind,
                    std::string* error) {
  // A name with no extension passes, whether or not WithExtension later adds one.
  if (HasExtension(name, extension) || !name.has_extension()) return true;
  *error = kind + " are written as " + std::string(extension) + " files, not " + name.extension().string();
  return false;
}

}  // namespace lumacapctl
