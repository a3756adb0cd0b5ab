// Image primitives.
//
// Colour: BT.601 with video-range YCbCr (Y 16..235, Cb/Cr 16..240); BGR bytes are in
// memory order B, G, R (and A for four channels). YCbCr 4:2:2 is packed YUY2 (Y0 Cb
// Y1 Cr per pixel pair). A pair's chroma is the rounded mean of its two pixels'.
// Odd widths: a 4:2:2 row holds exactly 2 x width bytes, so its trailing pixel has
// Y and Cb only. Writing, that Cb is the pixel's own; reading, the pixel takes the
// Cr of the pair before it (128 for a one-pixel row).
// Steps are in bytes and may be negative (the pointer then names the last row in
// memory); |step| must hold a row. Errors: NULL pointers ippStsNullPtrErr, an empty
// or negative size ippStsSizeErr, a short step ippStsStepErr.
#pragma once

#include "ippbase.h"

extern "C" {

IppStatus ippiBGRToYCbCr422_8u_C3C2R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize);
// Four-channel source; the alpha byte is ignored.
IppStatus ippiBGRToYCbCr422_8u_AC4C2R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize);
IppStatus ippiYCbCr422ToBGR_8u_C2C3R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize);
// Four-channel destination with every alpha byte set to aval.
IppStatus ippiYCbCr422ToBGR_8u_C2C4R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roiSize,
                                     Ipp8u aval);

// Resizes the srcRoi part of a YUY2 image into dstRoiSize. Destination pixel x maps
// to source x' = (x + 0.5) / xFactor - 0.5 from the ROI's origin, clamped to the ROI
// (rows alike); luma and each chroma channel are interpolated on their own sample
// grids (a pair's chroma sits at the pair's centre). interpolation: IPPI_INTER_NN or
// IPPI_INTER_LINEAR (else ippStsInterpolationErr); factors must be > 0
// (ippStsResizeFactorErr); the ROI must lie inside srcSize (ippStsSizeErr).
IppStatus ippiResizeYUV422_8u_C2R(const Ipp8u* pSrc, IppiSize srcSize, int srcStep, IppiRect srcRoi, Ipp8u* pDst,
                                  int dstStep, IppiSize dstRoiSize, double xFactor, double yFactor, int interpolation);

}  // extern "C"
