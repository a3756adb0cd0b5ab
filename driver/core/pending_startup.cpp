// Start-up steps whose full versions are being built; each weak definition here gives way to
// the real one.
#include "capture_device.h"

// The still pin comes with the still-image work.
__attribute__((weak)) const KSPIN_DISPATCH* g_pStillPinDispatch = NULL;
