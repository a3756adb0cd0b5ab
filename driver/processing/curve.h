// The tone and weight curve engine: builds a logarithmic tone curve and a tanh weight curve,
// fits each with piecewise-linear pieces under a budget of 32 knots and allocates its planes.
#pragma once

#include "lumacap.h"

#define NR_SEGMENTS 16
#define NR_SEGMENT_LENGTH 16
#define NR_MAX_KNOTS 32
#define NR_RAMP_LENGTH 257
#define NR_PLANE_COUNT 26  // one of 460,800, eight of 1,843,200, five of 2,560, twelve of 115,200

typedef struct _NR_FIT {
  USHORT Segments[NR_SEGMENTS];  // bits 8-9: piece exponent e; bits 0-4: index of the first knot
  USHORT Knots[NR_MAX_KNOTS];
} NR_FIT;

// The table of work planes and the expanded curves.
typedef struct _NR_WORK_TABLE {
  PUCHAR Planes[NR_PLANE_COUNT];
  USHORT ToneCurve[256];    // the tone fit expanded
  USHORT WeightCurve[256];  // the weight fit expanded
  UCHAR Reserved[3800 - NR_PLANE_COUNT * sizeof(PUCHAR) - 2 * 256 * sizeof(USHORT)];
} NR_WORK_TABLE;
static_assert(sizeof(NR_WORK_TABLE) == 3800, "the work-plane table is 3,800 bytes");

typedef struct _NR_PARAMS {
  int Enabled;
  int Param[12];  // parameters 1..12, clamped to their ranges
  int PresetA;
  int PresetB;
  int PresetC;
  int PresetD;
  int Zero;
  int InvSqrt[4];  // 4096 / sqrt(3), sqrt(5), sqrt(7), sqrt(9)
  int Mode;
  NR_FIT ToneFit;
  NR_FIT WeightFit;
  PUCHAR pPlane;  // the 921,600-byte plane
  int RampA[NR_RAMP_LENGTH];
  int RampB[NR_RAMP_LENGTH];
  NR_WORK_TABLE* pWorkPlanes;  // NULL until allocated
} NR_PARAMS;

typedef struct _NR_CONTEXT {
  NR_PARAMS* pParams;
  PUCHAR pArgs;  // one-byte argument block handed to the routines
  int bInitialized;
} NR_CONTEXT;

// A new engine with its curves fitted and planes allocated; NULL when the context itself
// cannot be allocated. A later failed allocation leaves the engine without that part.
NR_CONTEXT* NR_Create(void);
// Frees whatever the engine holds; NULL is ignored.
void NR_Destroy(NR_CONTEXT* context);

// The steps, exposed for the tests.
// tone and weight sampled at j / 256, j = 0..256.
void NR_BuildCurves(int tone[NR_RAMP_LENGTH], int weight[NR_RAMP_LENGTH], float a, float b);
// Fits both curves into params->ToneFit and params->WeightFit.
void NR_FitCurves(NR_PARAMS* params, const int tone[NR_RAMP_LENGTH], const int weight[NR_RAMP_LENGTH]);
// err[s][e]: error of segment s approximated by 2^e equal pieces.
void NR_SegmentFitError(const int curve[NR_RAMP_LENGTH], int err[NR_SEGMENTS][4]);
// Chooses an exponent per segment (at most 32 pieces in all) with the least total error, the
// first such choice in exponent order where several tie; returns that total, or INT_MAX when
// no choice completes.
int NR_FitSegments(const int err[NR_SEGMENTS][4], int exponents[NR_SEGMENTS]);
void NR_StoreToneFit(NR_FIT* fit, const int tone[NR_RAMP_LENGTH], const int exponents[NR_SEGMENTS]);
void NR_StoreWeightFit(NR_FIT* fit, const int weight[NR_RAMP_LENGTH], const int exponents[NR_SEGMENTS]);
void NR_ExpandCurveFromZero(const NR_FIT* fit, USHORT out[256]);
void NR_ExpandCurve(const NR_FIT* fit, USHORT out[256]);
void NR_BuildRamps(NR_PARAMS* params);
