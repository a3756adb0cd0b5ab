// The loader's table of modules, shared with activation.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "windows.h"

namespace loader {
std::recursive_mutex& LoaderLock();
std::map<std::string, HMODULE>& Modules();
std::string CanonicalPath(const std::string& path);
}  // namespace loader
