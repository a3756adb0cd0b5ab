// Arbitrary text as a camera profile (JSON): it is parsed, and a profile that parses makes a
// virtual camera whose descriptors, controls and first frames are built. A refusal must be a
// std::runtime_error with a message that a terminal shows as text (UTF-8, no control bytes,
// whatever bytes the input held); anything else escaping is a finding.
#include <stdexcept>
#include <string>

#include "camera/profile.h"
#include "camera/virtual_camera.h"
#include "utf_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    camera::Profile profile = camera::ParseProfile(text);
    profile.source = {};  // files named by the input are not opened
    camera::VirtualCamera model(profile);
    // The descriptors a host reads at enumeration.
    uint8_t answer[0xFFFF];
    for (uint16_t value : {0x0100, 0x0200, 0x0300, 0x0302}) {
      const usbsim::SetupPacket get{0x80, usbsim::kGetDescriptor, value, static_cast<uint16_t>(value == 0x0302 ? 0x0409 : 0),
                                    0xFFFF};
      model.Control(get, answer);
    }
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    if (hosttext::FirstNonUtf8(message) != std::string::npos) __builtin_trap();
    for (const char c : message) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    }
  }
  return 0;
}
