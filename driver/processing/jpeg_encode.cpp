// JPEG encode of a planar 4:2:2 frame at quality 70, fed to the library as raw rows. The
// Windows 10 build writes through the library's growable memory destination started on
// the caller's buffer; the legacy build through its fixed-buffer destination.
#include <cstdlib>

#include <jerror.h>

#include "ippframe.h"
#include "jpeg_codec.h"

#if defined(LUMACAP_LEGACY_BUILD)
#include "fixed_buffer_dest.h"
#endif

namespace {

#if defined(LUMACAP_LEGACY_BUILD)

struct ENCODE_DESTINATION {
  PUCHAR start;
};

void StartDestination(j_compress_ptr cinfo, ENCODE_DESTINATION* d, PUCHAR dst, ULONG capacity) {
  d->start = dst;
  JPEG_FixedBufferDest(cinfo, dst, capacity);
}

// The size is where the destination stands; it never left the buffer.
BOOLEAN FinishDestination(j_compress_ptr cinfo, ENCODE_DESTINATION* d, int* size) {
  *size = (int)(cinfo->dest->next_output_byte - d->start);
  return TRUE;
}

#else

struct ENCODE_DESTINATION {
  PUCHAR start;
  ULONG capacity;
  unsigned char* buffer;  // the library's view: the caller's buffer, or one it grew into
  unsigned long size;
};

void StartDestination(j_compress_ptr cinfo, ENCODE_DESTINATION* d, PUCHAR dst, ULONG capacity) {
  d->start = dst;
  d->capacity = capacity;
  d->buffer = dst;
  d->size = capacity;
  jpeg_mem_dest(cinfo, &d->buffer, &d->size);
}

// The library moves to a buffer of its own as soon as the caller's is full, after copying
// it there. That buffer is released (the library allocated it with the C runtime's
// allocator). A frame of at most the capacity is then whole in the caller's buffer; a
// larger one fails the encode and leaves only its first bytes there.
BOOLEAN FinishDestination(j_compress_ptr cinfo, ENCODE_DESTINATION* d, int* size) {
  if (d->buffer != d->start) free(d->buffer);
  if (d->size > d->capacity) {
    cinfo->err->msg_code = JERR_BUFFER_SIZE;
    return FALSE;
  }
  *size = (int)d->size;
  return TRUE;
}

#endif

void ApplyEncodeSettings(j_compress_ptr cinfo, int width, int height) {
  cinfo->image_width = (JDIMENSION)width;
  cinfo->image_height = (JDIMENSION)height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_YCbCr;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, JPEG_ENCODE_QUALITY, TRUE);
  cinfo->raw_data_in = TRUE;
  cinfo->optimize_coding = FALSE;
  cinfo->smoothing_factor = 0;
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->comp_info[0].h_samp_factor = 2;
  cinfo->comp_info[0].v_samp_factor = 1;
  for (int c = 1; c < 3; ++c) {
    cinfo->comp_info[c].h_samp_factor = 1;
    cinfo->comp_info[c].v_samp_factor = 1;
  }
}

// Hands the frame to the library in bands of 8 rows; rows past the image's last row repeat it.
void WriteRawBands(j_compress_ptr cinfo, const UCHAR* src, int width, int height) {
  const size_t w = (size_t)width;
  const size_t pixels = w * (size_t)height;
  JSAMPROW y[DCTSIZE];
  JSAMPROW cb[DCTSIZE];
  JSAMPROW cr[DCTSIZE];
  JSAMPARRAY planes[3] = {y, cb, cr};
  for (int top = 0; top < height; top += DCTSIZE) {
    for (int i = 0; i < DCTSIZE; ++i) {
      const size_t row = (size_t)(top + i < height ? top + i : height - 1);
      y[i] = const_cast<JSAMPROW>(src + row * w);
      cb[i] = const_cast<JSAMPROW>(src + pixels + row * (w / 2));
      cr[i] = const_cast<JSAMPROW>(src + pixels * 3 / 2 + row * (w / 2));
    }
    jpeg_write_raw_data(cinfo, planes, DCTSIZE);
  }
}

}  // namespace

void JPEG_EncodeYUV422P(int width, int height, const UCHAR* src, PUCHAR dst, ULONG dstCapacity, int* size,
                        struct jpeg_error_mgr* err) {
  struct jpeg_compress_struct cinfo;
  cinfo.err = JPEG_StdError(err);
  if (dst == NULL || dstCapacity == 0) {
    err->msg_code = JERR_BUFFER_SIZE;
    return;
  }
  jpeg_create_compress(&cinfo);
  ApplyEncodeSettings(&cinfo, width, height);
  ENCODE_DESTINATION destination;
  StartDestination(&cinfo, &destination, dst, dstCapacity);
  jpeg_start_compress(&cinfo, FALSE);
  WriteRawBands(&cinfo, src, width, height);
  jpeg_finish_compress(&cinfo);
  FinishDestination(&cinfo, &destination, size);
  jpeg_destroy_compress(&cinfo);
}

void ConvertI420ToYUV422P(const UCHAR* src, PUCHAR dst, int width, int height) {
  const int pixels = width * height;
  const Ipp8u* source[3] = {src, src + pixels, src + pixels + pixels / 4};
  int sourceStep[3] = {width, width / 2, width / 2};
  Ipp8u* destination[3] = {dst, dst + pixels, dst + pixels * 3 / 2};
  int destinationStep[3] = {width, width / 2, width / 2};
  IppiSize roi = {width, height};
  ippiYCbCr420ToYCbCr422_8u_P3R(source, sourceStep, destination, destinationStep, roi);
}
