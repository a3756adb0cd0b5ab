// Start-up steps whose full versions are being built; each weak definition here gives way to
// the real one.
#include "capture_device.h"

// The pins come with the streaming engine.
__attribute__((weak)) const KSPIN_DISPATCH* g_pCapturePinDispatch = NULL;
__attribute__((weak)) const KSPIN_DISPATCH* g_pStillPinDispatch = NULL;
__attribute__((weak)) const KSAUTOMATION_TABLE* g_pCapturePinAutomation = NULL;
__attribute__((weak)) NTSTATUS CapturePinIntersectHandler(PVOID, PIRP, PKSP_PIN, PKSDATARANGE, PKSDATARANGE, ULONG,
                                                          PVOID, PULONG) {
  return STATUS_NO_MATCH;
}
