// Vector row functions of the frame-processing hot loops, with the CPU check that selects
// them. Each row function does the part of a row it can do in whole vectors and returns how
// much it did; the caller finishes the row with its plain loop, which computes the same
// values. On a CPU without the instructions (or another architecture) nothing is done
// here and the plain loops do all the work.
#pragma once

#include <cstddef>

#include "lumacap.h"

// True when the AVX2 row functions may run on this CPU.
bool Simd_HasAvx2(void);
// True when the AVX-512 row functions (BW, VL and VBMI byte permutes) may run on this CPU.
bool Simd_HasAvx512(void);

// I420 to BGR24 of contiguous samples: y holds 2 x pairs luma samples, u and v one chroma
// sample per pair. Converts whole groups of 16 pixels and returns the pairs done.
int Simd_RgbRowContiguousAvx2(const UCHAR* y, const UCHAR* u, const UCHAR* v, int pairs, UCHAR* out);

// YUY2 to planes: the luma of `pairs` pixel pairs to y and, when u is not null, their chroma
// to u and v. Converts whole groups of 8 pairs and returns the pairs done.
int Simd_UnpackYuy2RowAvx2(const UCHAR* in, int pairs, UCHAR* y, UCHAR* u, UCHAR* v);

// --- I420 -> YUY2 pack ----------------------------------------------------------------------------

// A frame to pack: Rows rows of Pairs pixel pairs. Row i reads luma row i and chroma row i / 2
// of the planes and is written to Out + i x OutStride (a negative stride flips the frame).
// The output does not overlap the planes.
typedef struct _SIMD_PACK_FRAME {
  const UCHAR* Y;
  const UCHAR* U;
  const UCHAR* V;
  size_t LumaStride;
  size_t ChromaStride;
  int Pairs;
  int Rows;
  PUCHAR Out;
  ptrdiff_t OutStride;
} SIMD_PACK_FRAME;

// Packs every row in groups of 16 pairs, a row's last group overlapping the one before it
// when Pairs is not a multiple of 16. Returns the rows done: Rows, or 0 when a row is
// narrower than one group.
int Simd_PackYuy2FrameAvx2(const SIMD_PACK_FRAME* frame);
// Packs every row in groups of 32 pairs, a row's last group masked. Returns Rows.
int Simd_PackYuy2FrameAvx512(const SIMD_PACK_FRAME* frame);

// --- Noise reduction ----------------------------------------------------------------------------

// The decision limits of one frame, in the form the vector rows test them.
typedef struct _SIMD_TNR_LIMITS {
  UCHAR Knots[9];  // the threshold curve at brightness 0, 32, ..., 256 (linear between)
  int StrongU;     // a chroma difference passes its table when below these counts (0..256)
  int StrongV;
  int WeakU;
  int WeakV;
  UCHAR Strong;    // weights, 0..32
  UCHAR Weak;
  // A luma difference passes the strong (weak) test when below entry max(cur, ref); the
  // AVX-512 rows look these up instead of interpolating the knots.
  alignas(64) UCHAR StrongBelow[256];
  alignas(64) UCHAR WeakBelow[256];
  UCHAR UpperFlat;  // 1 when both tables are the same from entry 127 on
  // (w e + 16) >> 5 for the strong (weak) weight w and a difference e of -64..63, at e & 127.
  alignas(64) signed char StrongStep[128];
  alignas(64) signed char WeakStep[128];
} SIMD_TNR_LIMITS;

// Two luma rows (2i, 2i + 1) of the current and reference frames and the chroma row i they
// share, and where the results are also written (Out* all null: nowhere). Reference and
// current may be the same frame, and the outputs may be the reference: every sample is
// read before its own result is written, and no other.
typedef struct _SIMD_TNR_PAIR {
  PUCHAR YA;
  PUCHAR YB;
  const UCHAR* RefA;
  const UCHAR* RefB;
  PUCHAR U;
  PUCHAR V;
  const UCHAR* RefU;
  const UCHAR* RefV;
  PUCHAR OutA;
  PUCHAR OutB;
  PUCHAR OutU;
  PUCHAR OutV;
} SIMD_TNR_PAIR;

// How a row pair decides besides its own chroma. RowAFlags < 0: row A decides on its own
// chroma and blends it; otherwise row A decides on these flags (bit 0 strong, bit 1 weak)
// and blends no chroma. Column 0 decides on FirstA and FirstB and blends no chroma.
typedef struct _SIMD_TNR_RULE {
  int RowAFlags;
  int FirstA;
  int FirstB;
} SIMD_TNR_RULE;

// Noise reduction of a row pair from column 0 in groups of 32; returns the first column
// not done.
int Simd_TnrPairAvx2(const SIMD_TNR_LIMITS* limits, const SIMD_TNR_PAIR* pair, int width, const SIMD_TNR_RULE* rule);
// Noise reduction of a whole frame: pairs row pairs, each whole in groups of 64 columns (the
// last one partial), first and each next one two luma rows (width / 2 chroma samples)
// further on in every plane. Each pair follows the rule of its place in the frame (row 0,
// column 0), read from the chroma counts. Decides on StrongBelow and WeakBelow, which must
// not exceed 64, and blends luma by the step tables; returns width.
int Simd_TnrFrameAvx512(const SIMD_TNR_LIMITS* limits, const SIMD_TNR_PAIR* first, int width, int pairs);
