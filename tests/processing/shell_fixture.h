// A fresh kernel and one processing object per case, with helpers to set its geometry and
// to fill and read planar 4:2:0 frames.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "../support/kernel_fixture.h"
#include "shell.h"

class ShellTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    shell_ = CShell_Create();
    ASSERT_NE(shell_, nullptr);
  }
  void TearDown() override {
    CShell_Destroy(shell_);
    KernelTest::TearDown();
  }

  // Crop window at (x, y) of w x h in a frame of fw x fh, output ow x oh, shifts (sx, sy).
  void SetGeometry(int fw, int fh, int x, int y, int w, int h, int ow, int oh, ULONG sx = 0, ULONG sy = 0) {
    const ULONG shifts[2] = {sx, sy};
    const int scales[2] = {128, 128};
    CShell_SetCropScale(shell_, fw * 2, fh, fw, fh, x, y, w, h, ow, oh, shifts, scales, 0);
  }

  void Bind(std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    CShell_SetBuffers(shell_, static_cast<ULONG>(in.size()), in.data(), out.data());
  }

  uint8_t* Work() { return shell_->pWorkFrame; }

  CShell* shell_ = nullptr;
};

// A deterministic byte pattern.
inline uint8_t Pattern(int a, int b, int seed) { return static_cast<uint8_t>((a * 31 + b * 17 + seed * 101) ^ (a * b)); }

// Fills a planar 4:2:0 frame of w x h at base with patterns.
inline void FillI420(uint8_t* base, int w, int h, int seed) {
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) base[r * w + c] = Pattern(r, c, seed);
  uint8_t* u = base + w * h;
  uint8_t* v = u + w * h / 4;
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      u[r * (w / 2) + c] = Pattern(r, c, seed + 1);
      v[r * (w / 2) + c] = Pattern(r, c, seed + 2);
    }
}
