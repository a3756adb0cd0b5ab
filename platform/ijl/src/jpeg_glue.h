// The libjpeg error manager of the JPEG library: errors jump back to the caller with
// an IJLERR instead of ending the process; warnings are counted and not printed.
#pragma once

#include <csetjmp>
#include <cstdio>

// ijl.h first: its Windows types stand in for those libjpeg would define itself.
#include "ijl.h"

#include <jerror.h>
#include <jpeglib.h>

namespace ijlimpl {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  IJLERR code;  // set before jumping
  int warnings;
};

// Installs the handlers into err and returns its public part.
jpeg_error_mgr* InstallErrorManager(ErrorManager* err);
// Fails the running libjpeg call with code.
[[noreturn]] void Fail(j_common_ptr cinfo, IJLERR code);

// Bytes per DIB pixel, 0 for a layout the library does not handle.
int DibPixelBytes(const JPEG_PROPERTIES& p);
// Row r of the DIB, counting from the top of the picture.
BYTE* DibRow(const JPEG_PROPERTIES& p, int r);

IJLERR ReadParams(JPEG_PROPERTIES* p);
IJLERR ReadWholeImage(JPEG_PROPERTIES* p);
IJLERR WriteWholeImage(JPEG_PROPERTIES* p);

}  // namespace ijlimpl
