// Digital zoom and pan: the crop window, decimation and scale factors of the processing object
// for an output size, a zoom level in 1/128 steps and a pan offset.
#include "device_records.h"
#include "shell.h"
#include "usb_camera.h"

namespace {

// The working frame handed to the processing object: the 1280 x 1024 table entry, 1280 + 16
// wide and 1024 x 5 / 3 + 16 high.
constexpr int kWorkFrameWidth = 1296;
constexpr int kWorkFrameHeight = 1722;
constexpr int kNoZoomScale = 128;
constexpr int kMinScale = 42;

// The camera frame the processing object reads, as the zoom sees it.
struct FrameLayout {
  int rowBytes;  // L
  int rows;      // R
  int width;     // F, in pixels
};

// Halves `value` until it is at most 128, counting the halvings. Stops at once for a value of
// 0 or below.
int HalveIntoScale(int* value) {
  int shift = 0;
  while (*value > kNoZoomScale) {
    *value >>= 1;
    ++shift;
  }
  return shift;
}

// Division by 128 rounded up when there is a remainder.
int DivideUp128(int value) { return value / 128 + (value % 128 != 0 ? 1 : 0); }

int ClearLowBit(int value) { return value & ~1; }

bool IsCifOutput(int w, int h) { return (w == 352 && h == 288) || (w == 176 && h == 144); }

// 1 when the working frame is handled as 1 byte per pixel (planar), 0 for 2 bytes per pixel.
int PlanarLayout(ULONG formatCode, BYTE largeTransfer) {
  if (formatCode == STREAM_FORMAT_MJPEG) return 1;
  return (!largeTransfer && formatCode != STREAM_FORMAT_YUY2) ? 1 : 0;
}

FrameLayout LayoutFor(int w, int h, int planar) {
  FrameLayout layout;
  if (h > 480) {
    layout.rowBytes = w << (1 - planar);
    layout.rows = h;
  } else {
    layout.rowBytes = 1280 >> planar;
    layout.rows = ((w == 640 && h == 360) || (w == 320 && h == 184)) ? 360 : 480;
  }
  layout.width = layout.rowBytes >> (1 - planar);
  return layout;
}

// One axis of the pan: clamps `pan` to +-limit and reports the flag of the side it reached.
int ClampPan(int pan, int limit, LONG lowFlag, LONG highFlag, LONG* flags) {
  if (pan <= -limit) {
    pan = -limit;
    *flags |= lowFlag;
  }
  if (pan >= limit) {
    pan = limit;
    *flags |= highFlag;
  }
  return pan;
}

}  // namespace

BOOLEAN CUsbCamera::ZoomGeometryFits(LONG width, LONG height) {
  return width <= kWorkFrameWidth && height <= kWorkFrameHeight;
}

BOOLEAN CUsbCamera::ZoomGeometryFits(PKS_VIDEOINFOHEADER header) {
  LONG width;
  LONG height;
  return !PinPictureSize(header, &width, &height) || ZoomGeometryFits(width, height);
}

BOOLEAN CUsbCamera::PinPictureSize(PKS_VIDEOINFOHEADER header, LONG* width, LONG* height) {
  *width = header->bmiHeader.biWidth;
  *height = header->bmiHeader.biHeight < 0 ? -header->bmiHeader.biHeight : header->bmiHeader.biHeight;
  return *width > 0 && *height > 0;
}

int CUsbCamera::UpdateZoomGeometry(int width, int height, int zoomLevel, int panX, int panY, UCHAR defer,
                                   int absolute) {
  if (width == 0 || height == 0) return 0;
  const int planar = PlanarLayout(m_StreamFormatCode[0], m_bLargeTransfer);
  const FrameLayout frame = LayoutFor(width, height, planar);

  const int sx0 = frame.width * kNoZoomScale / width;
  const int sy0 = frame.rows * kNoZoomScale / height;
  int r = sx0 < sy0 ? sx0 : sy0;
  ULONG shifts[2];
  int base[2];
  if (m_bCifViewAngle && IsCifOutput(width, height)) {
    int hx = sx0;
    int hy = sy0;
    shifts[0] = static_cast<ULONG>(HalveIntoScale(&hx));
    shifts[1] = static_cast<ULONG>(HalveIntoScale(&hy));
    base[0] = hx - m_HSclOffset;
    base[1] = hy;
  } else {
    shifts[0] = shifts[1] = static_cast<ULONG>(HalveIntoScale(&r));
    base[0] = base[1] = r;
  }
  m_MaxZoomLevel = r - kMinScale;

  LONG flags = 0;
  int zoom = zoomLevel;
  if (zoomLevel >= m_MaxZoomLevel) {
    zoom = m_MaxZoomLevel;
    flags |= ZOOM_AT_MAX;
  }
  if (zoomLevel <= 0) {
    zoom = 0;
    flags |= ZOOM_AT_MIN;
  }

  if (absolute) {
    m_PanX = panX;
    m_PanY = panY;
  } else {
    panX += m_PanX;
    panY += m_PanY;
  }

  const int scales[2] = {base[0] - zoom, base[1] - zoom};
  const int cw = DivideUp128((width << shifts[0]) * scales[0]);
  const int ch = DivideUp128((height << shifts[1]) * scales[1]);
  m_PanLimitX = ClearLowBit(frame.width / 2 - (cw + 1) / 2);
  m_PanLimitY = ClearLowBit(frame.rows / 2 - (ch + 1) / 2);
  m_PanX = ClampPan(panX, m_PanLimitX, PAN_AT_LEFT, PAN_AT_RIGHT, &flags);
  m_PanY = ClampPan(panY, m_PanLimitY, PAN_AT_TOP, PAN_AT_BOTTOM, &flags);

  // A window larger than the frame would put the origin before it.
  int x = ClearLowBit(frame.width / 2 - (cw + 1) / 2 + m_PanX);
  int y = ClearLowBit(frame.rows / 2 - (ch + 1) / 2 + m_PanY);
  if (x < 0) x = 0;
  if (y < 0) y = 0;

  if (m_pShell) {
    CShell_SetZoomWindow(m_pShell, zoom > 0 || m_PanX != 0 || m_PanY != 0);
    CShell_SetCropScale(m_pShell, frame.rowBytes, frame.rows, kWorkFrameWidth, kWorkFrameHeight, x, y, cw, ch, width,
                        height, shifts, scales, defer);
  }
  return flags;
}
