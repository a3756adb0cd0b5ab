// Image primitives on 8-bit planes: linear resize through a resize specification, planar
// YCbCr 4:2:0 to 4:2:2, absolute difference and plane copy; and the memory hooks through
// which the aligned allocations of ippsMalloc_8u reach their host's allocator.
#pragma once

#include <cstddef>

#include "ippbase.h"

struct IppiPoint {
  int x;
  int y;
};

typedef unsigned int Ipp32u;

enum IppiInterpolationType { ippNearest = IPPI_INTER_NN, ippLinear = IPPI_INTER_LINEAR };

enum IppiBorderType { ippBorderRepl = 1, ippBorderInMem = 6 };

// Opaque resize specification; its size comes from ippiResizeGetSize_8u.
struct IppiResizeSpec_32f;

extern "C" {

// --- Memory hooks ---------------------------------------------------------------------------------
typedef void* (*IppMallocHook)(size_t size);
// The calloc and realloc slots share one shape: (block or NULL, bytes).
typedef void* (*IppResizeHook)(void* p, size_t size);
typedef void (*IppFreeHook)(void* p);
// The hook table, in its order: malloc, calloc, realloc, free.
typedef struct {
  IppMallocHook pMalloc;
  IppResizeHook pCalloc;
  IppResizeHook pRealloc;
  IppFreeHook pFree;
} IppMemoryHooks;
// Installs the allocator behind ippsMalloc_8u (the malloc slot) and ippsFree (the free slot);
// NULL, or a NULL malloc or free slot, restores the C library's.
void ippSetMemoryHooks(const IppMemoryHooks* hooks);
// 64-byte aligned memory from the installed allocator; NULL for len <= 0 or when it fails.
Ipp8u* ippsMalloc_8u(int len);
void ippsFree(void* p);

// --- Linear resize ----------------------------------------------------------------------------------
// Sizes of the resize state (IppiResizeSpec_32f) and of its initialisation buffer. Only ippLinear without
// antialiasing is offered; sizes must be positive (ippStsSizeErr).
IppStatus ippiResizeGetSize_8u(IppiSize srcSize, IppiSize dstSize, IppiInterpolationType interpolation,
                               Ipp32u antialiasing, int* pSpecSize, int* pInitBufSize);
IppStatus ippiResizeLinearInit_8u(IppiSize srcSize, IppiSize dstSize, IppiResizeSpec_32f* pSpec);
IppStatus ippiResizeGetBufferSize_8u(const IppiResizeSpec_32f* pSpec, IppiSize dstSize, Ipp32u numChannels,
                                     int* pBufSize);
// Bilinear with pixel centres aligned (source x' = (x + 0.5) x src / dst - 0.5) and the
// border replicated. dstOffset must be (0, 0) and dstSize the destination size the resize state was made for.
IppStatus ippiResizeLinear_8u_C1R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiPoint dstOffset,
                                  IppiSize dstSize, IppiBorderType border, const Ipp8u* pBorderValue,
                                  const IppiResizeSpec_32f* pSpec, Ipp8u* pBuffer);

// --- Planes -------------------------------------------------------------------------------------------
// Planar 4:2:0 to planar 4:2:2: luma copied, each chroma row used for two rows. roiSize is
// the luma size (even).
IppStatus ippiYCbCr420ToYCbCr422_8u_P3R(const Ipp8u* pSrc[3], int srcStep[3], Ipp8u* pDst[3], int dstStep[3],
                                        IppiSize roiSize);
// pDst = |pSrc1 - pSrc2| per byte.
IppStatus ippiAbsDiff_8u_C1R(const Ipp8u* pSrc1, int src1Step, const Ipp8u* pSrc2, int src2Step, Ipp8u* pDst,
                             int dstStep, IppiSize roiSize);
IppStatus ippiCopy_8u_C1R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize);

}  // extern "C"
