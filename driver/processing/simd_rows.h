// Vector row functions of the frame-processing hot loops, with the CPU check that selects
// them. Each row function does the part of a row it can do in whole vectors and returns how
// much it did; the caller finishes the row with its plain loop, which computes the same
// values. On a CPU without the instructions (or another architecture) nothing is done
// here and the plain loops do all the work.
#pragma once

#include "lumacap.h"

// True when the AVX2 row functions may run on this CPU.
bool Simd_HasAvx2(void);

// I420 to BGR24 of contiguous samples: y holds 2 x pairs luma samples, u and v one chroma
// sample per pair. Converts whole groups of 16 pixels and returns the pairs done.
int Simd_RgbRowContiguousAvx2(const UCHAR* y, const UCHAR* u, const UCHAR* v, int pairs, UCHAR* out);
