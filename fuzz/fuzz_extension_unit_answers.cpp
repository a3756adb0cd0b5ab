// The extension units' answers (GET_LEN, GET_INFO, GET_CUR and the rest, the chip's register and
// command channels among them) come from the input while the camera is started and streamed.
#include "device_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzdevice::FuzzedCamera camera(camera::DefaultProfile(), fuzzdevice::Fuzzed::ExtensionUnit);
  camera.Restart(data, size);
  fuzzdevice::RunCamera(camera, 2);
  return 0;
}
