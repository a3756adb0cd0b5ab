// Base types and status codes of the image primitives.
#pragma once

#include <cstdint>

typedef uint8_t Ipp8u;
typedef int16_t Ipp16s;
typedef int32_t Ipp32s;
typedef float Ipp32f;
typedef double Ipp64f;

struct IppiSize {
  int width;
  int height;
};

struct IppiRect {
  int x;
  int y;
  int width;
  int height;
};

// Negative values are errors, 0 is success, positive values are warnings.
enum IppStatus : int {
  ippStsResizeFactorErr = -23,
  ippStsInterpolationErr = -22,
  ippStsStepErr = -14,
  ippStsNullPtrErr = -8,
  ippStsSizeErr = -6,
  ippStsNoMemErr = -4,
  ippStsErr = -2,
  ippStsNoErr = 0,
};

// Interpolation modes of the resize functions.
enum {
  IPPI_INTER_NN = 1,
  IPPI_INTER_LINEAR = 2,
};
