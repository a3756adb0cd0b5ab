// The isochronous packets of the stream are the input (payload headers, FID changes, lengths up
// to the packet size), through the completion routine, payload parsing, frame assembly and the
// read path of a running capture pin.
#include "device_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzdevice::FuzzedCamera camera(camera::DefaultProfile(), fuzzdevice::Fuzzed::IsoPackets, data, size);
  fuzzdevice::RunCamera(camera, 4);
  return 0;
}
