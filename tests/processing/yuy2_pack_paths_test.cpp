// The YUY2 pack by each row path (plain, AVX2, AVX-512) on the same frames: the output
// buffers, bytes past the frame included, are the same bytes. The plain loop is the
// reference; one case checks it against the byte order itself.
#include <iterator>

#include "shell_fixture.h"
#include "simd_rows.h"
#include "yuy2_pack.h"

namespace {

constexpr uint8_t kUntouched = 0xA5;
constexpr int kSlack = 80;  // bytes past the frame, more than one vector group of either path

struct PackCase {
  int w, h;
};

class Yuy2PackPathsTest : public ShellTest {
 protected:
  void TearDown() override {
    g_PackWidestPath = PACK_PATH_AVX512;
    ShellTest::TearDown();
  }

  // The output buffer (frame and slack, kUntouched where nothing was written) after one pack
  // of the patterned w x h working frame on the given path.
  std::vector<uint8_t> Pack(int path, int w, int h, int flip) {
    g_PackWidestPath = path;
    SetGeometry(w, h, 0, 0, w, h, w, h);
    CShell_SetFlip(shell_, flip);
    FillI420(Work(), w, h, w + h);
    std::vector<uint8_t> in(4), out(static_cast<size_t>(w) * h * 2 + kSlack, kUntouched);
    Bind(in, out);
    CShell_I420ToYUY2(shell_);
    return out;
  }

  // The vector paths this CPU runs.
  static std::vector<int> VectorPaths() {
    std::vector<int> paths;
    if (Simd_HasAvx2()) paths.push_back(PACK_PATH_AVX2);
    if (Simd_HasAvx512()) paths.push_back(PACK_PATH_AVX512);
    return paths;
  }

  void ExpectPathsMatchPlain(const PackCase* cases, size_t n) {
    const std::vector<int> paths = VectorPaths();
    if (paths.empty()) GTEST_SKIP() << "the CPU has no vector rows";
    for (size_t i = 0; i < n; ++i) {
      const PackCase& c = cases[i];
      for (int flip : {0, 1}) {
        const std::vector<uint8_t> plain = Pack(PACK_PATH_PLAIN, c.w, c.h, flip);
        for (int path : paths) {
          SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " flip " << flip << " path " << path);
          const std::vector<uint8_t> vector = Pack(path, c.w, c.h, flip);
          ASSERT_EQ(vector.size(), plain.size());
          if (vector == plain) continue;
          for (size_t k = 0; k < plain.size(); ++k) {
            ASSERT_EQ(vector[k], plain[k]) << "byte " << k << " of row " << k / (2 * c.w) << " (row bytes "
                                           << 2 * c.w << ")";
          }
        }
      }
    }
  }
};

// Widths on both sides of the groups of 16 (AVX2) and 32 (AVX-512) pairs and of the first
// whole group, odd ones included (their last pixel has no pair and is left alone), with
// one to a few rows, odd counts included (the last row has no partner row).
TEST_F(Yuy2PackPathsTest, NarrowAndOddWidthsMatchThePlainLoop) {
  std::vector<PackCase> cases;
  const int widths[] = {1, 2, 3, 4, 14, 30, 31, 32, 33, 34, 46, 62, 63, 64, 65, 66, 94, 96, 98, 126, 127, 130};
  for (int w : widths)
    for (int h : {1, 2, 3, 5}) cases.push_back({w, h});
  ExpectPathsMatchPlain(cases.data(), cases.size());
}

TEST_F(Yuy2PackPathsTest, WideFramesMatchThePlainLoop) {
  const PackCase cases[] = {{190, 7},  {192, 6},  {194, 4},  {318, 9},   {352, 288},
                            {641, 3},  {640, 480}, {1280, 720}, {1282, 11}, {2048, 4}};
  ExpectPathsMatchPlain(cases, std::size(cases));
}

// The plain loop itself: Y0 U Y1 V per pair, each chroma row serving two output rows, rows
// reversed when flipped, an odd width's last pixel and everything past the frame left alone.
TEST_F(Yuy2PackPathsTest, PlainLoopWritesYuyvFromEachChromaRowTwice) {
  const PackCase cases[] = {{32, 16}, {7, 5}};
  for (const PackCase& c : cases)
    for (int flip : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " flip " << flip);
      const std::vector<uint8_t> out = Pack(PACK_PATH_PLAIN, c.w, c.h, flip);
      const uint8_t* y = Work();
      const uint8_t* u = y + c.w * c.h;
      const uint8_t* v = u + c.w * c.h / 4;
      const int cw = c.w / 2;
      for (int i = 0; i < c.h; ++i) {
        const uint8_t* row = &out[static_cast<size_t>(flip ? c.h - 1 - i : i) * 2 * c.w];
        for (int k = 0; k < cw; ++k) {
          ASSERT_EQ(row[4 * k], y[i * c.w + 2 * k]) << i << "," << k;
          ASSERT_EQ(row[4 * k + 1], u[(i / 2) * cw + k]) << i << "," << k;
          ASSERT_EQ(row[4 * k + 2], y[i * c.w + 2 * k + 1]) << i << "," << k;
          ASSERT_EQ(row[4 * k + 3], v[(i / 2) * cw + k]) << i << "," << k;
        }
        for (int b = 4 * cw; b < 2 * c.w; ++b) ASSERT_EQ(row[b], kUntouched) << i << "," << b;
      }
      for (size_t k = static_cast<size_t>(c.w) * c.h * 2; k < out.size(); ++k) ASSERT_EQ(out[k], kUntouched) << k;
    }
}

}  // namespace
