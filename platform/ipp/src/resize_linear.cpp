// Linear resize of one 8-bit plane with pixel centres aligned and the border replicated.
//
// Each destination row blends two source rows vertically into a row of 16-bit values
// scaled by 256, then each destination pixel blends two of those horizontally. Weights are
// the 8-bit fractions of the source position rounded to 1/256 pixel, so the result is
// (a(1-fx)(1-fy) + b fx(1-fy) + c(1-fx)fy + d fx fy) rounded once. An exact halving falls
// on the pixel boundaries (all weights one half) and is computed as the 2 x 2 mean directly.
#include <cstdint>
#include <cstring>

#include "ippframe.h"
#include "resize_rows.h"

struct IppiResizeSpec_32f {
  IppiSize src;
  IppiSize dst;
  int initialised;
};

namespace {

// Position of destination pixel i in the source in 1/256 pixels, rounded, centres aligned:
// (i + 0.5) x src / dst - 0.5, clamped to [0, src - 1]. Bits 8 and up are the sample index,
// bits 0-7 the weight of the next sample.
int64_t SourcePosition(int i, int src, int dst) {
  const int64_t den = 2 * static_cast<int64_t>(dst);
  int64_t p = ((2 * static_cast<int64_t>(i) + 1) * src * 256 - dst * 256 + dst) / den;
  if (p < 0) return 0;
  int64_t last = static_cast<int64_t>(src - 1) << 8;
  return p > last ? last : p;
}

// Work buffer layout: x index table (int32 per destination column), x weight table (uint8
// per column, padded to 4), the vector blend's block tables (see ColumnBlocks), one source
// row of uint16 plus one replicated sample and the tail a vector block may read past it.
constexpr int kBlockRead = 8;  // uint16 values one block of four destination samples loads
size_t IndexBytes(int dstW) { return static_cast<size_t>(dstW) * sizeof(int32_t); }
size_t WeightBytes(int dstW) { return (static_cast<size_t>(dstW) + 3) & ~size_t(3); }
size_t GroupBytes(int dstW) { return static_cast<size_t>(dstW / 16) * 4 * (sizeof(int32_t) + 16 + 16); }
size_t RowBytes(int srcW) { return (static_cast<size_t>(srcW) + kBlockRead) * sizeof(uint16_t); }

struct ColumnTables {
  int32_t* base;     // first source index of each block of four destination columns
  Ipp8u* masks;      // 16 shuffle indexes per block
  int16_t* weights;  // (256 - f, f) per destination column
};

ColumnTables ColumnTablesIn(Ipp8u* at, int dstW) {
  const size_t blocks = static_cast<size_t>(dstW / 16) * 4;
  auto* base = reinterpret_cast<int32_t*>(at);
  Ipp8u* masks = at + blocks * sizeof(int32_t);
  return {base, masks, reinterpret_cast<int16_t*>(masks + blocks * 16)};
}

// Fills the block tables of the vector blend for whole groups of 16 columns and returns the
// number of groups, or 0 when a block's samples do not fit the eight values it loads (a
// shrink by about two or more).
int ColumnBlocks(const int32_t* xi, const Ipp8u* xf, int dstW, ColumnTables t) {
  static constexpr int kOrder[4] = {0, 2, 1, 3};  // blocks paired by lane for the packing
  const int groups = dstW / 16;
  for (int g = 0; g < groups; ++g) {
    for (int slot = 0; slot < 4; ++slot) {
      const int block = 4 * g + kOrder[slot], x0 = 4 * block;
      if (xi[x0 + 3] + 1 - xi[x0] >= kBlockRead) return 0;
      t.base[block] = xi[x0];
      Ipp8u* mask = t.masks + static_cast<size_t>(4 * g + slot) * 16;
      int16_t* weight = t.weights + static_cast<size_t>(4 * g + slot) * 8;
      for (int k = 0; k < 4; ++k) {
        const int at = 2 * (xi[x0 + k] - xi[x0]);
        for (int b = 0; b < 4; ++b) mask[4 * k + b] = static_cast<Ipp8u>(at + b);
        weight[2 * k] = static_cast<int16_t>(256 - xf[x0 + k]);
        weight[2 * k + 1] = static_cast<int16_t>(xf[x0 + k]);
      }
    }
  }
  return groups;
}

void BlendRows(const Ipp8u* r0, const Ipp8u* r1, unsigned fy, uint16_t* out, int width, bool vector) {
  unsigned f0 = 256 - fy;
  for (int x = vector ? ResizeRows_BlendRowsAvx2(r0, r1, fy, out, width) : 0; x < width; ++x)
    out[x] = static_cast<uint16_t>(r0[x] * f0 + r1[x] * fy);
  for (int x = width; x < width + kBlockRead; ++x) out[x] = out[width - 1];
}

void BlendColumns(const uint16_t* row, const int32_t* xi, const Ipp8u* xf, Ipp8u* out, int width, int x) {
  for (; x < width; ++x) {
    unsigned f = xf[x];
    unsigned v = row[xi[x]] * (256 - f) + row[xi[x] + 1] * f;
    out[x] = static_cast<Ipp8u>((v + 32768) >> 16);
  }
}

void HalveRow(const Ipp8u* r0, const Ipp8u* r1, Ipp8u* out, int width, bool vector) {
  for (int x = vector ? ResizeRows_HalveAvx2(r0, r1, out, width) : 0; x < width; ++x) {
    unsigned s = r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1];
    out[x] = static_cast<Ipp8u>((s + 2) >> 2);
  }
}

void Halve(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, IppiSize dstSize) {
  const bool vector = ResizeRows_HasAvx2();
  for (int y = 0; y < dstSize.height; ++y) {
    const Ipp8u* r0 = src + static_cast<ptrdiff_t>(2 * y) * srcStep;
    HalveRow(r0, r0 + srcStep, dst + static_cast<ptrdiff_t>(y) * dstStep, dstSize.width, vector);
  }
}

void Bilinear(const Ipp8u* src, int srcStep, Ipp8u* dst, int dstStep, const IppiResizeSpec_32f* spec,
              Ipp8u* buffer) {
  const IppiSize s = spec->src;
  const IppiSize d = spec->dst;
  const bool vector = ResizeRows_HasAvx2();
  auto* xi = reinterpret_cast<int32_t*>(buffer);
  Ipp8u* xf = buffer + IndexBytes(d.width);
  const ColumnTables tables = ColumnTablesIn(xf + WeightBytes(d.width), d.width);
  auto* row = reinterpret_cast<uint16_t*>(xf + WeightBytes(d.width) + GroupBytes(d.width));
  for (int x = 0; x < d.width; ++x) {
    int64_t p = SourcePosition(x, s.width, d.width);
    xi[x] = static_cast<int32_t>(p >> 8);
    xf[x] = static_cast<Ipp8u>(p & 0xFF);
  }
  const int groups = vector ? ColumnBlocks(xi, xf, d.width, tables) : 0;
  for (int y = 0; y < d.height; ++y) {
    int64_t p = SourcePosition(y, s.height, d.height);
    int y0 = static_cast<int>(p >> 8);
    int y1 = y0 + 1 < s.height ? y0 + 1 : y0;
    BlendRows(src + static_cast<ptrdiff_t>(y0) * srcStep, src + static_cast<ptrdiff_t>(y1) * srcStep,
              static_cast<unsigned>(p & 0xFF), row, s.width, vector);
    Ipp8u* out = dst + static_cast<ptrdiff_t>(y) * dstStep;
    const int done =
        groups ? ResizeRows_BlendColumnsAvx2(row, tables.base, tables.masks, tables.weights, out, groups) : 0;
    BlendColumns(row, xi, xf, out, d.width, done);
  }
}

bool Positive(IppiSize size) { return size.width > 0 && size.height > 0; }

}  // namespace

extern "C" {

IppStatus ippiResizeGetSize_8u(IppiSize srcSize, IppiSize dstSize, IppiInterpolationType interpolation,
                               Ipp32u antialiasing, int* pSpecSize, int* pInitBufSize) {
  if (!pSpecSize || !pInitBufSize) return ippStsNullPtrErr;
  if (!Positive(srcSize) || !Positive(dstSize)) return ippStsSizeErr;
  if (interpolation != ippLinear || antialiasing != 0) return ippStsInterpolationErr;
  *pSpecSize = static_cast<int>(sizeof(IppiResizeSpec_32f));
  *pInitBufSize = 0;
  return ippStsNoErr;
}

IppStatus ippiResizeLinearInit_8u(IppiSize srcSize, IppiSize dstSize, IppiResizeSpec_32f* pSpec) {
  if (!pSpec) return ippStsNullPtrErr;
  if (!Positive(srcSize) || !Positive(dstSize)) return ippStsSizeErr;
  *pSpec = IppiResizeSpec_32f{srcSize, dstSize, 1};
  return ippStsNoErr;
}

IppStatus ippiResizeGetBufferSize_8u(const IppiResizeSpec_32f* pSpec, IppiSize dstSize, Ipp32u numChannels,
                                     int* pBufSize) {
  if (!pSpec || !pBufSize) return ippStsNullPtrErr;
  if (!pSpec->initialised || numChannels != 1) return ippStsErr;
  if (dstSize.width != pSpec->dst.width || dstSize.height != pSpec->dst.height) return ippStsSizeErr;
  size_t bytes = IndexBytes(dstSize.width) + WeightBytes(dstSize.width) + GroupBytes(dstSize.width) +
                 RowBytes(pSpec->src.width);
  *pBufSize = static_cast<int>(bytes);
  return ippStsNoErr;
}

IppStatus ippiResizeLinear_8u_C1R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiPoint dstOffset,
                                  IppiSize dstSize, IppiBorderType border, const Ipp8u*,
                                  const IppiResizeSpec_32f* pSpec, Ipp8u* pBuffer) {
  if (!pSrc || !pDst || !pSpec || !pBuffer) return ippStsNullPtrErr;
  if (!pSpec->initialised) return ippStsErr;
  if (border != ippBorderRepl) return ippStsErr;
  if (dstOffset.x != 0 || dstOffset.y != 0 || dstSize.width != pSpec->dst.width ||
      dstSize.height != pSpec->dst.height)
    return ippStsSizeErr;
  if (srcStep < pSpec->src.width || dstStep < dstSize.width) return ippStsStepErr;
  if (pSpec->src.width == 2 * dstSize.width && pSpec->src.height == 2 * dstSize.height) {
    Halve(pSrc, srcStep, pDst, dstStep, dstSize);
  } else {
    Bilinear(pSrc, srcStep, pDst, dstStep, pSpec, pBuffer);
  }
  return ippStsNoErr;
}

}  // extern "C"
