// The device's descriptors as the driver reads them after enumeration (the device descriptor,
// the configuration header, then the whole configuration: the two-step read) come from the input,
// each answer a length byte and that many bytes; the camera is started and streamed from.
#include "device_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzdevice::FuzzedCamera camera(camera::DefaultProfile(), fuzzdevice::Fuzzed::Descriptors, data, size);
  fuzzdevice::RunCamera(camera, 2, [](usbsim::DeviceModel& m) { static_cast<fuzzdevice::FuzzedCamera&>(m).Enumerated(); });
  return 0;
}
