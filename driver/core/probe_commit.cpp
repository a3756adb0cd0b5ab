// Format negotiation: the format-table row and frame interval for a pin's video-info header,
// agreed with the camera through the video probe and commit controls.
#include "capture_device.h"

namespace {

constexpr ULONG kProbeLength = 26;
constexpr ULONG kProbeFormatIndex = 2;
constexpr ULONG kProbeFrameIndex = 3;
constexpr ULONG kProbeFrameInterval = 4;
constexpr ULONG kProbeMaxFrameSize = 18;
constexpr ULONG kProbeMaxPayload = 22;
constexpr UCHAR kProbeHintHighByte = 0x01;  // bmHint 0x0100
constexpr ULONG kScaleWidth = 640;
constexpr ULONG kScaleHeight = 480;

void Put32(PUCHAR at, ULONG value) {
  for (ULONG i = 0; i < 4; ++i) at[i] = static_cast<UCHAR>(value >> (8 * i));
}

ULONG Get32(const UCHAR* at) {
  return static_cast<ULONG>(at[0]) | static_cast<ULONG>(at[1]) << 8 | static_cast<ULONG>(at[2]) << 16 |
         static_cast<ULONG>(at[3]) << 24;
}

bool IsTsPin(PDEVICE_EXTENSION pDevExt, ULONG pinIndex) {
  return pinIndex != 0 && pDevExt && static_cast<LONG>(pinIndex) == pDevExt->m_TsPinIndex;
}

// The row's interval for a requested AvgTimePerFrame: an equal one, else the one below the
// first longer one (the first when none is below), else the last. A row without intervals
// probes with the request itself.
LONGLONG ChooseInterval(const FORMAT_TABLE_ENTRY& row, LONGLONG requested) {
  ULONG count = row.IntervalCount < MAX_FRAME_INTERVALS ? row.IntervalCount : MAX_FRAME_INTERVALS;
  if (count == 0) return requested;
  for (ULONG i = 0; i < count; ++i) {
    if (row.Intervals[i] == requested) return row.Intervals[i];
    if (row.Intervals[i] > requested) return row.Intervals[i == 0 ? 0 : i - 1];
  }
  return row.Intervals[count - 1];
}

bool RowMatches(const FORMAT_TABLE_ENTRY& row, ULONG width, ULONG height, ULONG fourCC) {
  return row.Width == width && row.Height == height && row.FourCC == fourCC;
}

}  // namespace

NTSTATUS CUsbCamera::ProbeAndCommit(ULONG interval, BYTE bFormatIndex, BYTE bFrameIndex, ULONG pinIndex) {
  bool tsPin = IsTsPin(m_pDevExt, pinIndex);
  USHORT wIndex = tsPin ? TS_STREAMING_INTERFACE : VIDEO_STREAMING_INTERFACE;
  UCHAR record[kProbeLength] = {};
  record[1] = kProbeHintHighByte;
  record[kProbeFormatIndex] = bFormatIndex;
  record[kProbeFrameIndex] = bFrameIndex;
  Put32(&record[kProbeFrameInterval], interval);

  ULONG frameSize = 0;
  ULONG payloadSize = 0;
  ULONG committedInterval = 0;
  NTSTATUS status = UvcControlRequest(UVC_SET_CUR, VS_PROBE_CONTROL << 8, wIndex, record, kProbeLength, FALSE);
  if (NT_SUCCESS(status)) {
    status = UvcControlRequest(UVC_GET_CUR, VS_PROBE_CONTROL << 8, wIndex, record, kProbeLength, TRUE);
    if (NT_SUCCESS(status)) {
      frameSize = Get32(&record[kProbeMaxFrameSize]);
      payloadSize = Get32(&record[kProbeMaxPayload]);
      committedInterval = Get32(&record[kProbeFrameInterval]);
      status = UvcControlRequest(UVC_SET_CUR, VS_COMMIT_CONTROL << 8, wIndex, record, kProbeLength, FALSE);
    }
  }
  m_ProbedFrameSize = frameSize;
  m_CommittedFrameInterval = NT_SUCCESS(status) ? committedInterval : 0;
  if (tsPin) {
    m_TsPayloadSize = payloadSize;
  } else if (payloadSize > m_PayloadSize) {
    m_PayloadSize = payloadSize;
  }
  return status;
}

NTSTATUS CUsbCamera::SelectVideoFormat(PKS_VIDEOINFOHEADER header) {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  if (!pDevExt) return STATUS_UNSUCCESSFUL;
  if (!header) {
    ULONG tsPin = static_cast<ULONG>(pDevExt->m_TsPinIndex);
    if (tsPin < PIN_COUNT) m_StreamFormatCode[tsPin] = STREAM_FORMAT_TS;
    return ProbeAndCommit(0, 1, 0, tsPin);
  }
  ULONG width = static_cast<ULONG>(header->bmiHeader.biWidth);
  ULONG height = static_cast<ULONG>(header->bmiHeader.biHeight);
  ULONG fourCC = header->bmiHeader.biCompression;
  m_bScaleFrom640x480 = width < kScaleWidth && height < kScaleHeight;
  if (m_bScaleFrom640x480) {
    width = kScaleWidth;
    height = kScaleHeight;
  }
  pDevExt->m_ActiveWidth = width;
  pDevExt->m_ActiveHeight = height;

  for (ULONG i = 0; i < FORMAT_TABLE_ROWS; ++i) {
    const FORMAT_TABLE_ENTRY& row = pDevExt->m_VideoFormats[i];
    if (!RowMatches(row, width, height, fourCC)) continue;
    pDevExt->m_SelectedFormatRow[0] = i;
    LONGLONG interval = ChooseInterval(row, header->AvgTimePerFrame);
    if (header->AvgTimePerFrame < pDevExt->m_MinFrameInterval) interval = pDevExt->m_MinFrameInterval;
    pDevExt->m_CurrentFrameInterval = interval;
    NTSTATUS status = ProbeAndCommit(static_cast<ULONG>(interval), row.FormatIndex, row.FrameIndex, 0);
    if (NT_SUCCESS(status) && m_ProbedFrameSize >= row.FrameSize) {
      // The camera may answer the probe with another interval; the commit carries its answer,
      // and that is the rate the stream runs at. A zero answer keeps the one asked.
      if (m_CommittedFrameInterval != 0) pDevExt->m_CurrentFrameInterval = m_CommittedFrameInterval;
      m_StreamFormatCode[0] = row.FormatCode;
      return STATUS_SUCCESS;
    }
  }
  pDevExt->m_SelectedFormatRow[0] = 0;
  return STATUS_INVALID_PARAMETER;
}
