// The raw-descriptor camera profile (camera/profiles/usb2-camera-raw.json, built into the tool),
// which the messages point to for the formats the built-in camera leaves out: what the driver
// offers with it is read from its configuration descriptor.
#pragma once

#include <string>

namespace lumacapctl {

// The profile's path in the source tree, as the messages name it.
inline constexpr const char* kRawProfile = "camera/profiles/usb2-camera-raw.json";

// The profile's text (generated from the file when the build is configured).
extern const char* const kRawProfileText;

// Whether the driver offers `format` (RGB24 or I420, which it makes from the camera's frames) at
// width x height with the raw-descriptor profile's camera: RGB24 of its 16-bit uncompressed
// frames, I420 of its uncompressed and MJPEG frames up to I420_MAX_WIDTH x I420_MAX_HEIGHT.
bool RawProfileOffers(const std::string& format, int width, int height);

}  // namespace lumacapctl
