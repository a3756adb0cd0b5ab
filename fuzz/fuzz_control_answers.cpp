// Every answer of the video control interface (GET_CUR/MIN/MAX/RES/DEF/INFO/LEN of the camera
// terminal, processing and extension units) comes from the input while the driver starts the
// camera, reads its ranges and settings, and streams.
#include "device_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzdevice::FuzzedCamera camera(camera::DefaultProfile(), fuzzdevice::Fuzzed::VideoControl);
  camera.Restart(data, size);
  fuzzdevice::RunCamera(camera, 2);
  return 0;
}
