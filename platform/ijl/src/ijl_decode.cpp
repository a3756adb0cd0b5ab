// Reading: stream parameters, and the whole image into the DIB.
#include "jpeg_glue.h"

namespace ijlimpl {
namespace {

// Any colour space other than the three below reports IJL_OTHER.
IJL_COLOR StreamColor(J_COLOR_SPACE space) {
  switch (space) {
    case JCS_YCbCr:
      return IJL_YCBCR;
    case JCS_GRAYSCALE:
      return IJL_G;
    case JCS_RGB:
      return IJL_RGB;
    default:
      return IJL_OTHER;
  }
}

// Reads the first component's sampling factors (luma in a YCbCr stream): 2x1 reports IJL_422 and
// 2x2 reports IJL_411; anything else, or a stream of fewer than three components, reports
// IJL_NONE.
IJL_JPGSUBSAMPLING StreamSubsampling(const jpeg_decompress_struct& c) {
  if (c.num_components < 3) return IJL_NONE;
  int h = c.comp_info[0].h_samp_factor, v = c.comp_info[0].v_samp_factor;
  if (h == 2 && v == 1) return IJL_422;
  if (h == 2 && v == 2) return IJL_411;
  return IJL_NONE;
}

// The decoder's output colour space for the DIB layout; JCS_UNKNOWN when none fits.
J_COLOR_SPACE OutputSpace(const JPEG_PROPERTIES& p, const jpeg_decompress_struct& c) {
  switch (p.DIBColor) {
    case IJL_RGB:
      return JCS_RGB;
    case IJL_BGR:
      // An extended colour space of libjpeg-turbo that writes the bytes in B, G, R order directly.
      return JCS_EXT_BGR;
    case IJL_G:
      return JCS_GRAYSCALE;
    case IJL_YCBCR:
      // YCbCr output is asked for only from a YCbCr stream, where the decoder passes the samples
      // through unconverted.
      return c.jpeg_color_space == JCS_YCbCr ? JCS_YCbCr : JCS_UNKNOWN;
    case IJL_OTHER:
      // Raw components are passed through only when their count matches DIBChannels.
      return static_cast<int>(p.DIBChannels) == c.num_components ? c.jpeg_color_space : JCS_UNKNOWN;
  }
  return JCS_UNKNOWN;
}

// One decoded YCbCr row (3 bytes a pixel) packed as YUY2.
void PackYuy2(const JSAMPLE* ycc, BYTE* out, JDIMENSION width) {
  // Steps one pixel pair at a time, and each chroma byte is the rounded mean of the pair's two
  // samples: Cb 100 and 101 gives 101.
  for (JDIMENSION x = 0; x < width; x += 2) {
    const JSAMPLE* p = ycc + 3 * x;
    out[2 * x] = p[0];
    // A trailing odd pixel gets its own Y and Cb and no Cr, so the row fills exactly 2 x width
    // bytes.
    if (x + 1 == width) {
      out[2 * x + 1] = p[1];
      break;
    }
    out[2 * x + 1] = static_cast<BYTE>((p[1] + p[4] + 1) / 2);
    out[2 * x + 2] = p[3];
    out[2 * x + 3] = static_cast<BYTE>((p[2] + p[5] + 1) / 2);
  }
}

void ReadRows(jpeg_decompress_struct* c, const JPEG_PROPERTIES& p, bool yuy2) {
  // The scratch row of 3 bytes a pixel lives in libjpeg's image pool, which finish or destroy
  // releases.
  JSAMPARRAY row = yuy2 ? (*c->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(c), JPOOL_IMAGE,
                                                    c->output_width * 3, 1)
                        : nullptr;
  while (c->output_scanline < c->output_height) {
    // output_scanline is the row about to be read, so DibRow places it by picture row, top first.
    BYTE* dib = DibRow(p, static_cast<int>(c->output_scanline));
    JSAMPROW target = yuy2 ? row[0] : dib;
    jpeg_read_scanlines(c, &target, 1);
    if (yuy2) PackYuy2(row[0], dib, c->output_width);
  }
}

void Decode(jpeg_decompress_struct* c, JPEG_PROPERTIES* p) {
  jpeg_mem_src(c, p->JPGBytes, p->JPGSizeBytes);
  jpeg_read_header(c, TRUE);
  int rows = p->DIBHeight < 0 ? -p->DIBHeight : p->DIBHeight;
  // The size check has to wait for the header, and the DIB must match the stream exactly because
  // no scaling is set up.
  if (p->DIBWidth != c->image_width || static_cast<JDIMENSION>(rows) != c->image_height || !p->DIBBytes)
    Fail(reinterpret_cast<j_common_ptr>(c), IJL_INVALID_JPEG_PROPERTIES);
  if (DibPixelBytes(*p) == 0) Fail(reinterpret_cast<j_common_ptr>(c), IJL_UNSUPPORTED_BYTES_PER_PIXEL);
  c->out_color_space = OutputSpace(*p, *c);
  if (c->out_color_space == JCS_UNKNOWN) Fail(reinterpret_cast<j_common_ptr>(c), IJL_UNSUPPORTED_BYTES_PER_PIXEL);
  bool yuy2 = p->DIBColor == IJL_YCBCR;
  if (yuy2) c->do_fancy_upsampling = FALSE;  // a 4:2:2 stream's chroma comes back as stored
  jpeg_start_decompress(c);
  ReadRows(c, *p, yuy2);
  jpeg_finish_decompress(c);
}

void Params(jpeg_decompress_struct* c, JPEG_PROPERTIES* p) {
  jpeg_mem_src(c, p->JPGBytes, p->JPGSizeBytes);
  jpeg_read_header(c, TRUE);
  p->JPGWidth = c->image_width;
  p->JPGHeight = c->image_height;
  p->JPGChannels = static_cast<DWORD>(c->num_components);
  p->JPGColor = StreamColor(c->jpeg_color_space);
  p->JPGSubsampling = StreamSubsampling(*c);
}

// Runs step on a fresh decompressor; errors inside it come back as the IJLERR.
IJLERR WithDecompressor(JPEG_PROPERTIES* p, void (*step)(jpeg_decompress_struct*, JPEG_PROPERTIES*)) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  cinfo.err = InstallErrorManager(&err);
  // A Fail or a libjpeg error inside step longjmps here with err.code already set, and the
  // decompressor is destroyed on this path too.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return err.code;
  }
  jpeg_create_decompress(&cinfo);
  step(&cinfo, p);
  jpeg_destroy_decompress(&cinfo);
  return IJL_OK;
}

}  // namespace

IJLERR ReadParams(JPEG_PROPERTIES* p) { return WithDecompressor(p, Params); }
IJLERR ReadWholeImage(JPEG_PROPERTIES* p) { return WithDecompressor(p, Decode); }

}  // namespace ijlimpl
