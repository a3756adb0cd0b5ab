// Vector rows of the linear resize, chosen at run time. Each does whole groups of a row
// and returns how many destination samples it wrote; the caller's plain loop, which
// computes the same values, finishes the row.
#pragma once

#include "ippbase.h"

// True when the AVX2 rows may run on this CPU.
bool ResizeRows_HasAvx2();

// out[x] = (r0[2x] + r0[2x + 1] + r1[2x] + r1[2x + 1] + 2) >> 2 for whole groups of 32 x.
int ResizeRows_HalveAvx2(const Ipp8u* r0, const Ipp8u* r1, Ipp8u* out, int width);
