// The device's descriptors as the driver reads them after enumeration (the device descriptor,
// the configuration header, then the whole configuration: the two-step read) come from the input,
// each answer a length byte and that many bytes; the camera is started and streamed from.
//
// The camera is the default one as a single-function device (its configuration without the
// interface association): a composite device's configuration is served by the platform's
// composite driver from what it read at enumeration, never by the device itself.
#include "camera/descriptor_builder.h"
#include "device_fuzz.h"

namespace {

camera::Profile SingleFunctionProfile() {
  camera::Profile profile = camera::DefaultProfile();
  std::vector<uint8_t> configuration = camera::BuildConfiguration(profile);
  std::vector<uint8_t> single(configuration.begin(), configuration.begin() + 9);
  for (size_t at = 9; at + 1 < configuration.size() && configuration[at] != 0; at += configuration[at]) {
    const size_t end = std::min(configuration.size(), at + configuration[at]);
    if (configuration[at + 1] != 0x0B) single.insert(single.end(), configuration.begin() + at, configuration.begin() + end);
  }
  single[2] = static_cast<uint8_t>(single.size());
  single[3] = static_cast<uint8_t>(single.size() >> 8);
  profile.descriptors.raw_configuration = single;
  return profile;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzdevice::FuzzedCamera camera(SingleFunctionProfile(), fuzzdevice::Fuzzed::Descriptors);
  camera.Restart(data, size);
  fuzzdevice::RunCamera(camera, 2, [](usbsim::DeviceModel& m) { static_cast<fuzzdevice::FuzzedCamera&>(m).Enumerated(); });
  return 0;
}
