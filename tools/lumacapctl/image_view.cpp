/*
 * Builds a JSON description of the loaded driver image and renders it as text. DescribeImage
 * gathers the build name and file, the framework version the entry bound, the export directory's
 * name and function names, and five version resource strings. ImageReport reads those same keys
 * back, so a key renamed in one must be renamed in the other. Each part that is absent is stored
 * as JSON null, and ImageReport prints it as none.
 */
#include "image_view.h"

#include "nt_harness.h"
#include "wdf_harness.h"

namespace lumacapctl {

nlohmann::json DescribeImage(const host::Machine& machine, host::DriverBuild build) {
  nlohmann::json image = {{"build", host::BuildName(build)}, {"file", host::DriverFileName(build)}};
  harness::wdf::Binding binding = harness::wdf::CurrentBinding();
  // Written as "Major.Minor" from the two numbers, so Major 1 and Minor 9 give "1.9".
  image["framework"] = binding.bound ? nlohmann::json(std::to_string(binding.version.Major) + "." +
                                                      std::to_string(binding.version.Minor))
                                     : nlohmann::json(nullptr);
  nlohmann::json exports = nullptr;
  if (const IMAGE_EXPORT_DIRECTORY* directory = machine.ImageExports()) {
    exports = {{"name", directory->Name}, {"functions", nlohmann::json::array()}};
    // Only the names are kept, in directory order, and NumberOfFunctions bounds the loop. A count
    // of zero leaves an empty array, which the report prints as a label with no names.
    for (ULONG i = 0; i < directory->NumberOfFunctions; ++i) exports["functions"].push_back(directory->Functions[i].Name);
  }
  image["exports"] = exports;
  nlohmann::json version = nullptr;
  if (const IMAGE_VERSION_RESOURCE* resource = machine.ImageVersion()) {
    version = {{"FileDescription", harness::nt::Utf8(resource->FileDescription)},
               {"FileVersion", harness::nt::Utf8(resource->FileVersion)},
               {"ProductVersion", harness::nt::Utf8(resource->ProductVersion)},
               {"ProductName", harness::nt::Utf8(resource->ProductName)},
               {"CompanyName", harness::nt::Utf8(resource->CompanyName)}};
  }
  image["version"] = version;
  return image;
}

std::string ImageReport(const nlohmann::json& image) {
  // Every key is read with get<std::string>, so the JSON must have the shape DescribeImage builds.
  std::string out = "driver image: " + image["file"].get<std::string>() + " (" + image["build"].get<std::string>() +
                    " build)\n";
  out += "  framework binding: " +
         (image["framework"].is_null() ? std::string("none") : "version " + image["framework"].get<std::string>()) + "\n";
  if (image["exports"].is_null()) {
    out += "  exports: none\n";
  } else {
    out += "  exports as " + image["exports"]["name"].get<std::string>() + ":";
    for (const auto& name : image["exports"]["functions"]) out += " " + name.get<std::string>();
    out += "\n";
  }
  if (image["version"].is_null()) {
    out += "  version resource: none\n";
  } else {
    // Only FileDescription and FileVersion are printed. The other three strings are kept in the
    // JSON only.
    out += "  version resource: " + image["version"]["FileDescription"].get<std::string>() + ", file version " +
           image["version"]["FileVersion"].get<std::string>() + "\n";
  }
  return out;
}

}  // namespace lumacapctl
