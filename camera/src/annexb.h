// Annex B H.264 byte streams: cutting them into access units, and the checks a camera makes
// before it sends a file's units as its own frames.
#pragma once

#include <string>
#include <vector>

#include "camera/image.h"

namespace camera {

// Splits an Annex B byte stream into access units: a new unit starts at an access-unit
// delimiter, or, once the unit holds a slice, at a parameter set, SEI or the first slice of
// the next picture (filler data after a picture's slices stays with it).
std::vector<Bytes> SplitAccessUnits(const Bytes& stream);

// The access units of a file a camera can send as its frames. Throws std::runtime_error,
// naming the file by `name`, when the bytes are a transport stream, when no access unit
// carries both a parameter set and a slice (nothing a decoder could start from), or when a
// slice is bi-predictive (frames out of display order, which a camera never sends).
std::vector<Bytes> SendableAccessUnits(const Bytes& stream, const std::string& name);

}  // namespace camera
