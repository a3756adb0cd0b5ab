// Every vendor request's answer (chip registers, chip id, ROM identity, the sector table and its
// capability bytes) comes from the input while the camera is started and streamed.
#include "device_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzdevice::FuzzedCamera camera(camera::DefaultProfile(), fuzzdevice::Fuzzed::Vendor);
  camera.Restart(data, size);
  fuzzdevice::RunCamera(camera, 2);
  return 0;
}
