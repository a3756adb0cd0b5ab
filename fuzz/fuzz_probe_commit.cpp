// The streaming interfaces' answers (video and still probe, GET_CUR of the probe record, GET_LEN)
// come from the input while the camera is started and a stream negotiated and run.
#include "device_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzdevice::FuzzedCamera camera(camera::DefaultProfile(), fuzzdevice::Fuzzed::Streaming, data, size);
  fuzzdevice::RunCamera(camera, 2);
  return 0;
}
