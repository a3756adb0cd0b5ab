// The camera's control ranges and defaults. At this stage every range record keeps the
// span it was built with; the camera's own ranges are read with the control paths.
#include "capture_device.h"

NTSTATUS CCaptureDevice::InitializeControlRanges() {
  PDEVICE_EXTENSION pDevExt = DeviceExtension();
  return pDevExt ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
