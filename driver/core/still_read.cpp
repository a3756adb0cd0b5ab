// The still pin's read: waits for the image in the still image buffer, checks its size,
// repairs the end marker of one chip's JPEG stills, converts a dedicated still frame through
// the CShell, and copies the image into the pin's buffer, never past that buffer's end. While
// privacy is on the still is the privacy picture, made through the CShell.
#include "capture_pin.h"
#include "jpeg_codec.h"
#include "shell.h"

namespace {

constexpr ULONG kStillTries = 50;
constexpr LONGLONG kStillPollPause = -500000;  // 50 ms
constexpr UCHAR kChipWithoutEndMarker = 0x90;
constexpr UCHAR kMarkerPrefix = 0xFF;
constexpr UCHAR kEndOfImage = 0xD9;
constexpr ULONG kEndMarkerPadding = 18;
constexpr USHORT kLargeTransferWidth = 640;
constexpr USHORT kLargeTransferHeight = 480;
constexpr ULONG kUncompressedRgb = 0;  // BI_RGB

void PauseForStill() {
  LARGE_INTEGER pause;
  pause.QuadPart = kStillPollPause;
  KeDelayExecutionThread(KernelMode, FALSE, &pause);
}

// Bytes a still of that format must have; 0 where there is no rule.
ULONG ExpectedStillLength(ULONG code, ULONG width, ULONG height) {
  switch (code) {
    case STREAM_FORMAT_YUY2:
      return width * height * 2;
    case STREAM_FORMAT_RGB24:
      return width * height * 3;
    case STREAM_FORMAT_I420:
      return width * height * 3 / 2;
    default:
      return 0;
  }
}

// Appends the end-of-image marker a JPEG lacks (FF D9, after 18 zero bytes unless the
// image ends in a lone FF), when the buffer holds the longer image. Returns the length.
ULONG RepairEndMarker(PUCHAR image, ULONG length, ULONG capacity) {
  if (length < 2 || image[length - 1] == kEndOfImage) return length;
  if (image[length - 1] == kMarkerPrefix) {
    if (length + 1 > capacity) return length;
    image[length] = kEndOfImage;
    return length + 1;
  }
  if (length + kEndMarkerPadding + 2 > capacity) return length;
  RtlZeroMemory(image + length, kEndMarkerPadding);
  image[length + kEndMarkerPadding] = kMarkerPrefix;
  image[length + kEndMarkerPadding + 1] = kEndOfImage;
  return length + kEndMarkerPadding + 2;
}

// Copies the whole image or nothing: a still that the buffer cannot hold is not delivered.
NTSTATUS CopyStill(PUCHAR destination, const UCHAR* image, ULONG length, ULONG capacity) {
  if (length > capacity || length > STILL_IMAGE_BUFFER_SIZE) return STATUS_BUFFER_TOO_SMALL;
  RtlCopyMemory(destination, image, length);
  return STATUS_SUCCESS;
}

int ShellOutputOf(ULONG code) {
  switch (code) {
    case STREAM_FORMAT_RGB24:
      return SHELL_OUTPUT_RGB24;
    case STREAM_FORMAT_I420:
      return SHELL_OUTPUT_I420;
    default:
      return SHELL_OUTPUT_YUY2;
  }
}

// The still's format by its compression: a still taken from the video stream has the video's
// format, and the still pin has no format code of its own for it. 0 for another compression.
ULONG StillFormatOf(const KS_BITMAPINFOHEADER& bitmap) {
  switch (bitmap.biCompression) {
    case FOURCC_YUY2:
      return STREAM_FORMAT_YUY2;
    case FOURCC_MJPG:
      return STREAM_FORMAT_MJPEG;
    case FOURCC_I420:
      return STREAM_FORMAT_I420;
    case kUncompressedRgb:
      return bitmap.biBitCount == 24 ? STREAM_FORMAT_RGB24 : 0;
    default:
      return 0;
  }
}

}  // namespace

NTSTATUS CUsbCamera::ReadStillFrame(PUCHAR destination, PKS_VIDEOINFOHEADER header) {
  ULONG width = m_StillWidth;
  ULONG height = m_StillHeight;
  if (m_bLargeTransfer && (width < kLargeTransferWidth || height < kLargeTransferHeight)) {
    width = kLargeTransferWidth;
    height = kLargeTransferHeight;
  }
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  if (!m_pShell || !pDevExt || !pDevExt->m_pStillImageBuffer || !destination || !header) return STATUS_UNSUCCESSFUL;
  const LONG pin = pDevExt->m_StillPinIndex;
  if (pin < 0 || pin >= PIN_COUNT) return STATUS_UNSUCCESSFUL;
  const ULONG code = m_StreamFormatCode[pin];
  const ULONG capacity = m_ReadSize[pin];
  PUCHAR image = pDevExt->m_pStillImageBuffer;

  NTSTATUS status = STATUS_SUCCESS;
  bool handled = false;
  for (ULONG tries = 0; tries < kStillTries && !handled;) {
    if (!ReadUCharAcquire(&m_bStillReady)) {
      PauseForStill();
      ++tries;
      continue;
    }
    if (PrivacyOn(pDevExt)) {
      status = PrivacyStill(destination, header, capacity);
      handled = true;
      break;
    }
    ULONG length = m_StillLength;
    if (code == STREAM_FORMAT_MJPEG) {
      if (length > STILL_IMAGE_BUFFER_SIZE) length = STILL_IMAGE_BUFFER_SIZE;
      status = CopyStill(destination, image, length, capacity);
      if (NT_SUCCESS(status) && pDevExt->m_ChipID == kChipWithoutEndMarker) {
        length = RepairEndMarker(destination, length, capacity);
      }
      m_StillDeliveredSize = NT_SUCCESS(status) ? length : 0;
      handled = true;
      break;
    }
    ULONG expected = ExpectedStillLength(code, width, height);
    if (expected != 0 && length != expected) {
      // The image does not fit the format: ask for a new one and wait for it.
      WriteUCharRelease(&m_bStillReady, FALSE);
      status = TriggerStill();
      if (!NT_SUCCESS(status)) return STATUS_PENDING;
      ++tries;
      continue;
    }
    if (pDevExt->m_StillCaptureMethod < 2) {
      status = CopyStill(destination, image, length, capacity);
    } else {
      status = ConvertStill(destination, header, code, capacity);
    }
    handled = true;
  }
  WriteUCharRelease(&m_bStillReady, FALSE);
  WriteUCharRelease(&m_bStillRequested, FALSE);
  return handled ? status : STATUS_PENDING;
}

// A dedicated still frame: the CShell works at the still's size for it, then goes back to
// the video's. The video read uses the same CShell, so both take it in turn. A still wider or
// taller than the working frame the zoom geometry crops from is processed whole: the camera
// sends it at the still's own size.
NTSTATUS CUsbCamera::ConvertStill(PUCHAR destination, PKS_VIDEOINFOHEADER header, ULONG code, ULONG capacity) {
  PUCHAR image = m_pDevExt->m_pStillImageBuffer;
  const ULONG size = header->bmiHeader.biSizeImage;
  LONG width;
  LONG height;
  const BOOLEAN whole = PinPictureSize(header, &width, &height) && !ZoomGeometryFits(width, height);
  NTSTATUS status = STATUS_SUCCESS;
  m_ShellLock.Acquire();
  CShell_Reset(m_pShell);
  const LONG videoIndex = m_ResolutionIndex;
  SHELL_WHOLE_FRAME_GEOMETRY stream;
  if (whole) {
    CShell_BeginWholeFrame(m_pShell, width * 2, width, height, &stream);  // a YUY2 camera row: 2 bytes a pixel
  } else {
    m_ResolutionIndex = m_StillResolutionIndex;
    ApplyResolutionGeometry();
  }
  if (code == STREAM_FORMAT_MJPEG || (code == STREAM_FORMAT_YUY2 && !m_bLargeTransfer)) {
    status = CopyStill(destination, image, size, capacity);
  } else if (code == STREAM_FORMAT_YUY2 || code == STREAM_FORMAT_RGB24 || code == STREAM_FORMAT_I420) {
    if (size <= capacity) {
      CShell_SetBuffers(m_pShell, size, image, destination);
      CShell_ProcessFrame(m_pShell, SHELL_INPUT_YUY2, ShellOutputOf(code), PrivacyOn(m_pDevExt));
    } else {
      status = STATUS_BUFFER_TOO_SMALL;
    }
  }
  if (whole) CShell_EndWholeFrame(m_pShell, &stream);
  CShell_Reset(m_pShell);
  m_ResolutionIndex = videoIndex;
  ApplyResolutionGeometry();
  m_ShellLock.Release();
  return status;
}

// While privacy is on a still shows the privacy picture at the still's size, in the still's
// format, whatever the still image buffer holds: the image may have been copied from a video
// frame before privacy came on. An MJPEG still is the driver's JPEG of the picture. The CShell
// works at the still's size for it, then goes back to the video's geometry.
NTSTATUS CUsbCamera::PrivacyStill(PUCHAR destination, PKS_VIDEOINFOHEADER header, ULONG capacity) {
  const KS_BITMAPINFOHEADER& bitmap = header->bmiHeader;
  const ULONG size = bitmap.biSizeImage;
  const ULONG code = StillFormatOf(bitmap);
  if (code == 0) return STATUS_NOT_SUPPORTED;
  if (size > capacity) return STATUS_BUFFER_TOO_SMALL;
  LONG width;
  LONG height;
  if (!PinPictureSize(header, &width, &height)) return STATUS_INVALID_PARAMETER;
  // The encoder's 4:2:2 frame and its block read-ahead must fit in the still image buffer.
  const ULONGLONG encoded = static_cast<ULONGLONG>(width) * static_cast<ULONGLONG>(height) * 2 + DCTSIZE;
  if (code == STREAM_FORMAT_MJPEG && encoded > STILL_IMAGE_BUFFER_SIZE) return STATUS_BUFFER_TOO_SMALL;
  m_ShellLock.Acquire();
  SHELL_STREAM_GEOMETRY stream;
  CShell_BeginSidePicture(m_pShell, width, height, width, height, &stream);
  CShell_SetBuffers(m_pShell, size, m_pDevExt->m_pStillImageBuffer, destination);
  if (code == STREAM_FORMAT_MJPEG) {
    // The still image buffer is the encoder's scratch, as a frame slot is for the video.
    g_JpegOutputCapacity = capacity;
    g_JpegSize = 0;
    CShell_ProcessMjpegFrame(m_pShell, TRUE);
    m_StillDeliveredSize = g_JpegSize > 0 ? static_cast<ULONG>(g_JpegSize) : 0;
  } else {
    CShell_ProcessFrame(m_pShell, SHELL_INPUT_YUY2, ShellOutputOf(code), TRUE);
  }
  CShell_EndSidePicture(m_pShell, &stream);
  m_ShellLock.Release();
  return STATUS_SUCCESS;
}

// The zoom geometry of the output size at m_ResolutionIndex; none for an index outside the table.
void CUsbCamera::ApplyResolutionGeometry() {
  if (m_ResolutionIndex < 0 || m_ResolutionIndex >= RESOLUTION_COUNT) return;
  UpdateZoomGeometry(static_cast<int>(g_ResolutionWidth[m_ResolutionIndex]),
                     static_cast<int>(g_ResolutionHeight[m_ResolutionIndex]), m_ZoomLevel, 0, 0, FALSE, 0);
}
