// The JPEG library's error handling inside the driver: the fatal-error exit and the rule
// that tells success from failure by the last message code.
#include "jpeg_codec.h"

#include <jerror.h>

#include "crt_shim.h"

namespace {

// A fatal error: the library object is destroyed here, so none of its memory outlives the
// thread, and the thread ends without returning into the library. The message code stays
// in the error manager for the thread that waits.
void JPEG_ErrorExit(j_common_ptr cinfo) {
  jpeg_destroy(cinfo);
  DrvExit(0);
}

// The kernel has no console: library messages are not printed.
void JPEG_OutputMessage(j_common_ptr) {}

}  // namespace

BOOLEAN JPEG_MessageIsFailure(int msgCode) {
  if (msgCode == JMSG_NOMESSAGE) return FALSE;
  return !(msgCode >= JMSG_COPYRIGHT && msgCode <= JTRC_XMS_OPEN);
}

struct jpeg_error_mgr* JPEG_StdError(struct jpeg_error_mgr* err) {
  jpeg_std_error(err);
  err->error_exit = JPEG_ErrorExit;
  err->output_message = JPEG_OutputMessage;
  return err;
}
