// MJPEG decode into the planar 4:2:0 working frame. The library hands out its samples as
// raw component rows; WriteI420Rows keeps the luma of every row and, of the even rows, the
// chroma samples that an unsmoothed upsampling would put at the even output positions:
// for a 4:2:2 camera frame that is the camera's own chroma.
#include <jerror.h>

#include "jpeg_codec.h"

namespace {

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

// Where WriteI420Rows appends the next samples of each plane.
struct I420OutputFields {
  int YPlaneSize;
  int ChromaPlaneSize;
  PUCHAR Y;
  PUCHAR Cb;
  PUCHAR Cr;
  int RowParity;
};

// The decompression object with the I420 output state and the raw band it is read into.
struct I420_DECOMPRESS {
  struct jpeg_decompress_struct cinfo;
  I420OutputFields out;
  JSAMPARRAY band[3];
};

void JPEG_InitSource(j_decompress_ptr) {}
void JPEG_TermSource(j_decompress_ptr) {}

// The frame ended early: warn and supply an end-of-image marker.
boolean JPEG_FillInputBuffer(j_decompress_ptr cinfo) {
  WARNMS(cinfo, JWRN_JPEG_EOF);
  cinfo->src->next_input_byte = kEndOfImage;
  cinfo->src->bytes_in_buffer = sizeof(kEndOfImage);
  return TRUE;
}

void JPEG_SkipInputData(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  struct jpeg_source_mgr* src = cinfo->src;
  while (count > (long)src->bytes_in_buffer) {
    count -= (long)src->bytes_in_buffer;
    (void)(*src->fill_input_buffer)(cinfo);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= count;
}

void JPEG_MemorySource(j_decompress_ptr cinfo, const UCHAR* src, int length) {
  if (src == NULL || length <= 0) ERREXIT(cinfo, JERR_INPUT_EMPTY);
  struct jpeg_source_mgr* source = static_cast<struct jpeg_source_mgr*>(
      (*cinfo->mem->alloc_small)((j_common_ptr)cinfo, JPOOL_PERMANENT, sizeof(struct jpeg_source_mgr)));
  source->next_input_byte = src;
  source->bytes_in_buffer = (size_t)length;
  source->init_source = JPEG_InitSource;
  source->fill_input_buffer = JPEG_FillInputBuffer;
  source->skip_input_data = JPEG_SkipInputData;
  source->resync_to_restart = jpeg_resync_to_restart;
  source->term_source = JPEG_TermSource;
  cinfo->src = source;
}

// Bytes of dst that the planes reach: the chroma planes take ceil(h/2) rows of w/2 samples.
ULONGLONG I420Extent(ULONGLONG w, ULONGLONG h) {
  ULONGLONG chromaRows = (h + 1) / 2;
  ULONGLONG crEnd = w * h + (w * h) / 4 + chromaRows * (w / 2);
  ULONGLONG planes = w * h * 3 / 2;
  return crEnd > planes ? crEnd : planes;
}

// The decode writes three YCbCr components whose sampling divides the largest one; other
// images fail as the library's own colour conversion and upsampling would fail them.
void CheckDecodable(j_decompress_ptr cinfo, ULONG dstSize) {
  if (cinfo->jpeg_color_space != JCS_YCbCr || cinfo->num_components != 3) ERREXIT(cinfo, JERR_CONVERSION_NOTIMPL);
  for (int c = 0; c < 3; ++c) {
    const jpeg_component_info* comp = &cinfo->comp_info[c];
    if (cinfo->max_h_samp_factor % comp->h_samp_factor || cinfo->max_v_samp_factor % comp->v_samp_factor)
      ERREXIT(cinfo, JERR_FRACT_SAMPLE_NOTIMPL);
  }
  if (I420Extent(cinfo->image_width, cinfo->image_height) > dstSize)
    ERREXIT1(cinfo, JERR_IMAGE_TOO_BIG, (unsigned int)JPEG_MAX_DIMENSION);
}

void ApplyDecodeSettings(j_decompress_ptr cinfo) {
  cinfo->out_color_space = JCS_YCbCr;
  cinfo->dither_mode = JDITHER_NONE;
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->do_fancy_upsampling = FALSE;
  cinfo->do_block_smoothing = FALSE;
  cinfo->two_pass_quantize = FALSE;
  cinfo->raw_data_out = TRUE;
}

void StartI420Output(I420_DECOMPRESS* d, PUCHAR dst) {
  const int pixels = (int)(d->cinfo.image_width * d->cinfo.image_height);
  d->out.Y = dst;
  d->out.YPlaneSize = pixels;
  d->out.Cb = dst + pixels;
  d->out.ChromaPlaneSize = pixels / 4;
  d->out.Cr = d->out.Cb + pixels / 4;
  d->out.RowParity = 0;
}

void AllocateBand(I420_DECOMPRESS* d) {
  j_decompress_ptr cinfo = &d->cinfo;
  for (int c = 0; c < 3; ++c) {
    const jpeg_component_info* comp = &cinfo->comp_info[c];
    d->band[c] = (*cinfo->mem->alloc_sarray)((j_common_ptr)cinfo, JPOOL_IMAGE, comp->width_in_blocks * DCTSIZE,
                                             (JDIMENSION)comp->v_samp_factor * DCTSIZE);
  }
}

// Appends count samples: out[x] = the component sample under output position step x + offset.
PUCHAR AppendSamples(PUCHAR out, const JSAMPLE* row, int count, int step, int offset, int h, int hmax) {
  if (step * h == hmax) {
    RtlCopyMemory(out, row + offset * h / hmax, count);
  } else {
    for (int x = 0; x < count; ++x) out[x] = row[(step * x + offset) * h / hmax];
  }
  return out + count;
}

// Appends the rows [top, top + rows) of the image from the band that starts at row top.
void WriteI420Rows(I420_DECOMPRESS* d, int top, int rows) {
  j_decompress_ptr cinfo = &d->cinfo;
  const int w = (int)cinfo->output_width;
  const int hmax = cinfo->max_h_samp_factor;
  const int vmax = cinfo->max_v_samp_factor;
  PUCHAR* planes[3] = {&d->out.Y, &d->out.Cb, &d->out.Cr};
  for (int y = top; y < top + rows; ++y) {
    for (int c = 0; c < (d->out.RowParity == 0 ? 3 : 1); ++c) {
      const jpeg_component_info* comp = &cinfo->comp_info[c];
      const JSAMPLE* row = d->band[c][(y - top) * comp->v_samp_factor / vmax];
      const int step = c == 0 ? 1 : 2;
      const int offset = c == 0 ? 0 : (w & 1);
      *planes[c] = AppendSamples(*planes[c], row, c == 0 ? w : w / 2, step, offset, comp->h_samp_factor, hmax);
    }
    d->out.RowParity ^= 1;
  }
}

void ReadAllRows(I420_DECOMPRESS* d) {
  j_decompress_ptr cinfo = &d->cinfo;
  const JDIMENSION bandRows = (JDIMENSION)cinfo->max_v_samp_factor * DCTSIZE;
  while (cinfo->output_scanline < cinfo->output_height) {
    const int top = (int)cinfo->output_scanline;
    if (jpeg_read_raw_data(cinfo, d->band, bandRows) == 0) break;
    int rows = (int)cinfo->output_height - top;
    if (rows > (int)bandRows) rows = (int)bandRows;
    WriteI420Rows(d, top, rows);
  }
}

}  // namespace

void JPEG_DecodeToI420(int* width, int* height, const UCHAR* src, PUCHAR dst, ULONG dstSize, int srcLength,
                       struct jpeg_error_mgr* err) {
  I420_DECOMPRESS d;
  d.cinfo.err = JPEG_StdError(err);
  jpeg_create_decompress(&d.cinfo);
  JPEG_MemorySource(&d.cinfo, src, srcLength);
  jpeg_read_header(&d.cinfo, TRUE);
  *width = (int)d.cinfo.image_width;
  *height = (int)d.cinfo.image_height;
  CheckDecodable(&d.cinfo, dstSize);
  ApplyDecodeSettings(&d.cinfo);
  jpeg_start_decompress(&d.cinfo);
  StartI420Output(&d, dst);
  AllocateBand(&d);
  ReadAllRows(&d);
  jpeg_finish_decompress(&d.cinfo);
  jpeg_destroy_decompress(&d.cinfo);
}
