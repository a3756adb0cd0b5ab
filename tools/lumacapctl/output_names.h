// What the name an output option gives means: extensions are matched without regard to case
// (x.Y4M is a .y4m file), an extension is added only to a name that is not there, and a name
// with an extension its format does not write is refused rather than taken for something else.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumacapctl {

// Whether the name ends in `extension` (".y4m"), in any case.
bool HasExtension(const std::filesystem::path& name, std::string_view extension);

// False with "--out s.jpg/ ends in a slash, as a folder's name does; give --out a file's name" for
// a name with nothing after its last slash: a file output is never made inside it.
bool CheckFileName(const std::string& option, const std::filesystem::path& name, std::string* error);

// The name with `extension` added when it has none and is not there: a name that is there is
// the file the user means.
std::filesystem::path WithExtension(const std::filesystem::path& name, std::string_view extension);

// False with "KIND are written as EXTENSION files, not .X" for a name with another extension
// (a name that is there without one is the file the user means).
bool CheckExtension(const std::filesystem::path& name, std::string_view extension, const std::string& kind,
                    std::string* error);

}  // namespace lumacapctl
