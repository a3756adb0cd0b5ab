// Arbitrary bytes as the camera's whole configuration descriptor: the virtual camera serves them
// as a real device would (its own layout read from them), and the driver parses them, picks a
// format and alternate setting from them and streams at the packet size they declare. Frame
// sizes, packet sizes (wMaxPacketSize up to 0xFFFF) and counts are all the input's.
#include <stdexcept>

#include "device_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9 || size > 0xFFFF) return 0;
  camera::Profile profile = camera::DefaultProfile();
  profile.descriptors.raw_configuration.assign(data, data + size);
  profile.descriptors.raw_configuration[1] = 0x02;  // a configuration descriptor
  profile.descriptors.raw_configuration[2] = static_cast<uint8_t>(size);
  profile.descriptors.raw_configuration[3] = static_cast<uint8_t>(size >> 8);
  try {
    camera::VirtualCamera model(profile);
    fuzzdevice::RunCamera(model, 3);
  } catch (const std::runtime_error&) {
    // a profile the camera refuses is not a finding
  }
  return 0;
}
