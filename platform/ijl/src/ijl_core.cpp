// Record set-up, dispatch of the read and write requests, the error manager and the
// DIB layout.
#include <cstring>

#include "jpeg_glue.h"

namespace ijlimpl {
namespace {

// Called by libjpeg on a fatal error and never returns: it maps the message code to an IJLERR (a
// stream that does not open with an SOI marker gives IJL_ERR_NOT_JPEG) and jumps back to the
// setjmp of the request that installed this manager.
void ExitWithCode(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  int msg = err->pub.msg_code;
  err->code = msg == JERR_NO_SOI ? IJL_ERR_NOT_JPEG
              : msg == JERR_INPUT_EMPTY ? IJL_ERROR_EOF
              : msg == JERR_OUT_OF_MEMORY ? IJL_MEMORY_ERROR
                                          : IJL_ERR_DATA;
  std::longjmp(err->jump, 1);
}

// libjpeg passes level -1 for a warning and 0 or more for trace messages, so only warnings are
// counted.
void CountWarning(j_common_ptr cinfo, int level) {
  if (level < 0) ++reinterpret_cast<ErrorManager*>(cinfo->err)->warnings;
}

// Replaces the default output_message so that no message is printed.
void Silent(j_common_ptr) {}

}  // namespace

jpeg_error_mgr* InstallErrorManager(ErrorManager* err) {
  // jpeg_std_error fills every handler with its default first, so the three overrides below must
  // come after it.
  jpeg_std_error(&err->pub);
  err->pub.error_exit = ExitWithCode;
  err->pub.emit_message = CountWarning;
  err->pub.output_message = Silent;
  // The fields libjpeg does not own start clean for each request.
  err->code = IJL_OK;
  err->warnings = 0;
  return &err->pub;
}

void Fail(j_common_ptr cinfo, IJLERR code) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  err->code = code;
  std::longjmp(err->jump, 1);
}

int DibPixelBytes(const JPEG_PROPERTIES& p) {
  switch (p.DIBColor) {
    case IJL_RGB:
    case IJL_BGR:
      return p.DIBChannels == 3 ? 3 : 0;
    case IJL_G:
      return p.DIBChannels == 1 ? 1 : 0;
    // Packed YUY2 is 2 bytes a pixel whatever DIBChannels says; without IJL_422 subsampling a
    // YCbCr DIB is refused.
    case IJL_YCBCR:
      return p.DIBSubsampling == IJL_422 ? 2 : 0;
    case IJL_OTHER:
      return p.DIBChannels >= 1 && p.DIBChannels <= 4 ? static_cast<int>(p.DIBChannels) : 0;
  }
  return 0;
}

BYTE* DibRow(const JPEG_PROPERTIES& p, int r) {
  // The line length includes DIBPadBytes: a BGR row 5 pixels wide with 1 pad byte is 16 bytes.
  size_t line = static_cast<size_t>(p.DIBWidth) * DibPixelBytes(p) + p.DIBPadBytes;
  int rows = p.DIBHeight < 0 ? -p.DIBHeight : p.DIBHeight;
  // With a negative height the picture's top row is the last one in memory: for DIBHeight -4, row
  // 0 is stored at index 3.
  int stored = p.DIBHeight < 0 ? rows - 1 - r : r;
  return p.DIBBytes + line * static_cast<size_t>(stored);
}

}  // namespace ijlimpl

using namespace ijlimpl;

extern "C" {

IJLERR ijlInit(JPEG_PROPERTIES* jcprops) {
  if (!jcprops) return IJL_INVALID_JPEG_PROPERTIES;
  // Zeroing also clears every pointer and the library's own state in jprops.
  std::memset(jcprops, 0, sizeof *jcprops);
  jcprops->DIBChannels = 3;
  jcprops->DIBColor = IJL_BGR;
  jcprops->DIBSubsampling = IJL_NONE;
  jcprops->JPGChannels = 3;
  jcprops->JPGColor = IJL_YCBCR;
  jcprops->JPGSubsampling = IJL_411;
  jcprops->jquality = 75;
  return IJL_OK;
}

// Nothing is held between calls, so only the pointer is checked.
IJLERR ijlFree(JPEG_PROPERTIES* jcprops) { return jcprops ? IJL_OK : IJL_INVALID_JPEG_PROPERTIES; }

IJLERR ijlRead(JPEG_PROPERTIES* jcprops, IJLIOTYPE iotype) {
  if (!jcprops || !jcprops->JPGBytes || jcprops->JPGSizeBytes == 0) return IJL_INVALID_JPEG_PROPERTIES;
  switch (iotype) {
    case IJL_JBUFF_READPARAMS:
      return ReadParams(jcprops);
    case IJL_JBUFF_READWHOLEIMAGE:
      return ReadWholeImage(jcprops);
    default:
      return IJL_INVALID_JPEG_PROPERTIES;
  }
}

IJLERR ijlWrite(JPEG_PROPERTIES* jcprops, IJLIOTYPE iotype) {
  if (!jcprops) return IJL_INVALID_JPEG_PROPERTIES;
  if (iotype != IJL_JBUFF_WRITEWHOLEIMAGE) return IJL_INVALID_JPEG_PROPERTIES;
  return WriteWholeImage(jcprops);
}

const char* ijlErrorStr(IJLERR code) {
  switch (code) {
    case IJL_OK:
      return "No error";
    case IJL_UNSUPPORTED_SUBSAMPLING:
      return "Unsupported subsampling";
    case IJL_UNSUPPORTED_BYTES_PER_PIXEL:
      return "Unsupported pixel layout";
    case IJL_MEMORY_ERROR:
      return "Out of memory";
    case IJL_INVALID_JPEG_PROPERTIES:
      return "Invalid JPEG properties";
    case IJL_ERROR_EOF:
      return "Unexpected end of data";
    case IJL_ERR_NOT_JPEG:
      return "Not a JPEG stream";
    case IJL_ERR_DATA:
      return "Corrupt JPEG data";
    case IJL_BUFFER_TOO_SMALL:
      return "Output buffer too small";
    default:
      return "JPEG library error";
  }
}

}  // extern "C"
