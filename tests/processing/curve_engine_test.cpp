// The tone and weight curve engine: curves, fits, ramps and its memory.
#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <string>

#include "shell_fixture.h"

namespace {

class CurveTest : public KernelTest {};

TEST_F(CurveTest, CurvesAtTheirEnds) {
  int tone[NR_RAMP_LENGTH], weight[NR_RAMP_LENGTH];
  // Exponents of 1.0 for both curves. The tone curve must rise or stay level from sample 0 to 256,
  // and the weight curve must fall or stay level.
  NR_BuildCurves(tone, weight, 1.0f, 1.0f);
  EXPECT_EQ(tone[0], 0);
  EXPECT_EQ(tone[256], 256);
  // The expected midpoint is truncated: 256 * log2(1.5) is about 149.75, so tone[128] must be 149.
  EXPECT_EQ(tone[128], static_cast<int>(256 * std::log2(1.5)));
  EXPECT_EQ(weight[0], 256);
  EXPECT_EQ(weight[256], 130);
  for (int j = 1; j < NR_RAMP_LENGTH; ++j) {
    ASSERT_GE(tone[j], tone[j - 1]);
    ASSERT_LE(weight[j], weight[j - 1]);
  }
}

// Every choice of exponents with at most 32 pieces, in exponent order, without pruning: the
// least total and the first choice that reaches it.
struct BruteForce {
  // A table with four errors per segment, one for each exponent e, where exponent e costs 1 << e
  // pieces (1, 2, 4 or 8).
  const int (*err)[4];
  int choice[NR_SEGMENTS] = {};
  int best[NR_SEGMENTS] = {};
  // Replaced only by a strictly smaller total. Because the search runs depth first with e rising,
  // on a tie the first choice in exponent order is the one kept.
  int least = INT_MAX;

  void From(int seg, int pieces, int total) {
    // The budget is checked as a segment is entered, so a branch stops as soon as it passes 32
    // pieces, even partway through the segments.
    if (pieces > 32) return;
    if (seg == NR_SEGMENTS) {
      if (total < least) {
        least = total;
        std::copy(choice, choice + NR_SEGMENTS, best);
      }
      return;
    }
    for (int e = 0; e < 4; ++e) {
      choice[seg] = e;
      From(seg + 1, pieces + (1 << e), total + err[seg][e]);
    }
  }
};

void ExpectFitAsBruteForce(const int err[NR_SEGMENTS][4], const std::string& what) {
  int exps[NR_SEGMENTS];
  // The fit must match the search in both the total and every exponent. A different choice with
  // the same total still fails.
  const int total = NR_FitSegments(err, exps);
  BruteForce reference{err};
  reference.From(0, 0, 0);
  EXPECT_EQ(total, reference.least) << what;
  for (int i = 0; i < NR_SEGMENTS; ++i) EXPECT_EQ(exps[i], reference.best[i]) << what << " segment " << i;
}

TEST_F(CurveTest, FitFindsTheLeastErrorWithinTheBudget) {
  int tone[NR_RAMP_LENGTH], weight[NR_RAMP_LENGTH];
  NR_BuildCurves(tone, weight, 1.0f, 1.0f);
  for (const int* curve : {tone, weight}) {
    int err[NR_SEGMENTS][4], exps[NR_SEGMENTS];
    // Each curve gets its own error table. The fit's exponents are then checked against the
    // 32-piece budget, and its total against the sum of the chosen errors.
    NR_SegmentFitError(curve, err);
    const int total = NR_FitSegments(err, exps);
    int pieces = 0, sum = 0;
    for (int i = 0; i < NR_SEGMENTS; ++i) {
      pieces += 1 << exps[i];
      sum += err[i][exps[i]];
    }
    EXPECT_LE(pieces, 32);
    EXPECT_EQ(sum, total);
    ExpectFitAsBruteForce(err, curve == tone ? "tone" : "weight");
  }
}

// Where several choices reach the least error, the fit takes the first in exponent order (the
// stored knots depend on it): small random errors, full of ties, and errors that reward more
// pieces than the budget has.
TEST_F(CurveTest, FitTakesTheFirstOfEqualChoices) {
  std::mt19937 random(7);
  for (int round = 0; round < 12; ++round) {
    // The first six rounds draw errors from 0 to 3, which gives many ties. The later rounds draw
    // from 0 to 1000.
    const int top = round < 6 ? 3 : 1000;
    int err[NR_SEGMENTS][4];
    for (auto& row : err) {
      // In every third round the error is scaled by 4 - e (4, 3, 2, 1 for e = 0 to 3). Higher
      // exponents then look cheaper, which pushes the fit toward more pieces than the budget
      // allows.
      for (int e = 0; e < 4; ++e) row[e] = static_cast<int>(random() % (top + 1)) * (round % 3 == 2 ? 4 - e : 1);
    }
    ExpectFitAsBruteForce(err, "round " + std::to_string(round));
  }
}

TEST_F(CurveTest, SegmentErrorOfAStraightLineIsZero) {
  int line[NR_RAMP_LENGTH];
  // A straight ramp j up to sample 255. Sample 256 repeats 255.
  for (int j = 0; j < NR_RAMP_LENGTH; ++j) line[j] = j < 256 ? j : 255;
  int err[NR_SEGMENTS][4];
  NR_SegmentFitError(line, err);
  // Only segments 0 to 14 are checked. The last one holds the repeated end sample, where the ramp
  // bends.
  for (int s = 0; s < 15; ++s)
    for (int e = 0; e < 4; ++e) EXPECT_EQ(err[s][e], 0) << s << "," << e;
}

TEST_F(CurveTest, FitMayUseAll32PiecesAndLowersTheLastToneKnot) {
  int err[NR_SEGMENTS][4];
  for (auto& row : err) {
    row[0] = 10;
    row[1] = 0;
    row[2] = 0;
    row[3] = 0;
  }
  int exps[NR_SEGMENTS];
  // Exponent 0 costs 10 everywhere and higher exponents cost nothing. The least total is therefore
  // 0, and exponent 1 is the first zero-cost choice in exponent order.
  EXPECT_EQ(NR_FitSegments(err, exps), 0);
  for (int e : exps) EXPECT_EQ(e, 1);
  int tone[NR_RAMP_LENGTH], weight[NR_RAMP_LENGTH];
  NR_BuildCurves(tone, weight, 1.0f, 1.0f);
  NR_FIT fit{};
  NR_StoreToneFit(&fit, tone, exps);
  // The segment entry is expected to hold the exponent shifted by 8, or-ed with 30. With two
  // pieces per segment, 30 is 15 times 2.
  EXPECT_EQ(fit.Segments[15], (1 << 8) | 30);
  // Tone knots take each piece's end sample. Piece 30 of 8 samples ends at 248, and piece 31 ends
  // at 256.
  EXPECT_EQ(fit.Knots[30], tone[248]);
  EXPECT_EQ(fit.Knots[31], 254);  // tone[256] limited to 255, lowered by 1
  NR_FIT wfit{};
  NR_StoreWeightFit(&wfit, weight, exps);
  EXPECT_EQ(wfit.Knots[0], 255);  // weight[0] = 256, limited
  // Weight knots take each piece's start sample instead, so knot 31 is weight[248] and knot 0 is
  // weight[0].
  EXPECT_EQ(wfit.Knots[31], weight[248]);
}

TEST_F(CurveTest, EngineKnotsRampsAndMemory) {
  NR_CONTEXT* nr = NR_Create();
  ASSERT_NE(nr, nullptr);
  EXPECT_EQ(nr->bInitialized, 1);
  size_t bytes = 0;
  for (const auto& b : harness::nt::LivePool()) {
    EXPECT_EQ(b.type, PagedPool);
    // Sums the paged-pool blocks of 2560 bytes or more, leaving out the one whose size matches the
    // parameter block.
    if (b.size >= 2560 && b.size != sizeof(NR_PARAMS)) bytes += b.size;
  }
  EXPECT_EQ(bytes, 17527000u);
  const NR_PARAMS* p = nr->pParams;
  for (int k = 0; k < NR_MAX_KNOTS; ++k) {
    EXPECT_LE(p->ToneFit.Knots[k], 255);
    EXPECT_LE(p->WeightFit.Knots[k], 255);
  }
  EXPECT_EQ(p->RampA[50], 250);
  EXPECT_EQ(p->RampA[52], 255);
  EXPECT_EQ(p->RampB[0], 0);
  for (int i = 1; i <= 256; ++i) ASSERT_EQ(p->RampB[i], i);
  EXPECT_EQ(p->Param[6], 33);
  EXPECT_EQ(p->Mode, 2);
  const auto* filled = reinterpret_cast<const USHORT*>(p->pWorkPlanes->Planes[1]);
  EXPECT_EQ(filled[0], 256);
  // Checks the first and last 16-bit entries of a 1843200-byte plane.
  EXPECT_EQ(filled[1843200 / 2 - 1], 256);
  const USHORT* tone = p->pWorkPlanes->ToneCurve;
  EXPECT_EQ(tone[0], 0);
  for (int i = 1; i < 256; ++i) ASSERT_GE(tone[i], tone[i - 1]);
  NR_Destroy(nr);
}

TEST_F(CurveTest, FailedPlaneLeavesTheEngineWithoutPlanes) {
  // Fails only allocations of 115200 bytes. Creation still succeeds, but the engine is left with
  // no work planes.
  harness::nt::FailAllocationsWhere([](POOL_TYPE, ULONG, size_t size) { return size == 115200; });
  NR_CONTEXT* nr = NR_Create();
  ASSERT_NE(nr, nullptr);
  EXPECT_EQ(nr->pParams->pWorkPlanes, nullptr);
  NR_Destroy(nr);
  // Clears the fault so that later allocations succeed.
  harness::nt::ClearPoolFaults();
}

}  // namespace
