// JPEG through libjpeg. libjpeg reports errors through error_exit, which must not return:
// ours jumps back into the function that called the library. Those functions keep their
// state in objects owned by their callers, so nothing is lost or leaked by the jump.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <jpeglib.h>

#include "camera/image.h"

namespace camera {
namespace {

// mgr is the first member, so the libjpeg err pointer can be cast back to the whole ErrorManager
// in ErrorExit.
struct ErrorManager {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void ErrorExit(j_common_ptr info) {
  auto* e = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, e->message);
  // Returns to the setjmp in Encode or Decode with 1, which destroys the libjpeg object and
  // reports failure.
  std::longjmp(e->jump, 1);
}

void Silent(j_common_ptr) {}

void InstallErrorManager(ErrorManager& e) {
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = ErrorExit;
  // Warnings and trace messages are dropped instead of going to stderr.
  e.mgr.output_message = Silent;
  // Starts empty so the error text is only ever what ErrorExit formatted.
  e.message[0] = '\0';
}

struct EncodeState {
  jpeg_compress_struct info;
  ErrorManager error;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  Bytes row;
};

// Each YUY2 pair (Y0 U Y1 V) becomes two full YCbCr pixels sharing the pair's U and V.
void Yuy2RowToYcc(const uint8_t* src, int width, uint8_t* dst) {
  for (int x = 0; x + 1 < width; x += 2, src += 4, dst += 6) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[3];
    dst[3] = src[2];
    dst[4] = src[1];
    dst[5] = src[3];
  }
}

bool Encode(EncodeState& s, const uint8_t* yuy2, int width, int height, int quality) {
  // The error manager is set before jpeg_create_compress, which already reports through it.
  s.info.err = &s.error.mgr;
  InstallErrorManager(s.error);
  if (setjmp(s.error.jump)) {
    jpeg_destroy_compress(&s.info);
    return false;
  }
  jpeg_create_compress(&s.info);
  jpeg_mem_dest(&s.info, &s.out, &s.size);
  s.info.image_width = static_cast<JDIMENSION>(width);
  s.info.image_height = static_cast<JDIMENSION>(height);
  s.info.input_components = 3;
  s.info.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&s.info);
  jpeg_set_colorspace(&s.info, JCS_YCbCr);
  // Luma is sampled 2x1 against the chroma's 1x1, the same horizontal-only subsampling as YUY2.
  s.info.comp_info[0].h_samp_factor = 2;
  s.info.comp_info[0].v_samp_factor = 1;
  jpeg_set_quality(&s.info, quality, TRUE);
  jpeg_start_compress(&s.info, TRUE);
  while (s.info.next_scanline < s.info.image_height) {
    Yuy2RowToYcc(yuy2 + static_cast<size_t>(s.info.next_scanline) * width * 2, width, s.row.data());
    JSAMPROW rows[1] = {s.row.data()};
    jpeg_write_scanlines(&s.info, rows, 1);
  }
  jpeg_finish_compress(&s.info);
  jpeg_destroy_compress(&s.info);
  return true;
}

struct DecodeState {
  jpeg_decompress_struct info;
  ErrorManager error;
  Bytes row;
  DecodedImage image;
};

void YccRowToYuy2(const uint8_t* src, int width, uint8_t* dst) {
  for (int x = 0; x + 1 < width; x += 2, src += 6, dst += 4) {
    dst[0] = src[0];
    // The chroma of a pixel pair is averaged with rounding: Cb values of 100 and 103 give 102.
    dst[1] = static_cast<uint8_t>((src[1] + src[4] + 1) / 2);
    dst[2] = src[3];
    dst[3] = static_cast<uint8_t>((src[2] + src[5] + 1) / 2);
  }
}

bool Decode(DecodeState& s, const uint8_t* data, size_t size) {
  s.info.err = &s.error.mgr;
  InstallErrorManager(s.error);
  if (setjmp(s.error.jump)) {
    jpeg_destroy_decompress(&s.info);
    return false;
  }
  jpeg_create_decompress(&s.info);
  jpeg_mem_src(&s.info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&s.info, TRUE);
  // The header gives the size before any decoding, so oversized or too-narrow pictures are refused
  // without allocating.
  if (s.info.image_width < 2 || s.info.image_width > kMaxJpegSide || s.info.image_height > kMaxJpegSide) {
    jpeg_destroy_decompress(&s.info);
    return false;
  }
  // Output stays in YCbCr, so rows map straight onto YUY2 without a colour conversion.
  s.info.out_color_space = JCS_YCbCr;
  jpeg_start_decompress(&s.info);
  // The width is rounded down to even: a 641-pixel picture yields 640-pixel YUY2 while jpeg_width
  // keeps 641.
  const int width = static_cast<int>(s.info.output_width) & ~1;
  s.image.width = width;
  s.image.jpeg_width = static_cast<int>(s.info.output_width);
  s.image.height = static_cast<int>(s.info.output_height);
  s.row.resize(static_cast<size_t>(s.info.output_width) * s.info.output_components);
  s.image.yuy2.resize(static_cast<size_t>(width) * s.image.height * 2);
  while (s.info.output_scanline < s.info.output_height) {
    uint8_t* dst = s.image.yuy2.data() + static_cast<size_t>(s.info.output_scanline) * width * 2;
    JSAMPROW rows[1] = {s.row.data()};
    jpeg_read_scanlines(&s.info, rows, 1);
    YccRowToYuy2(s.row.data(), width, dst);
  }
  jpeg_finish_decompress(&s.info);
  jpeg_destroy_decompress(&s.info);
  return true;
}

}  // namespace

Bytes EncodeJpeg(const uint8_t* yuy2, int width, int height, int quality) {
  EncodeState s;
  s.row.resize(static_cast<size_t>(width) * 3);
  const bool ok = Encode(s, yuy2, width, height, quality);
  Bytes out;
  // s.out is freed whether or not encoding worked; on failure the error carries libjpeg's message.
  if (ok) out.assign(s.out, s.out + s.size);
  std::free(s.out);
  if (!ok) throw std::runtime_error(std::string("JPEG encoding failed: ") + s.error.message);
  return out;
}

std::optional<DecodedImage> DecodeJpeg(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) return std::nullopt;
  DecodeState s;
  // Only three-component output is accepted.
  if (!Decode(s, data, size) || s.info.output_components != 3) return std::nullopt;
  return std::move(s.image);
}

}  // namespace camera
