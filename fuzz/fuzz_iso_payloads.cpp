// The isochronous packets of the stream are the input (payload headers, FID changes, lengths up
// to the packet size), through the completion routine, payload parsing, frame assembly and the
// read path of a running capture pin, on a camera started once for every input.
#include "device_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* camera = new fuzzdevice::StartedCamera(fuzzdevice::Fuzzed::IsoPackets);
  camera->RunStream(data, size, 4);
  return 0;
}
