// Vector rows of the linear resize, chosen at run time. Each does whole groups of a row
// and returns how many destination samples it wrote; the caller's plain loop, which
// computes the same values, finishes the row.
#pragma once

#include <cstdint>

#include "ippbase.h"

// True when the AVX2 rows may run on this CPU.
bool ResizeRows_HasAvx2();

// out[x] = (r0[2x] + r0[2x + 1] + r1[2x] + r1[2x + 1] + 2) >> 2 for whole groups of 32 x.
int ResizeRows_HalveAvx2(const Ipp8u* r0, const Ipp8u* r1, Ipp8u* out, int width);

// out[x] = r0[x] (256 - fy) + r1[x] fy for whole groups of 16 x.
int ResizeRows_BlendRowsAvx2(const Ipp8u* r0, const Ipp8u* r1, unsigned fy, uint16_t* out, int width);

// Horizontal blend of a row of 16-bit values, 16 destination samples per group, from tables
// the caller prepares per block of four samples: base[b] is the first source index the block
// reads, masks holds 16 byte-shuffle indexes per block picking each sample's pair from the
// eight values at row + base[b], weights holds the pairs (256 - f, f). Within a group of four
// blocks the masks and weights stand in the order 0, 2, 1, 3. Writes
// out[x] = (a (256 - f) + b f + 32768) >> 16 for `groups` groups and returns 16 x groups.
int ResizeRows_BlendColumnsAvx2(const uint16_t* row, const Ipp32s* base, const Ipp8u* masks, const Ipp16s* weights,
                                Ipp8u* out, int groups);
