// Helpers of the JPEG tests: test images, JPEGs made by TurboJPEG, a reference decode that
// follows the scan-line route (colour space kept, no smoothing, chroma of even rows at even
// positions), and a way to run a routine on a system thread and wait for it.
#pragma once

#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>

#include "lumacap.h"

namespace jpegtest {

using Bytes = std::vector<unsigned char>;

// Planar Y, Cb, Cr at the plane sizes of the TurboJPEG sampling `subsamp`.
struct Planes {
  int width = 0;
  int height = 0;
  int subsamp = TJSAMP_422;
  Bytes plane[3];
};

// A picture with edges, gradients and colour, so that every sample position matters.
inline Planes TestPlanes(int width, int height, int subsamp, int seed = 0) {
  Planes p;
  p.width = width;
  p.height = height;
  p.subsamp = subsamp;
  for (int c = 0; c < 3; ++c) {
    int pw = tjPlaneWidth(c, width, subsamp);
    int ph = tjPlaneHeight(c, height, subsamp);
    if (pw <= 0 || ph <= 0) continue;  // a grey image has one plane
    p.plane[c].resize(static_cast<size_t>(pw) * ph);
    for (int y = 0; y < ph; ++y) {
      for (int x = 0; x < pw; ++x) {
        int v;
        if (c == 0)
          v = ((x / 8 + y / 8 + seed) % 2) ? 60 + (x * 120) / pw : 200 - (y * 100) / ph;
        else if (c == 1)
          v = 128 + static_cast<int>(60 * std::sin((x + seed) * 0.21) + 20 * std::cos(y * 0.13));
        else
          v = 128 + static_cast<int>(50 * std::cos((x - y) * 0.17 + seed));
        p.plane[c][static_cast<size_t>(y) * pw + x] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return p;
}

inline Bytes CompressPlanes(const Planes& p, int quality = 85, int flags = TJFLAG_ACCURATEDCT) {
  tjhandle tj = tjInitCompress();
  const unsigned char* planes[3] = {p.plane[0].data(), p.plane[1].data(), p.plane[2].data()};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompressFromYUVPlanes(tj, planes, p.width, nullptr, p.height, p.subsamp, &jpeg, &size, quality, flags) != 0)
    throw std::runtime_error(tjGetErrorStr2(tj));
  Bytes out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

inline Bytes MakeJpeg(int width, int height, int subsamp = TJSAMP_422, int seed = 0) {
  return CompressPlanes(TestPlanes(width, height, subsamp, seed));
}

// The planes a 4:2:2 TurboJPEG decode gives (raw samples, accurate DCT).
inline Planes DecodePlanes(const Bytes& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colorspace);
  Planes p;
  p.width = w;
  p.height = h;
  p.subsamp = subsamp;
  unsigned char* planes[3];
  for (int c = 0; c < 3; ++c) {
    p.plane[c].resize(static_cast<size_t>(tjPlaneWidth(c, w, subsamp)) * tjPlaneHeight(c, h, subsamp));
    planes[c] = p.plane[c].data();
  }
  if (tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, w, nullptr, h, 0) != 0)
    throw std::runtime_error(tjGetErrorStr2(tj));
  tjDestroy(tj);
  return p;
}

// The reference I420 decode: scan lines in the image's own colour space, upsampled without
// smoothing; every row's luma, and of rows 0, 2, 4 ... the chroma samples at positions i with
// width - i even. dst is prefilled with `fill` and sized `dstSize`.
inline Bytes ReferenceI420(const Bytes& jpeg, size_t dstSize, unsigned char fill = 0xA5) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_YCbCr;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.do_block_smoothing = FALSE;
  jpeg_start_decompress(&cinfo);
  const size_t n = cinfo.output_width;
  const size_t pixels = n * cinfo.output_height;
  Bytes dst(dstSize, fill);
  size_t yAt = 0, cbAt = pixels, crAt = pixels + pixels / 4;
  std::vector<JSAMPLE> row(n * 3);
  JSAMPROW rows[1] = {row.data()};
  int parity = 0;
  while (cinfo.output_scanline < cinfo.output_height) {
    jpeg_read_scanlines(&cinfo, rows, 1);
    for (size_t i = 0; i < n; ++i) dst.at(yAt++) = row[i * 3];
    if (parity == 0) {
      for (size_t i = 0; i < n; ++i) {
        if ((n - i) % 2 == 0) {
          dst.at(cbAt++) = row[i * 3 + 1];
          dst.at(crAt++) = row[i * 3 + 2];
        }
      }
    }
    parity ^= 1;
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return dst;
}

inline double Psnr(const unsigned char* a, const unsigned char* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * n / sum);
}

// Runs routine(context) on a new system thread and waits for it to end.
inline bool RunOnSystemThread(PKSTART_ROUTINE routine, PVOID context) {
  HANDLE handle = nullptr;
  if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context)))
    return false;
  PVOID thread = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) return false;
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  return true;
}

}  // namespace jpegtest
