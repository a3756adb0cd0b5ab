// Photo files and the test picture.
#include "photo_files.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

// windef.h first: its integer names stand in for those libjpeg would define itself.
#include <jpeglib.h>

namespace mftpipeline {
namespace {

// pub must stay the first member, because JumpOnError casts the library's error-manager pointer
// back to the whole JumpError to reach jump.
struct JumpError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Replaces the library's default exit on fatal errors with a jump back to the setjmp in the
// calling function.
void JumpOnError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JumpError*>(cinfo->err)->jump, 1); }
// Drops warning and trace messages, so nothing is printed.
void Quiet(j_common_ptr, int) {}

jpeg_error_mgr* Errors(JumpError* err) {
  jpeg_std_error(&err->pub);
  err->pub.error_exit = JumpOnError;
  err->pub.emit_message = Quiet;
  return &err->pub;
}

// Rounds to the nearest integer and limits the result to 0..255; for example, 255.6 gives 255 and
// -3.2 gives 0.
BYTE Clamp(double v) { return static_cast<BYTE>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

// Writes little-endian, low byte first, so Put32 of 0x12345678 writes 78 56 34 12.
void Put16(std::vector<BYTE>& out, unsigned v) {
  out.push_back(static_cast<BYTE>(v));
  out.push_back(static_cast<BYTE>(v >> 8));
}

void Put32(std::vector<BYTE>& out, unsigned v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

// Reads the whole file and returns false only when the file cannot be opened.
bool ReadFile(const std::string& path, std::vector<BYTE>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteFile(const std::string& path, const std::vector<BYTE>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // True when the stream saw no error while opening or writing.
  return static_cast<bool>(out);
}

bool JpegSize(const std::vector<BYTE>& jpeg, UINT32* width, UINT32* height) {
  // An empty buffer is refused before libjpeg sees it.
  if (jpeg.empty()) return false;
  jpeg_decompress_struct cinfo;
  JumpError err;
  cinfo.err = Errors(&err);
  // Any libjpeg error during the header read lands here; the decompressor is destroyed and false
  // is returned.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  // Only the header is read; no pixel data is decoded.
  jpeg_read_header(&cinfo, TRUE);
  *width = cinfo.image_width;
  *height = cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool ReadY4m422(const std::vector<BYTE>& file, UINT32* width, UINT32* height, std::vector<BYTE>* yuy2) {
  // The stream header is the first line. It must start with YUV4MPEG2, and the W, H and C tags are
  // taken from it; other tags are ignored.
  auto headerEnd = std::find(file.begin(), file.end(), BYTE('\n'));
  if (headerEnd == file.end()) return false;
  std::istringstream header(std::string(file.begin(), headerEnd));
  std::string token, colour = "C420jpeg";
  header >> token;
  if (token != "YUV4MPEG2") return false;
  long w = 0, h = 0;
  while (header >> token) {
    if (token[0] == 'W') w = std::atol(token.c_str() + 1);
    if (token[0] == 'H') h = std::atol(token.c_str() + 1);
    if (token[0] == 'C') colour = token;
  }
  // Without a C tag the colour stays C420jpeg and is refused. Only tags beginning with C422 pass,
  // and each side must be in 1..16384.
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || colour.rfind("C422", 0) != 0) return false;
  size_t pos = static_cast<size_t>(headerEnd - file.begin()) + 1;
  // Skips the frame header line, FRAME plus any parameters, up to its newline.
  auto frameEnd = std::find(file.begin() + static_cast<ptrdiff_t>(pos), file.end(), BYTE('\n'));
  if (frameEnd == file.end()) return false;
  pos = static_cast<size_t>(frameEnd - file.begin()) + 1;
  // Chroma planes are half the width, rounded up. For w = 5 and h = 2: cw = 3, luma = 10, chroma =
  // 6, so 22 bytes must follow.
  size_t cw = (static_cast<size_t>(w) + 1) / 2, luma = static_cast<size_t>(w) * h, chroma = cw * h;
  if (file.size() - pos < luma + 2 * chroma) return false;
  const BYTE* y = &file[pos];
  const BYTE* u = y + luma;
  const BYTE* v = u + chroma;
  yuy2->assign(luma * 2, 0);
  for (size_t r = 0; r < static_cast<size_t>(h); ++r) {
    for (size_t x = 0; x < static_cast<size_t>(w); ++x) {
      BYTE* out = &(*yuy2)[(r * w + x) * 2];
      const size_t c = r * cw + x / 2;
      out[0] = y[r * w + x];
      // Even columns carry U and odd columns carry V from the shared chroma sample, giving Y0 U Y1
      // V for each pixel pair.
      out[1] = x % 2 ? v[c] : u[c];
    }
  }
  *width = static_cast<UINT32>(w);
  *height = static_cast<UINT32>(h);
  return true;
}

std::vector<BYTE> Bmp32(UINT32 width, UINT32 height, const std::vector<BYTE>& argb) {
  std::vector<BYTE> out;
  // The headers take 14 bytes in the file header (BM plus three 32-bit fields) and 40 in the info
  // header, hence the pixel offset of 54.
  unsigned imageSize = width * height * 4;
  out.push_back('B');
  out.push_back('M');
  Put32(out, 54 + imageSize);
  Put32(out, 0);
  Put32(out, 54);
  Put32(out, 40);
  Put32(out, width);
  // A negative height marks the rows as top-down; height 2 is written as 0xFFFFFFFE.
  Put32(out, static_cast<unsigned>(-static_cast<int>(height)));  // top-down
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);
  Put32(out, imageSize);
  Put32(out, 2835);
  Put32(out, 2835);
  Put32(out, 0);
  Put32(out, 0);
  out.insert(out.end(), argb.begin(), argb.end());
  return out;
}

std::vector<BYTE> TestPictureBgr(UINT32 width, UINT32 height) {
  std::vector<BYTE> bgr(static_cast<size_t>(width) * height * 3);
  for (UINT32 y = 0; y < height; ++y) {
    for (UINT32 x = 0; x < width; ++x) {
      // fx and fy run from 0 to 1 across the picture and stay 0 with a single column or row. The
      // top-left pixel's B,G,R are 40,30,20; the bottom-right pixel's are 40,230,235.
      double fx = width > 1 ? double(x) / (width - 1) : 0, fy = height > 1 ? double(y) / (height - 1) : 0;
      BYTE* p = &bgr[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = Clamp(40 + 180 * (1 - fx) * fy);
      p[1] = Clamp(30 + 200 * fy);
      p[2] = Clamp(20 + 215 * fx);
    }
  }
  return bgr;
}

std::vector<BYTE> TestPictureYuy2(UINT32 width, UINT32 height) {
  std::vector<BYTE> bgr = TestPictureBgr(width, height), yuy2(static_cast<size_t>(width) * height * 2);
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    double b = bgr[3 * i], g = bgr[3 * i + 1], r = bgr[3 * i + 2];
    // The column's parity, not the index's, picks the chroma, so each row starts with U even when
    // the width is odd. Each pixel's chroma comes from its own colour, without averaging the pair.
    bool second = (i % width) % 2 == 1;
    // BT.601 video-range luma. The top-left pixel (R,G,B = 20,30,40) gives 16 + 5.14 + 15.12 +
    // 3.92 = 40.18, stored as 40.
    yuy2[2 * i] = Clamp(16 + 0.257 * r + 0.504 * g + 0.098 * b);
    yuy2[2 * i + 1] = second ? Clamp(128 + 0.439 * r - 0.368 * g - 0.071 * b) : Clamp(128 - 0.148 * r - 0.291 * g + 0.439 * b);
  }
  return yuy2;
}

std::vector<BYTE> TestPictureJpeg(UINT32 width, UINT32 height, int quality, bool grey) {
  std::vector<BYTE> bgr = TestPictureBgr(width, height);
  jpeg_compress_struct cinfo;
  JumpError err;
  cinfo.err = Errors(&err);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // On a libjpeg error the compressor and any buffer jpeg_mem_dest allocated are freed, and an
  // empty vector is returned.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  // Rows are fed straight from the BGR picture through libjpeg-turbo's extended BGR input colour
  // space.
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  if (grey) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  // The defaults sample luma at 2x2 against chroma. Setting its vertical factor to 1 leaves chroma
  // halved only horizontally, which is 4:2:2.
  if (!grey) cinfo.comp_info[0].v_samp_factor = 1;  // 4:2:2
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // One scanline per call, starting at next_scanline × width × 3 bytes.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &bgr[static_cast<size_t>(cinfo.next_scanline) * width * 3];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<BYTE> jpeg(out, out + size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return jpeg;
}

}  // namespace mftpipeline
