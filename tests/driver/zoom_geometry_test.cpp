// Digital zoom and pan: the window, decimation, scales and limit flags handed to the processing
// object for the worked cases, the pan carried over and re-clamped, the geometries the crop and
// scale contexts refuse, stream start's resets, and the frames a zoomed stream delivers.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "capture_pin_support.h"
#include "shell.h"

namespace {

struct ZoomCase {
  const char* name;
  ULONG formatCode;
  BYTE largeTransfer;
  UCHAR cif;
  LONG hsclOffset;
  int width, height, zoom;
  // Expected:
  int flags;
  LONG maxZoom;
  int x, y, cw, ch;
  ULONG hshift, vshift;
  int hscale, vscale;
  LONG limitX, limitY;
  int rowBytes, rows;
};

const ZoomCase kCases[] = {
    {"Yuy2VgaNoZoom", STREAM_FORMAT_YUY2, 1, 0, 0, 640, 480, 0,
     ZOOM_AT_MIN | PAN_AT_LEFT | PAN_AT_RIGHT | PAN_AT_TOP | PAN_AT_BOTTOM, 86, 0, 0, 640, 480, 0, 0, 128, 128, 0, 0,
     1280, 480},
    {"Yuy2VgaZoom43", STREAM_FORMAT_YUY2, 1, 0, 0, 640, 480, 43, 0, 86, 106, 80, 425, 319, 0, 0, 85, 85, 106, 80, 1280,
     480},
    {"Yuy2QvgaTakesEverySecondSample", STREAM_FORMAT_YUY2, 1, 0, 0, 320, 240, 0, 0x1F, 86, 0, 0, 640, 480, 1, 1, 128,
     128, 0, 0, 1280, 480},
    {"Yuy2QqvgaTakesEveryFourthSample", STREAM_FORMAT_YUY2, 1, 0, 0, 160, 120, 0, 0x1F, 86, 0, 0, 640, 480, 2, 2, 128,
     128, 0, 0, 1280, 480},
    {"MjpegVgaZoomClampedToMax", STREAM_FORMAT_MJPEG, 1, 0, 0, 640, 480, 100, ZOOM_AT_MAX, 86, 214, 160, 210, 158, 0, 0,
     42, 42, 214, 160, 640, 480},
    {"Mjpeg720pNoZoom", STREAM_FORMAT_MJPEG, 1, 0, 0, 1280, 720, 0, 0x1F, 86, 0, 0, 1280, 720, 0, 0, 128, 128, 0, 0,
     1280, 720},
    {"CifViewAngle", STREAM_FORMAT_YUY2, 1, 1, 4, 352, 288, 0, ZOOM_AT_MIN | PAN_AT_TOP | PAN_AT_BOTTOM, 171, 12, 0,
     616, 477, 1, 1, 112, 106, 12, 0, 1280, 480},
    // Without the view-angle setting CIF takes the common scale of both axes.
    {"CifWithoutViewAngle", STREAM_FORMAT_YUY2, 1, 0, 4, 352, 288, 0, ZOOM_AT_MIN | PAN_AT_TOP | PAN_AT_BOTTOM, 64, 28,
     0, 583, 477, 1, 1, 106, 106, 28, 0, 1280, 480},
    // A small-transfer camera handles anything but YUY2 as one byte per pixel.
    {"SmallTransferI420IsPlanar", STREAM_FORMAT_I420, 0, 0, 0, 640, 480, 0, 0x1F, 86, 0, 0, 640, 480, 0, 0, 128, 128, 0,
     0, 640, 480},
    {"Wide360Rows", STREAM_FORMAT_YUY2, 1, 0, 0, 640, 360, 0, 0x1F, 86, 0, 0, 640, 360, 0, 0, 128, 128, 0, 0, 1280,
     360},
};

class ZoomGeometry : public StartedCameraTest {
 protected:
  void Configure(ULONG formatCode, BYTE largeTransfer, UCHAR cif = 0, LONG hsclOffset = 0) {
    camera->m_StreamFormatCode[0] = formatCode;
    camera->m_bLargeTransfer = largeTransfer;
    camera->m_bCifViewAngle = cif;
    camera->m_HSclOffset = hsclOffset;
    camera->m_PanX = camera->m_PanY = 0;
  }
  const SCALE_CONTEXT& Scale() const { return *camera->m_pShell->pScaleContext; }
  const CROP_CONTEXT& Crop() const { return *camera->m_pShell->pCropContext; }
};

TEST_F(ZoomGeometry, WorkedCasesGiveTheirWindowScalesAndFlags) {
  Start();
  for (const ZoomCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Configure(c.formatCode, c.largeTransfer, c.cif, c.hsclOffset);
    EXPECT_EQ(camera->UpdateZoomGeometry(c.width, c.height, c.zoom, 0, 0, FALSE, 0), c.flags);
    EXPECT_EQ(camera->m_MaxZoomLevel, c.maxZoom);
    EXPECT_EQ(camera->m_PanLimitX, c.limitX);
    EXPECT_EQ(camera->m_PanLimitY, c.limitY);
    const SCALE_CONTEXT& s = Scale();
    EXPECT_EQ((std::array{s.CropX, s.CropY, s.CropWidth, s.CropHeight}), (std::array{c.x, c.y, c.cw, c.ch}));
    EXPECT_EQ(s.HorizontalShift, static_cast<int>(c.hshift));
    EXPECT_EQ(s.VerticalShift, static_cast<int>(c.vshift));
    EXPECT_EQ(s.HorizontalScale, c.hscale);
    EXPECT_EQ(s.VerticalScale, c.vscale);
    EXPECT_EQ((std::array{s.FrameWidth, s.FrameHeight, s.OutputWidth, s.OutputHeight}),
              (std::array{1296, 1722, c.width, c.height}));
    EXPECT_EQ(Crop().RowBytes, c.rowBytes);
    EXPECT_EQ(Crop().Rows, c.rows);
  }
}

TEST_F(ZoomGeometry, PanIsClampedCarriedOverAndReclampedToTheNewLimits) {
  Start();
  Configure(STREAM_FORMAT_YUY2, 1);
  ASSERT_EQ(camera->UpdateZoomGeometry(640, 480, 43, 0, 0, FALSE, 0), 0);
  // A pan step of +200 stops at the right limit.
  EXPECT_EQ(camera->UpdateZoomGeometry(640, 480, 43, 200, 0, FALSE, 0), PAN_AT_RIGHT);
  EXPECT_EQ(camera->m_PanX, 106);
  EXPECT_EQ(Scale().CropX, 212);
  EXPECT_EQ(Scale().CropY, 80);
  // Relative calls add to the stored pan; absolute ones replace it.
  EXPECT_EQ(camera->UpdateZoomGeometry(640, 480, 43, -6, -200, FALSE, 0), PAN_AT_TOP);
  EXPECT_EQ((std::array{camera->m_PanX, camera->m_PanY}), (std::array<LONG, 2>{100, -80}));
  EXPECT_EQ((std::array{Scale().CropX, Scale().CropY}), (std::array{206, 0}));
  EXPECT_EQ(camera->UpdateZoomGeometry(640, 480, 43, -106, 80, FALSE, 1), PAN_AT_LEFT | PAN_AT_BOTTOM);
  EXPECT_EQ((std::array{Scale().CropX, Scale().CropY}), (std::array{0, 160}));
  // Less zoom, smaller limits: the carried pan is clamped again.
  EXPECT_EQ(camera->UpdateZoomGeometry(640, 480, 10, 0, 0, FALSE, 0), PAN_AT_LEFT | PAN_AT_BOTTOM);
  EXPECT_EQ(camera->m_PanLimitX, 24);  // window 590 x 443
  EXPECT_EQ((std::array{camera->m_PanX, camera->m_PanY}), (std::array<LONG, 2>{-24, 18}));
  EXPECT_EQ((std::array{Scale().CropX, Scale().CropY}), (std::array{0, 36}));
  // Odd origins round down to even ones: pan -1 from a centred window.
  EXPECT_EQ(camera->UpdateZoomGeometry(640, 480, 43, -1, -1, FALSE, 1), 0);
  EXPECT_EQ((std::array{Scale().CropX, Scale().CropY}), (std::array{106, 78}));
}

TEST_F(ZoomGeometry, RefusedGeometriesKeepTheContextsAndZeroSizesDoNothing) {
  Start();
  Configure(STREAM_FORMAT_MJPEG, 1);
  ASSERT_EQ(camera->UpdateZoomGeometry(1280, 720, 0, 0, 0, FALSE, 0), 0x1F);
  const SCALE_CONTEXT before = Scale();
  // 1920 pixels are wider than the working frame: the contexts keep the 720p geometry while
  // the members follow the request.
  EXPECT_EQ(camera->UpdateZoomGeometry(1920, 1080, 0, 0, 0, FALSE, 0), 0x1F);
  EXPECT_EQ(std::memcmp(&Scale(), &before, sizeof(before)), 0);
  EXPECT_EQ(Crop().RowBytes, 1280);
  EXPECT_EQ(camera->m_MaxZoomLevel, 86);
  // CIF at its largest zoom: the scales fall below 42 and are refused.
  Configure(STREAM_FORMAT_YUY2, 1, 1, 4);
  EXPECT_EQ(camera->UpdateZoomGeometry(352, 288, 171, 0, 0, FALSE, 0), ZOOM_AT_MAX);
  EXPECT_EQ(std::memcmp(&Scale(), &before, sizeof(before)), 0);

  camera->m_PanX = 7;
  camera->m_MaxZoomLevel = 5;
  EXPECT_EQ(camera->UpdateZoomGeometry(0, 480, 43, 1, 1, FALSE, 1), 0);
  EXPECT_EQ(camera->UpdateZoomGeometry(640, 0, 43, 1, 1, FALSE, 1), 0);
  EXPECT_EQ(camera->m_PanX, 7);
  EXPECT_EQ(camera->m_MaxZoomLevel, 5);
  EXPECT_EQ(std::memcmp(&Scale(), &before, sizeof(before)), 0);
}

TEST_F(ZoomGeometry, DeferredGeometryWaitsForTheNextFrame) {
  Start();
  Configure(STREAM_FORMAT_YUY2, 1);
  ASSERT_EQ(camera->UpdateZoomGeometry(640, 480, 0, 0, 0, FALSE, 0), 0x1F);
  EXPECT_EQ(camera->UpdateZoomGeometry(640, 480, 43, 0, 0, TRUE, 0), 0);
  EXPECT_EQ(Scale().HorizontalScale, 128);
  EXPECT_TRUE(camera->m_pShell->bCropScalePending);
  CShell_ApplyPendingCropScale(camera->m_pShell);
  EXPECT_EQ(Scale().HorizontalScale, 85);
}

// Stream start applies the geometry of the new size and resets the zoom for a new format or
// one above 640 x 480; the same format keeps its zoom.
class ZoomAtStart : public CapturePinTest {
 protected:
  harness::ks::PinHandle Run(ULONG fourcc, LONG w, LONG h) {
    harness::ks::PinHandle pin = OpenVideoPin(fourcc, w, h);
    EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    return pin;
  }
  void Stop(harness::ks::PinHandle pin) {
    EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    ClosePin(pin);
  }
};

TEST_F(ZoomAtStart, StartAppliesTheGeometryAndResetsZoomOnlyForANewOrLargeFormat) {
  Start();
  harness::ks::PinHandle pin = Run(kYuy2, 320, 240);
  const SCALE_CONTEXT& s = *camera->m_pShell->pScaleContext;
  EXPECT_EQ((std::array{s.OutputWidth, s.OutputHeight, s.HorizontalShift}), (std::array{320, 240, 1}));
  EXPECT_EQ(camera->m_ZoomLimitFlags, 0x1F);
  Stop(pin);

  // Same format again: the zoom set meanwhile survives the start.
  camera->m_ZoomLevel = 43;
  camera->m_bZoomEnabled = 1;
  pin = Run(kYuy2, 320, 240);
  EXPECT_EQ(camera->m_ZoomLevel, 43);
  EXPECT_EQ(s.HorizontalScale, 85);
  Stop(pin);

  // A new format clears it.
  pin = Run(kYuy2, 640, 480);
  EXPECT_EQ(camera->m_ZoomLevel, 0);
  EXPECT_EQ(camera->m_bZoomEnabled, 0);
  EXPECT_EQ(s.HorizontalScale, 128);
  EXPECT_EQ(s.OutputWidth, 640);
  Stop(pin);

  // Above 640 x 480 the zoom is cleared at every start, the same format or not.
  pin = Run(kYuy2, 1280, 720);
  Stop(pin);
  camera->m_ZoomLevel = 20;
  camera->m_bZoomEnabled = 1;
  pin = Run(kYuy2, 1280, 720);
  EXPECT_EQ(camera->m_ZoomLevel, 0);
  EXPECT_EQ(camera->m_bZoomEnabled, 0);
  Stop(pin);
}

// A zoomed stream: every delivered frame is the window of the source scaled to the output.
constexpr int kW = 640;
constexpr int kH = 480;

uint8_t SourceLuma(int x, int y) {
  return static_cast<uint8_t>(128 + 60 * std::sin(x / 23.0) + 50 * std::cos(y / 17.0));
}

void WriteSource(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << kW << " H" << kH << " F30:1 Ip A1:1 C422\nFRAME\n";
  std::vector<uint8_t> y(kW * kH), c(kW / 2 * kH * 2, 128);
  for (int r = 0; r < kH; ++r)
    for (int x = 0; x < kW; ++x) y[r * kW + x] = SourceLuma(x, r);
  out.write(reinterpret_cast<const char*>(y.data()), static_cast<std::streamsize>(y.size()));
  out.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size()));
}

// Luma of the window (x, y, w, h) of the source, bilinearly scaled to kW x kH, pixel centres
// aligned.
double ReferenceLuma(int ox, int oy, int x0, int y0, int w, int h) {
  double sx = x0 + (ox + 0.5) * w / kW - 0.5;
  double sy = y0 + (oy + 0.5) * h / kH - 0.5;
  int ix = static_cast<int>(std::floor(sx)), iy = static_cast<int>(std::floor(sy));
  double fx = sx - ix, fy = sy - iy;
  auto at = [](int x, int y) { return static_cast<double>(SourceLuma(std::clamp(x, 0, kW - 1), std::clamp(y, 0, kH - 1))); };
  return (1 - fy) * ((1 - fx) * at(ix, iy) + fx * at(ix + 1, iy)) + fy * ((1 - fx) * at(ix, iy + 1) + fx * at(ix + 1, iy + 1));
}

TEST_F(ZoomAtStart, ZoomedFramesAreTheWindowScaledToTheOutput) {
  std::filesystem::path source = ScratchFolder("zoom") / "source.y4m";
  std::filesystem::create_directories(source.parent_path());
  WriteSource(source);
  StartWithSource(camera::VideoSourceKind::Y4m, source);
  ULONG size = 0;
  harness::ks::PinHandle pin = OpenVideoPin(kYuy2, kW, kH, &size);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // What the zoom property does while the stream runs: level 43 panned right by 40.
  camera->m_bZoomEnabled = 1;
  camera->m_ZoomLevel = 43;
  ASSERT_EQ(camera->UpdateZoomGeometry(kW, kH, 43, 40, 0, TRUE, 0), 0);
  std::vector<harness::ks::Frame> frames = Collect(pin, size, 4);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(frames.size(), 4u);
  const harness::ks::Frame& last = frames.back();
  ASSERT_EQ(last.data.size(), size_t{kW} * kH * 2);
  double squared = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      double d = last.data[(static_cast<size_t>(y) * kW + x) * 2] - ReferenceLuma(x, y, 146, 80, 425, 319);
      squared += d * d;
    }
  }
  double psnr = 10 * std::log10(255.0 * 255.0 / (squared / (kW * kH) + 1e-9));
  EXPECT_GT(psnr, 35.0) << "luma PSNR against the scaled window";
  // The unzoomed picture would be far off.
  double unzoomed = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      double d = last.data[(static_cast<size_t>(y) * kW + x) * 2] - SourceLuma(x, y);
      unzoomed += d * d;
    }
  EXPECT_LT(10 * std::log10(255.0 * 255.0 / (unzoomed / (kW * kH))), 25.0);
}

}  // namespace
