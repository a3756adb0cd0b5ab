// The streaming interfaces' answers (video and still probe, GET_CUR of the probe record, GET_LEN)
// come from the input while a stream is negotiated and run on a started camera (the driver
// asks them only when a stream starts, so one camera serves every input).
#include "device_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* camera = new fuzzdevice::StartedCamera(fuzzdevice::Fuzzed::Streaming);
  camera->RunStream(data, size, 2);
  return 0;
}
