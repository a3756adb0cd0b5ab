// Arbitrary text as a camera profile (JSON): it is parsed, and a profile that parses makes a
// virtual camera whose descriptors, controls and first frames are built. A refusal must be a
// std::runtime_error with a message; anything else escaping is a finding.
#include <stdexcept>
#include <string>

#include "camera/profile.h"
#include "camera/virtual_camera.h"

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
  } catch (const std::runtime_error&) {
  }
  return 0;
}
