// Snapshots: after a still request the next delivered video frame is copied into the still
// image buffer; without a still pin a later frame writes it as a raw file with a 24-byte header
// to the system drive, for the companion application. The SnapShotState registry value carries
// the handshake with that application.
#include <ntstrsafe.h>

#include "capture_pin.h"
#include "jpeg_codec.h"
#include "registry_lookup.h"
#include "shell.h"
#include "snapshot.h"

namespace {

constexpr ULONG kNameBufferBytes = 520;
constexpr ULONG kNominalThresholdWidth = 640;
const WCHAR kSnapshotPathFormat[] = u"\\DosDevices\\C:\\%ws";

// Nominal sizes of the still size codes 7 to 22; codes 1 to 6 and any other are 640 x 480.
struct NominalSize {
  ULONG width;
  ULONG height;
};
const NominalSize kNominalSizes[] = {
    {1024, 768},  {1280, 960},  {1280, 1024}, {1600, 1200}, {2304, 1728}, {2560, 2048}, {3200, 2400}, {960, 720},
    {1280, 800},  {2816, 2253}, {3520, 2640}, {1600, 900},  {1280, 720},  {640, 400},   {1920, 1080}, {2048, 1536},
};
constexpr ULONG kFirstNominalCode = 7;

NominalSize NominalSizeOf(ULONG code) {
  if (code >= kFirstNominalCode && code < kFirstNominalCode + ARRAYSIZE(kNominalSizes)) {
    return kNominalSizes[code - kFirstNominalCode];
  }
  return {640, 480};
}

UCHAR SnapshotFormat(ULONG fourcc) {
  if (fourcc == SNAPSHOT_FOURCC_YUY2) return SNAPSHOT_FORMAT_YUY2;
  if (fourcc == SNAPSHOT_FOURCC_I420) return SNAPSHOT_FORMAT_I420;
  return SNAPSHOT_FORMAT_RGB24;
}

NTSTATUS WriteAll(HANDLE file, PVOID data, ULONG length) {
  IO_STATUS_BLOCK io;
  NTSTATUS status = ZwWriteFile(file, NULL, NULL, NULL, &io, data, length, NULL, NULL);
  if (NT_SUCCESS(status) && io.Information != length) status = STATUS_END_OF_FILE;
  return status;
}

}  // namespace

void BuildSnapshotHeader(const CUsbCamera* camera, PSNAPSHOT_FILE_HEADER header) {
  RtlZeroMemory(header, sizeof(*header));
  header->HeaderSize = sizeof(SNAPSHOT_FILE_HEADER);
  header->Format = SnapshotFormat(camera->m_StillFourCC);
  header->Width = camera->m_StillWidth;
  header->Height = camera->m_StillHeight;
  header->ImageSize = camera->m_StillImageSize;
  if (camera->m_StillWidth < kNominalThresholdWidth) {
    header->NominalWidth = camera->m_StillWidth;
    header->NominalHeight = camera->m_StillHeight;
  } else {
    NominalSize nominal = NominalSizeOf(camera->m_StillSizeCode);
    header->NominalWidth = nominal.width;
    header->NominalHeight = nominal.height;
  }
}

// The copy step: the delivered frame into the still image buffer, when the frame has the
// still's size or the still is a small one.
BOOLEAN CUsbCamera::CopySnapshotFrame(PUCHAR frame, PKS_VIDEOINFOHEADER header) {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  if (m_StillSizeCode > 5 && m_ResolutionIndex != m_StillResolutionIndex) return TRUE;
  const KS_BITMAPINFOHEADER& bmi = header->bmiHeader;
  // A compressed frame is as long as the read made it; the rest of the pin's frame size is
  // padding, not picture.
  ULONG length = bmi.biCompression == FOURCC_MJPG ? m_DeliveredFrameSize : bmi.biSizeImage;
  if (length > STILL_IMAGE_BUFFER_SIZE) length = STILL_IMAGE_BUFFER_SIZE;
  if (length > m_ReadSize[0] && m_ReadSize[0] != 0) length = m_ReadSize[0];
  RtlCopyMemory(pDevExt->m_pStillImageBuffer, frame, length);
  m_StillWidth = static_cast<USHORT>(bmi.biWidth);
  m_StillHeight = static_cast<USHORT>(bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight);
  m_StillImageSize = bmi.biSizeImage;
  m_StillFourCC = bmi.biCompression;
  m_StillLength = length;
  WriteUCharRelease(&m_bStillReady, TRUE);
  InterlockedOr(reinterpret_cast<LONG*>(&m_SnapshotFlags), SNAPSHOT_STILL_CAPTURED);
  KeReleaseSemaphore(&m_WorkerSemaphore, IO_NO_INCREMENT, 1, FALSE);
  return TRUE;
}

// The buffered frame was copied from an earlier frame, perhaps before privacy came on: while
// privacy is on, the buffer becomes the privacy picture at the still's size and in its format,
// made through the CShell (the video read holds it) beside the stream's geometry. Nothing of
// the copied frame stays past the picture.
NTSTATUS CUsbCamera::PrivacySnapshotPicture() {
  const int w = m_StillWidth;
  const int h = m_StillHeight;
  const ULONG pixels = static_cast<ULONG>(w) * static_cast<ULONG>(h);
  int kind = SHELL_OUTPUT_RGB24;
  ULONG bytes = pixels * 3;
  const UCHAR format = SnapshotFormat(m_StillFourCC);
  if (format == SNAPSHOT_FORMAT_YUY2) {
    kind = SHELL_OUTPUT_YUY2;
    bytes = pixels * 2;
  } else if (format == SNAPSHOT_FORMAT_I420) {
    kind = SHELL_OUTPUT_I420;
    bytes = pixels * 3 / 2;
  }
  if (w < 2 || h < 2 || bytes > STILL_IMAGE_BUFFER_SIZE) return STATUS_BUFFER_TOO_SMALL;
  PUCHAR buffer = m_pDevExt->m_pStillImageBuffer;
  RtlZeroMemory(buffer, m_StillLength);
  SHELL_STREAM_GEOMETRY stream;
  CShell_BeginSidePicture(m_pShell, w, h, w, h, &stream);
  CShell_SetBuffers(m_pShell, bytes, buffer, buffer);
  CShell_ProcessFrame(m_pShell, SHELL_INPUT_YUY2, kind, TRUE);
  CShell_EndSidePicture(m_pShell, &stream);
  return STATUS_SUCCESS;
}

// The pixels of the file: the buffered frame (or, while privacy is on or the frame came while
// it was, the privacy picture in its place), or for an MJPEG stream the camera's JPEG of this
// frame, as received, decoded to bottom-up BGR at the still's size.
NTSTATUS CUsbCamera::WriteSnapshotPixels(HANDLE file, PFRAME_SLOT slot) {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  const BOOLEAN privacy = PrivacyOn(pDevExt) || (slot && slot->PrivacyTime);
  if (m_StreamFormatCode[0] != STREAM_FORMAT_MJPEG) {
    NTSTATUS status = privacy ? PrivacySnapshotPicture() : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    return WriteAll(file, pDevExt->m_pStillImageBuffer, m_StillLength);
  }
  ULONG rgbBytes = static_cast<ULONG>(m_StillWidth) * m_StillHeight * 3;
  auto* rgb = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, rgbBytes ? rgbBytes : 1, LUMACAP_TAG_STILL));
  if (!rgb) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(rgb, rgbBytes);
  // The camera's whole frame (the negotiated size, 640 x 480 for a scaled small size) comes
  // out at the still's size, bottom row first, without the stream's zoom window. The
  // stream's geometry and flip come back afterwards.
  CShell* shell = m_pShell;
  const int w = m_StillWidth;
  const int h = m_StillHeight;
  int fw = static_cast<int>(pDevExt->m_ActiveWidth);
  int fh = static_cast<int>(pDevExt->m_ActiveHeight);
  if (fw < w || fh < h) {
    fw = w;
    fh = h;
  }
  SHELL_STREAM_GEOMETRY stream;
  CShell_BeginSidePicture(shell, fw, fh, w, h, &stream);
  shell->bFlip = 1;
  g_JpegSize = static_cast<int>(slot->Length);
  CShell_SetBuffers(shell, rgbBytes, slot->Buffer, rgb);
  CShell_ProcessFrame(shell, SHELL_INPUT_MJPEG, SHELL_OUTPUT_RGB24, privacy);
  CShell_EndSidePicture(shell, &stream);
  NTSTATUS status = WriteAll(file, rgb, rgbBytes);
  ExFreePoolWithTag(rgb, LUMACAP_TAG_STILL);
  return status;
}

// The file step. FALSE when the name buffer, or for an MJPEG stream the camera's frame,
// cannot be had (the request stays for the next frame).
BOOLEAN CUsbCamera::WriteSnapshotFile(PFRAME_SLOT slot) {
  if (m_StreamFormatCode[0] == STREAM_FORMAT_MJPEG && (!slot || !slot->Buffer)) return FALSE;
  auto* name = static_cast<PWCHAR>(ExAllocatePoolWithTag(LUMACAP_NONPAGED_POOL, kNameBufferBytes, LUMACAP_TAG_STILL));
  if (!name) return FALSE;
  RtlZeroMemory(name, kNameBufferBytes);
  WriteUCharRelease(&m_bStillRequested, FALSE);
  RtlStringCchPrintfW(name, kNameBufferBytes / sizeof(WCHAR), kSnapshotPathFormat, m_SnapShotFileName);
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, NULL, NULL);
  HANDLE file = NULL;
  IO_STATUS_BLOCK io;
  NTSTATUS status = ZwCreateFile(&file, GENERIC_WRITE | SYNCHRONIZE, &attributes, &io, NULL, FILE_ATTRIBUTE_NORMAL,
                                 FILE_SHARE_WRITE, FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
  if (!NT_SUCCESS(status)) {
    // No file: nothing to announce to the application.
    WriteUCharRelease(&m_bStillReady, FALSE);
    ExFreePoolWithTag(name, LUMACAP_TAG_STILL);
    return TRUE;
  }
  SNAPSHOT_FILE_HEADER header;
  BuildSnapshotHeader(this, &header);
  status = WriteAll(file, &header, sizeof(header));
  if (NT_SUCCESS(status)) status = WriteSnapshotPixels(file, slot);
  ZwClose(file);
  // A file cut short is not announced as a finished snapshot.
  WriteUCharRelease(&m_bStillReady, NT_SUCCESS(status) ? TRUE : FALSE);
  if (NT_SUCCESS(status)) {
    InterlockedOr(reinterpret_cast<LONG*>(&m_SnapshotFlags), SNAPSHOT_FILE_WRITTEN);
    KeReleaseSemaphore(&m_WorkerSemaphore, IO_NO_INCREMENT, 1, FALSE);
  }
  ExFreePoolWithTag(name, LUMACAP_TAG_STILL);
  return TRUE;
}

BOOLEAN CUsbCamera::TakeSnapshot(PUCHAR frame, PKS_VIDEOINFOHEADER header, PFRAME_SLOT slot) {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  if (!pDevExt || !header || !ReadUCharAcquire(&m_bStillRequested) || !pDevExt->m_pStillImageBuffer) return FALSE;
  if (!ReadUCharAcquire(&m_bStillReady)) return CopySnapshotFrame(frame, header);
  if (pDevExt->m_pStillPinContext) return FALSE;
  return WriteSnapshotFile(slot);
}

// TRUE when the next delivered frame writes the snapshot file.
BOOLEAN CUsbCamera::IsSnapshotFileDue() {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  return pDevExt && pDevExt->m_pStillImageBuffer && !pDevExt->m_pStillPinContext &&
         ReadUCharAcquire(&m_bStillRequested) && ReadUCharAcquire(&m_bStillReady);
}

// The frame an MJPEG snapshot file decodes, kept before the read path's processing can use
// the slot as scratch: when the file is due on this frame, *kept becomes a copy of the
// slot's frame as the camera sent it, with the slot's bytes past the frame that the decoder
// may read too. Otherwise, or when the copy cannot be had (STATUS_INSUFFICIENT_RESOURCES),
// *kept has no buffer and no MJPEG file is written on this frame. Other formats write the
// still image buffer: *kept is the slot.
NTSTATUS CUsbCamera::KeepSnapshotJpeg(const FRAME_SLOT& slot, PFRAME_SLOT kept) {
  *kept = slot;
  if (m_StreamFormatCode[0] != STREAM_FORMAT_MJPEG) return STATUS_SUCCESS;
  kept->Buffer = NULL;
  if (!IsSnapshotFileDue() || !slot.Buffer || slot.Length == 0 || slot.Length > m_FrameBufferSize) {
    return STATUS_SUCCESS;
  }
  const ULONG readable =
      slot.Length < m_FrameBufferSize - JPEG_READ_SLACK ? slot.Length + JPEG_READ_SLACK : m_FrameBufferSize;
  auto* copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, readable, LUMACAP_TAG_STILL));
  if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(copy, slot.Buffer, readable);
  kept->Buffer = copy;
  return STATUS_SUCCESS;
}

// Frees the copy KeepSnapshotJpeg made, if it made one.
void CUsbCamera::ReleaseSnapshotJpeg(const FRAME_SLOT& slot, PFRAME_SLOT kept) {
  if (kept->Buffer && kept->Buffer != slot.Buffer) ExFreePoolWithTag(kept->Buffer, LUMACAP_TAG_STILL);
  kept->Buffer = NULL;
}

// The query fills a value of the worker's own; the state the start and stop paths also write
// takes it only once it was read whole.
void CUsbCamera::ReadSnapShotState() {
  if (NT_SUCCESS(QueryRegistryTable(m_SettingsPath, m_SnapShotStateQuery))) {
    WriteULongRelease(&m_SnapShotState, m_SnapShotStateQueried);
  }
}
