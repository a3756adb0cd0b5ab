// Resize of packed YCbCr 4:2:2. Luma samples sit at pixel centres; a pair's chroma at
// the centre of the pair. Each channel is sampled on its own grid, nearest or
// bilinear, from source coordinates clamped to the region of interest.
#include <cmath>

#include "ippi.h"
#include "ycbcr.h"

using namespace ippimpl;

namespace {

// A source image region seen as three sample grids.
struct Source {
  const Ipp8u* origin;  // row 0, column 0 of the region
  int step;
  int width;
  int height;
  int linear;  // 1: bilinear, 0: nearest

  int Luma(int x, int y) const { return Row(origin, step, y)[2 * x]; }
  // Chroma sample k of a row (offset 1: Cb, 3: Cr); count: samples in a row.
  int Chroma(int k, int y, int offset) const { return Row(origin, step, y)[4 * k + offset]; }
};

// Position p on a grid of count samples: the two neighbours and the weight of the second.
struct Tap {
  int i0, i1;
  double w;
};

Tap TapAt(double p, int count, bool linear) {
  if (p < 0) p = 0;
  if (p > count - 1) p = count - 1;
  if (!linear) {
    int i = static_cast<int>(p + 0.5);
    return Tap{i, i, 0};
  }
  int i0 = static_cast<int>(p);
  int i1 = i0 + 1 < count ? i0 + 1 : i0;
  return Tap{i0, i1, p - i0};
}

template <class Sample>
Ipp8u Blend(const Tap& tx, const Tap& ty, Sample sample) {
  double top = sample(tx.i0, ty.i0) * (1 - tx.w) + sample(tx.i1, ty.i0) * tx.w;
  double bottom = sample(tx.i0, ty.i1) * (1 - tx.w) + sample(tx.i1, ty.i1) * tx.w;
  return Clamp(static_cast<int>(top * (1 - ty.w) + bottom * ty.w + 0.5));
}

// Chroma of the destination pair whose centre maps to source luma position sx.
void ResizeChroma(const Source& s, double sx, const Tap& ty, Ipp8u* cb, Ipp8u* cr) {
  double k = (sx - 0.5) / 2;  // position on the chroma grid
  int cbCount = (s.width + 1) / 2, crCount = s.width / 2;
  *cb = Blend(TapAt(k, cbCount, s.linear), ty, [&](int i, int y) { return s.Chroma(i, y, 1); });
  *cr = crCount ? Blend(TapAt(k, crCount, s.linear), ty, [&](int i, int y) { return s.Chroma(i, y, 3); }) : 128;
}

void ResizeRow(const Source& s, Ipp8u* dst, int dstWidth, double sy, double xFactor) {
  Tap ty = TapAt(sy, s.height, s.linear);
  for (int x = 0; x < dstWidth; x += 2) {
    auto luma = [&](int i, int y) { return s.Luma(i, y); };
    dst[2 * x] = Blend(TapAt((x + 0.5) / xFactor - 0.5, s.width, s.linear), ty, luma);
    Ipp8u cb = 0, cr = 0;
    ResizeChroma(s, (x + 1) / xFactor - 0.5, ty, &cb, &cr);
    dst[2 * x + 1] = cb;
    if (x + 1 == dstWidth) break;  // trailing pixel of an odd row
    dst[2 * x + 2] = Blend(TapAt((x + 1.5) / xFactor - 0.5, s.width, s.linear), ty, luma);
    dst[2 * x + 3] = cr;
  }
}

IppStatus Check(const Ipp8u* src, IppiSize srcSize, int srcStep, IppiRect roi, Ipp8u* dst, int dstStep,
                IppiSize dstSize, double xFactor, double yFactor, int interpolation) {
  IppStatus status = CheckImage(src, srcStep, srcSize.width * 2, dst, dstStep, dstSize.width * 2, dstSize);
  if (status != ippStsNoErr) return status;
  if (srcSize.width <= 0 || srcSize.height <= 0 || roi.width <= 0 || roi.height <= 0) return ippStsSizeErr;
  if (roi.x < 0 || roi.y < 0 || roi.x + roi.width > srcSize.width || roi.y + roi.height > srcSize.height)
    return ippStsSizeErr;
  if (!(xFactor > 0) || !(yFactor > 0) || !std::isfinite(xFactor) || !std::isfinite(yFactor))
    return ippStsResizeFactorErr;
  if (interpolation != IPPI_INTER_NN && interpolation != IPPI_INTER_LINEAR) return ippStsInterpolationErr;
  if (roi.x % 2) return ippStsSizeErr;  // a region must start on a pixel pair
  return ippStsNoErr;
}

}  // namespace

extern "C" IppStatus ippiResizeYUV422_8u_C2R(const Ipp8u* pSrc, IppiSize srcSize, int srcStep, IppiRect srcRoi,
                                             Ipp8u* pDst, int dstStep, IppiSize dstRoiSize, double xFactor,
                                             double yFactor, int interpolation) {
  IppStatus status = Check(pSrc, srcSize, srcStep, srcRoi, pDst, dstStep, dstRoiSize, xFactor, yFactor, interpolation);
  if (status != ippStsNoErr) return status;
  Source s{Row(pSrc, srcStep, srcRoi.y) + 2 * srcRoi.x, srcStep, srcRoi.width, srcRoi.height,
           interpolation == IPPI_INTER_LINEAR};
  for (int y = 0; y < dstRoiSize.height; ++y) {
    ResizeRow(s, Row(pDst, dstStep, y), dstRoiSize.width, (y + 0.5) / yFactor - 0.5, xFactor);
  }
  return ippStsNoErr;
}
