// Per-frame and per-start hooks whose full versions are being built (low light and
// snapshots); each weak definition here gives way to
// the real one.
#include "read_path.h"

__attribute__((weak)) BOOLEAN CUsbCamera::TakeSnapshot(PUCHAR, PKS_VIDEOINFOHEADER, PFRAME_SLOT) { return FALSE; }
