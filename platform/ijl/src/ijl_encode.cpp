// Writing the whole image from the DIB into a memory buffer of fixed capacity.
#include "jpeg_glue.h"

namespace ijlimpl {
namespace {

// A destination that fails the encode instead of passing its capacity.
struct FixedDestination {
  // Must be the first member, because the c->dest that libjpeg hands back is cast to the whole
  // struct.
  jpeg_destination_mgr pub;
  BYTE* buffer;
  size_t capacity;
};

void InitDestination(j_compress_ptr c) {
  auto* d = reinterpret_cast<FixedDestination*>(c->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = d->capacity;
}

// Called when libjpeg needs room and none is left; Fail never returns, so the encode ends with
// IJL_BUFFER_TOO_SMALL.
boolean BufferFull(j_compress_ptr c) { Fail(reinterpret_cast<j_common_ptr>(c), IJL_BUFFER_TOO_SMALL); }

// Nothing to flush: the bytes are already in the caller's buffer, and free_in_buffer is left as it
// is for the size count.
void TermDestination(j_compress_ptr) {}

J_COLOR_SPACE InputSpace(const JPEG_PROPERTIES& p) {
  switch (p.DIBColor) {
    case IJL_RGB:
      return JCS_RGB;
    case IJL_BGR:
      return JCS_EXT_BGR;
    case IJL_G:
      return JCS_GRAYSCALE;
    case IJL_YCBCR:
      return JCS_YCbCr;
    default:
      return JCS_UNKNOWN;
  }
}

// Must run after jpeg_set_defaults and jpeg_set_colorspace, which reset the factors. Luma becomes
// 1x1, 2x1 or 2x2 for IJL_NONE, IJL_422 and IJL_411, and every chroma component becomes 1x1.
void SetSampling(jpeg_compress_struct* c, IJL_JPGSUBSAMPLING sampling) {
  if (c->num_components < 3) return;
  c->comp_info[0].h_samp_factor = sampling == IJL_NONE ? 1 : 2;
  c->comp_info[0].v_samp_factor = sampling == IJL_411 ? 2 : 1;
  for (int i = 1; i < c->num_components; ++i) c->comp_info[i].h_samp_factor = c->comp_info[i].v_samp_factor = 1;
}

// One YUY2 row unpacked to 3 bytes a pixel, each pair sharing its chroma.
void UnpackYuy2(const BYTE* in, JSAMPLE* out, JDIMENSION width) {
  // Each pixel reads its pair's four bytes; in a row 3 pixels wide the last pixel has no Cr byte,
  // so it uses 128.
  for (JDIMENSION x = 0; x < width; ++x) {
    const BYTE* pair = in + 4 * (x / 2);
    bool full = x % 2 == 1 || x + 1 < width;
    out[3 * x] = in[2 * x];
    out[3 * x + 1] = pair[1];
    out[3 * x + 2] = full ? pair[3] : 128;
  }
}

void Encode(jpeg_compress_struct* c, JPEG_PROPERTIES* p, FixedDestination* dest) {
  J_COLOR_SPACE space = InputSpace(*p);
  if (space == JCS_UNKNOWN || DibPixelBytes(*p) == 0) Fail(reinterpret_cast<j_common_ptr>(c), IJL_UNSUPPORTED_BYTES_PER_PIXEL);
  int rows = p->DIBHeight < 0 ? -p->DIBHeight : p->DIBHeight;
  if (!p->DIBBytes || p->DIBWidth == 0 || rows == 0) Fail(reinterpret_cast<j_common_ptr>(c), IJL_INVALID_JPEG_PROPERTIES);
  c->dest = &dest->pub;
  c->image_width = p->DIBWidth;
  c->image_height = static_cast<JDIMENSION>(rows);
  // YUY2 rows are unpacked to 3-byte YCbCr before libjpeg sees them, so every input that is not
  // grey has 3 components.
  c->input_components = space == JCS_GRAYSCALE ? 1 : 3;
  c->in_color_space = space;
  jpeg_set_defaults(c);
  if (p->JPGColor == IJL_G) jpeg_set_colorspace(c, JCS_GRAYSCALE);
  SetSampling(c, p->JPGSubsampling);
  // A quality of 0 means the default of 75; TRUE keeps the quantisation tables within baseline
  // limits.
  jpeg_set_quality(c, static_cast<int>(p->jquality ? p->jquality : 75), TRUE);
  jpeg_start_compress(c, TRUE);
  bool yuy2 = p->DIBColor == IJL_YCBCR;
  JSAMPARRAY row = yuy2 ? (*c->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(c), JPOOL_IMAGE, c->image_width * 3, 1)
                        : nullptr;
  while (c->next_scanline < c->image_height) {
    BYTE* dib = DibRow(*p, static_cast<int>(c->next_scanline));
    if (yuy2) UnpackYuy2(dib, row[0], c->image_width);
    JSAMPROW source = yuy2 ? row[0] : dib;
    jpeg_write_scanlines(c, &source, 1);
  }
  jpeg_finish_compress(c);
}

}  // namespace

IJLERR WriteWholeImage(JPEG_PROPERTIES* p) {
  // A null JPGBytes becomes capacity 0, so the first output byte fails with IJL_BUFFER_TOO_SMALL.
  FixedDestination dest{{}, p->JPGBytes, p->JPGBytes ? p->JPGSizeBytes : 0};
  dest.pub.init_destination = InitDestination;
  dest.pub.empty_output_buffer = BufferFull;
  dest.pub.term_destination = TermDestination;
  // Cleared first so that any failure leaves 0 in JPGSizeBytes.
  p->JPGSizeBytes = 0;
  jpeg_compress_struct cinfo;
  ErrorManager err;
  cinfo.err = InstallErrorManager(&err);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return err.code;
  }
  jpeg_create_compress(&cinfo);
  Encode(&cinfo, p, &dest);
  // The bytes written are the capacity less what libjpeg left free after finishing.
  p->JPGSizeBytes = static_cast<DWORD>(dest.capacity - dest.pub.free_in_buffer);
  jpeg_destroy_compress(&cinfo);
  return IJL_OK;
}

}  // namespace ijlimpl
