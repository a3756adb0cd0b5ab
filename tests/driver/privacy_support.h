// What the privacy tests share: the privacy picture brought to a picture's size by a bilinear
// resize written here (independent of the driver's own), luma PSNR against it, the luma of a
// snapshot file, and cameras whose frames take the driver's different paths.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "picture_support.h"
#include "shell.h"

namespace privacy {

using picture::Luma;

// Luma PSNR against the privacy picture: at least kShowsPrivacy for the privacy picture (the
// resizes differ only in rounding, JPEG adds a little), below kShowsScene for anything else.
inline constexpr double kShowsPrivacy = 30.0;
inline constexpr double kShowsScene = 20.0;

// The privacy picture's luma, 640 x 480, brought to w x h bilinearly with pixel centres aligned.
inline Luma PrivacyLuma(int w, int h) {
  auto axis = [](int i, int from, int to, int* a, int* b, double* f) {
    const double at = std::clamp((i + 0.5) * from / to - 0.5, 0.0, from - 1.0);
    *a = static_cast<int>(at);
    *b = std::min(*a + 1, from - 1);
    *f = at - *a;
  };
  Luma out(static_cast<size_t>(w) * h);
  for (int r = 0; r < h; ++r) {
    int y0, y1;
    double fy;
    axis(r, PRIVACY_HEIGHT, h, &y0, &y1, &fy);
    for (int c = 0; c < w; ++c) {
      int x0, x1;
      double fx;
      axis(c, PRIVACY_WIDTH, w, &x0, &x1, &fx);
      auto at = [](int y, int x) { return double(g_PrivacyPicture[y * PRIVACY_WIDTH + x]); };
      const double top = at(y0, x0) * (1 - fx) + at(y0, x1) * fx;
      const double bottom = at(y1, x0) * (1 - fx) + at(y1, x1) * fx;
      out[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
    }
  }
  return out;
}

inline double Psnr(const Luma& a, const Luma& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

inline double PrivacyPsnr(ULONG fourcc, const std::vector<uint8_t>& data, int w, int h) {
  return Psnr(picture::LumaOf(fourcc, data.data(), data.size(), w, h), PrivacyLuma(w, h));
}

// The small YUY2 camera has no transport stream, whose interface would announce dedicated
// stills: its stills are taken from the video, in every format the video pin offers.
inline constexpr char kSmallYuy2[] = R"({"descriptors": {"transport_stream": null, "video": {"still_method": 1, "formats": [
  {"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [333333]},
                              {"width": 320, "height": 240, "intervals": [333333]}]}]}}})";
inline constexpr char kMjpegOnly[] = R"({"descriptors": {"video": {"formats": [
  {"type": "mjpeg", "frames": [{"width": 640, "height": 480, "intervals": [333333]},
                               {"width": 320, "height": 240, "intervals": [333333]}]}]}}})";
inline constexpr char kRawTransfer[] = R"({"chip": {"large_transfer": false}, "descriptors": {"video": {"formats": [
  {"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [333333]},
                              {"width": 320, "height": 240, "intervals": [333333]}]}]}}})";

// The luma of the pixels of a snapshot file (24-byte header, then the picture in the format
// its header names; RGB24 bottom-up).
inline Luma SnapshotLuma(const std::vector<uint8_t>& file, int w, int h) {
  if (file.size() < 24) return {};
  const ULONG fourcc = file[2] == 2 ? FOURCC_YUY2 : file[2] == 1 ? FOURCC_I420 : picture::kRgb24;
  return picture::LumaOf(fourcc, file.data() + 24, file.size() - 24, w, h);
}

}  // namespace privacy
