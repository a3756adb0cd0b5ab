// The read path's inner half, on the camera object: ReadFrame takes a full video frame slot
// and copies it or hands it to the processing object in the pin's format, runs the per-frame
// hooks and releases the slot; the transport-stream pin reads the ring instead.
#include "anti_flicker.h"
#include "capture_pin.h"
#include "jpeg_codec.h"
#include "read_path.h"
#include "shell.h"
#include "ts_mux.h"

namespace {

constexpr LONGLONG kTsReadTimeout = -1000000;  // 100 ms
const UCHAR kNullPacketHeader[4] = {0x47, 0x1F, 0xFF, 0x10};

void WriteNullPacket(PUCHAR out) {
  RtlCopyMemory(out, kNullPacketHeader, sizeof(kNullPacketHeader));
  RtlFillMemory(out + sizeof(kNullPacketHeader), TS_PACKET_SIZE - sizeof(kNullPacketHeader), 0xFF);
}

// One null packet when the buffer holds one; the bytes delivered.
ULONG DeliverNullPacket(PUCHAR out, ULONG capacity) {
  if (capacity < TS_PACKET_SIZE) return 0;
  WriteNullPacket(out);
  return TS_PACKET_SIZE;
}

// Copies the slot's frame into the application's buffer when it fits; a frame that does
// not fit is dropped rather than delivered half.
NTSTATUS CopyWhole(const FRAME_SLOT& slot, PUCHAR out, ULONG capacity) {
  if (slot.Length > capacity) return STATUS_CANCELLED;
  RtlCopyMemory(out, slot.Buffer, slot.Length);
  return STATUS_SUCCESS;
}

// A made I420 row keeps the format index of the camera row it was made from; the camera
// streams that format. TRUE when it is MJPEG, whose frames are decoded before the conversion.
BOOLEAN StreamsMjpeg(PDEVICE_EXTENSION pDevExt) {
  const ULONG selected = pDevExt->m_SelectedFormatRow[0];
  if (selected >= FORMAT_TABLE_ROWS) return FALSE;
  const UCHAR formatIndex = pDevExt->m_VideoFormats[selected].FormatIndex;
  for (ULONG i = 0; i < FORMAT_TABLE_ROWS; ++i) {
    const FORMAT_TABLE_ENTRY& row = pDevExt->m_VideoFormats[i];
    if (row.FormatIndex == formatIndex && row.FormatCode == STREAM_FORMAT_MJPEG) return TRUE;
  }
  return FALSE;
}

}  // namespace

BOOLEAN CUsbCamera::IsProcessingNeeded() {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  if (!pDevExt || !m_pShell) return FALSE;
  if (m_bScaleFrom640x480 || PrivacyOn(pDevExt)) return TRUE;
  if (pDevExt->m_CurrentValue[CONTROL_INDEX_POWER_LINE] == 0 && m_pShell->bRunFlickerDetection) return TRUE;
  if (m_ZoomLevel != 0) return TRUE;
  if (pDevExt->Rotation.CurrentValue > 1 || pDevExt->Mirror.CurrentValue != 0 || pDevExt->Flip.CurrentValue != 0) {
    return TRUE;
  }
  return m_pShell->bTnrActive != 0;
}

BOOLEAN CUsbCamera::FillBlackFrame(PKS_VIDEOINFOHEADER header, PUCHAR buffer, ULONG formatCode) {
  ULONG size = header->bmiHeader.biSizeImage;
  LONG height = header->bmiHeader.biHeight < 0 ? -header->bmiHeader.biHeight : header->bmiHeader.biHeight;
  ULONG luma = static_cast<ULONG>(header->bmiHeader.biWidth) * static_cast<ULONG>(height);
  switch (formatCode) {
    case STREAM_FORMAT_YUY2:
      for (ULONG i = 0; i + 1 < size; i += 2) {
        buffer[i] = 0x00;
        buffer[i + 1] = 0x80;
      }
      break;
    case STREAM_FORMAT_RGB24:
      RtlZeroMemory(buffer, size);
      break;
    case STREAM_FORMAT_I420:
      if (luma > size) luma = size;
      RtlZeroMemory(buffer, luma);
      RtlFillMemory(buffer + luma, size - luma, 0x80);
      break;
    default:
      break;
  }
  return TRUE;
}

NTSTATUS CUsbCamera::ReadFrame(PUCHAR output, PKS_VIDEOINFOHEADER header, BOOLEAN first) {
  if (!header) {
    if (m_pShell) m_pShell->bResetReference = first;
    return ReadTsStream(output);
  }
  m_ShellLock.Acquire();  // the still read converts through the same CShell
  if (m_pShell) m_pShell->bResetReference = first;
  NTSTATUS status = ReadVideoFrame(output, header, first);
  m_ShellLock.Release();
  return status;
}

NTSTATUS CUsbCamera::ReadTsStream(PUCHAR output) {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  if (!pDevExt || !m_pTsRing || pDevExt->m_TsPinIndex < 0 || pDevExt->m_TsPinIndex >= PIN_COUNT) {
    return STATUS_UNSUCCESSFUL;
  }
  ULONG want = m_ReadSize[pDevExt->m_TsPinIndex];
  if (static_cast<ULONG>(ReadAcquire(&m_TsFill)) < want) {
    KeResetEvent(&m_SecondStreamEvent);
    LARGE_INTEGER timeout;
    timeout.QuadPart = kTsReadTimeout;
    if (KeWaitForSingleObject(&m_SecondStreamEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      LARGE_INTEGER now;
      KeQuerySystemTime(&now);
      InterlockedExchange64(&m_TsClockBase, now.QuadPart);  // the next frame's clock step counts from here
      m_TsBytesDelivered = DeliverNullPacket(output, want);
      return STATUS_SUCCESS;
    }
  }
  // While privacy is on the camera's transport stream is withheld, and so are the bytes that
  // entered the ring while it was on (see ts_ring.cpp). The driver does not decode the H.264,
  // so it cannot put the privacy picture in its place: the bytes are taken from the ring and
  // dropped, and the pin gets a null packet, which carries no picture, in their stead. The
  // ring keeps draining at the camera's pace while privacy is on; once it is off, the first
  // read drops all the bytes of privacy time at once and goes on with the bytes that came
  // after them, so the stream resumes with fresh data.
  ULONG size = m_FrameBufferSize;
  LONG fill = ReadAcquire(&m_TsFill);
  ULONG n = fill < 0 ? 0 : static_cast<ULONG>(fill);
  if (n > size) n = size;
  if (PrivacyOn(pDevExt)) {
    TakeTsBytes(NULL, n < want ? n : want);
    m_TsBytesDelivered = DeliverNullPacket(output, want);
    return STATUS_SUCCESS;
  }
  ULONG drop = 0;
  if (TsBytesWithheld(n, &drop)) {  // after the fill
    TakeTsBytes(NULL, drop);
    n -= drop;
    // Privacy time not yet behind, or too little after it for a read: a null packet for now.
    if (ReadAcquire(&m_TsWithheld) > 0 || n < want) {
      m_TsBytesDelivered = DeliverNullPacket(output, want);
      return STATUS_SUCCESS;
    }
  }
  if (n > want) n = want;
  TakeTsBytes(output, n);
  m_TsBytesDelivered = n;
  return STATUS_SUCCESS;
}

NTSTATUS CUsbCamera::ReadVideoFrame(PUCHAR output, PKS_VIDEOINFOHEADER header, BOOLEAN first) {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  if (!m_pShell || !pDevExt) return STATUS_UNSUCCESSFUL;
  if (first && m_ResolutionIndex >= 0 && m_ResolutionIndex < RESOLUTION_COUNT) {
    UpdateZoomGeometry(static_cast<int>(g_ResolutionWidth[m_ResolutionIndex]),
                       static_cast<int>(g_ResolutionHeight[m_ResolutionIndex]), m_ZoomLevel, 0, 0, FALSE, 0);
  }
  PFRAME_SLOT slot = AcquireFrameSlot(FRAME_SLOT_READ, FRAME_STREAM_VIDEO);
  if (!slot || !slot->Buffer) {
    if (slot) ReleaseFrameSlot(FRAME_SLOT_READ, FRAME_STREAM_VIDEO);
    return STATUS_CANCELLED;
  }
  BOOLEAN lowLight = IsLowLight() & m_bLowLightProbe & static_cast<UCHAR>(g_TnrFileValues[0]);
  SwitchLowLightMode(lowLight);
  CCaptureDevice* device = pDevExt->m_pCaptureDevice;
  AAF_ControlFlickerDetection(m_pShell, device ? device->m_AafParameters.bRunAutoAntiFlicker : FALSE);
  // The processing may use the slot's frame as scratch; a snapshot file due on this frame
  // takes the camera's frame as received (without it, the file waits for a later frame).
  FRAME_SLOT received;
  KeepSnapshotJpeg(*slot, &received);
  CShell_SetBuffers(m_pShell, slot->Length, slot->Buffer, output);
  BOOLEAN delivered = FALSE;
  // A frame the camera sent while privacy was on shows that time's scene: it gets the privacy
  // picture too, also when it is read after privacy went off.
  const BOOLEAN privacy = PrivacyOn(pDevExt) || slot->PrivacyTime;
  NTSTATUS status = privacy || !ZoomGeometryFits(header) ? ConvertAtPinSize(*slot, output, header, privacy, &delivered)
                                                          : ConvertFrame(*slot, output, FALSE, &delivered);
  if (delivered) {
    TakeSnapshot(output, header, &received);
    AAF_Process(pDevExt, m_pShell);
  }
  ReleaseSnapshotJpeg(*slot, &received);
  ReleaseFrameSlot(FRAME_SLOT_READ, FRAME_STREAM_VIDEO);
  return status;
}

// The camera's YUY2 frame has the negotiated size; a short or empty one is dropped, not
// converted into a picture of whatever the working frame held before.
BOOLEAN CUsbCamera::IsWholeYuy2Frame(const FRAME_SLOT& slot) {
  return slot.Length == m_pDevExt->m_ActiveWidth * m_pDevExt->m_ActiveHeight * 2;
}

// The frame made at the pin's own size, whatever the stream's zoom geometry holds, and
// without zoom: while privacy is on (the privacy picture at the pin's size), and for a pin
// wider or taller than the working frame, whose size the crop and scale contexts cannot hold
// (they would still hold an earlier, smaller stream's). The camera streams such a frame at the
// pin's own size, so it is processed whole. The stream's geometry comes back afterwards.
NTSTATUS CUsbCamera::ConvertAtPinSize(const FRAME_SLOT& slot, PUCHAR output, PKS_VIDEOINFOHEADER header,
                                      BOOLEAN privacy, BOOLEAN* reached) {
  LONG width;
  LONG height;
  if (!PinPictureSize(header, &width, &height)) return STATUS_CANCELLED;
  SHELL_WHOLE_FRAME_GEOMETRY stream;
  CShell_BeginWholeFrame(m_pShell, width * 2, width, height, &stream);  // a YUY2 camera row: 2 bytes a pixel
  NTSTATUS status = ConvertFrame(slot, output, privacy, reached);
  CShell_EndWholeFrame(m_pShell, &stream);
  return status;
}

// The slot's frame in the video pin's format; *reached is set for a frame the per-frame
// hooks should see.
NTSTATUS CUsbCamera::ConvertFrame(const FRAME_SLOT& slot, PUCHAR output, BOOLEAN privacy, BOOLEAN* reached) {
  ULONG capacity = m_ReadSize[0];
  NTSTATUS status = STATUS_SUCCESS;
  switch (m_StreamFormatCode[0]) {
    case STREAM_FORMAT_MJPEG:
      if (privacy || IsProcessingNeeded()) {
        g_JpegSize = static_cast<int>(slot.Length);
        g_JpegOutputCapacity = capacity;
        CShell_ProcessMjpegFrame(m_pShell, privacy);
        m_DeliveredFrameSize = g_JpegSize > 0 ? static_cast<ULONG>(g_JpegSize) : 0;
      } else {
        g_bResetTnrReference = 1;
        if (slot.Length > 2 && !CShell_IsJpegFrame(slot.Buffer)) return STATUS_CANCELLED;
        status = CopyWhole(slot, output, capacity);
        m_DeliveredFrameSize = NT_SUCCESS(status) ? slot.Length : 0;
      }
      break;
    case STREAM_FORMAT_YUY2:
      // The camera's frame goes out as it came unless privacy replaces it.
      if (!m_bLargeTransfer && !privacy) {
        status = CopyWhole(slot, output, capacity);
        break;
      }
      if (m_bLargeTransfer && !IsWholeYuy2Frame(slot)) return STATUS_CANCELLED;
      if (privacy || IsProcessingNeeded()) {
        CShell_ProcessFrame(m_pShell, SHELL_INPUT_YUY2, SHELL_OUTPUT_YUY2, privacy);
      } else {
        g_bResetTnrReference = 1;
        status = CopyWhole(slot, output, capacity);
      }
      break;
    case STREAM_FORMAT_RGB24:
      if (!IsWholeYuy2Frame(slot)) return STATUS_CANCELLED;
      CShell_ProcessFrame(m_pShell, SHELL_INPUT_YUY2, SHELL_OUTPUT_RGB24, privacy);
      break;
    case STREAM_FORMAT_I420:
      if (!StreamsMjpeg(m_pDevExt)) {
        if (!IsWholeYuy2Frame(slot)) return STATUS_CANCELLED;
        CShell_ProcessFrame(m_pShell, SHELL_INPUT_YUY2, SHELL_OUTPUT_I420, privacy);
        break;
      }
      if (slot.Length <= 2 || !CShell_IsJpegFrame(slot.Buffer)) return STATUS_CANCELLED;
      g_JpegSize = static_cast<int>(slot.Length);
      CShell_ProcessFrame(m_pShell, SHELL_INPUT_MJPEG, SHELL_OUTPUT_I420, privacy);
      break;
    default:
      return STATUS_SUCCESS;
  }
  *reached = NT_SUCCESS(status);
  return status;
}
