// Temporal noise reduction: blends each processed frame with the previous one where they
// differ little. Parameters come from the low-light control.
#pragma once

#include "lumacap.h"

struct _NR_CONTEXT;

#define TNR_KNOT_COUNT 9
#define TNR_MAX_WEIGHT 32

typedef struct _TNR_PARAMS {
  UCHAR Mode;          // low-light mode value (lowest bit: low-light mode allowed)
  USHORT Reserved0;
  UCHAR ThresholdU;    // chroma difference threshold for U
  UCHAR ThresholdV;    // chroma difference threshold for V
  UCHAR Reserved1;
  UCHAR StrongWeight;  // weight of the current frame in 32nds where the difference is small
  UCHAR WeakWeight;    // weight of the current frame in 32nds where the difference is moderate
  UCHAR Knots[TNR_KNOT_COUNT];  // luma thresholds at brightness 0, 32, ..., 256
} TNR_PARAMS;

// Entry i of a table is 1 when an absolute chroma difference of i passes.
typedef struct _TNR_TABLES {
  struct _NR_CONTEXT* pNrContext;  // the curve engine
  UCHAR StrongU[256];
  UCHAR StrongV[256];
  UCHAR WeakU[256];
  UCHAR WeakV[256];
} TNR_TABLES;

// Size of the block CShell_Create allocates for the tables.
#define TNR_TABLES_BLOCK_SIZE 1568
static_assert(sizeof(TNR_TABLES) <= TNR_TABLES_BLOCK_SIZE, "TNR_TABLES outgrew its block");

// Driver-wide: the knots as last set, the luma threshold curve, and the restart request
// (1 at load; the next step of any device restarts from its current frame).
extern int g_TnrKnots[TNR_KNOT_COUNT];
extern int g_TnrThresholdCurve[256];
extern UCHAR g_bResetTnrReference;

// Row paths of TNR_Process, narrowest first. The widest the CPU runs is taken, but none
// wider than g_TnrWidestPath (TNR_PATH_AVX512 at load; tests lower it to compare paths).
#define TNR_PATH_PLAIN 0
#define TNR_PATH_AVX2 1
#define TNR_PATH_AVX512 2
extern int g_TnrWidestPath;

struct CShell;

// Builds the threshold curve and the chroma tables from the shell's TnrParams.
void TNR_SetParameters(CShell* shell);
// Blends the working frame (w x h, planar 4:2:0) with the reference.
void TNR_Process(CShell* shell, int w, int h);
