// The raw snapshot file and the snapshot handshake with the companion application.
#pragma once

#include "usb_camera.h"

// m_SnapshotFlags: a frame was copied into the still image buffer; the snapshot file was
// written whole (only then does the worker announce it).
#define SNAPSHOT_STILL_CAPTURED 0x20
#define SNAPSHOT_FILE_WRITTEN 0x40

// SnapShotState values: the driver writes 0, 2 and 3, the application 1 or 5.
#define SNAPSHOT_STATE_NO_STREAM 0
#define SNAPSHOT_STATE_APP_ANSWERED 1
#define SNAPSHOT_STATE_STREAMING 2
#define SNAPSHOT_STATE_FILE_READY 3
#define SNAPSHOT_STATE_APP_ANSWERED_SLOW 5

// Format byte of the file header.
#define SNAPSHOT_FORMAT_RGB24 0
#define SNAPSHOT_FORMAT_I420 1
#define SNAPSHOT_FORMAT_YUY2 2
#define SNAPSHOT_FOURCC_YUY2 0x32595559  // 'YUY2'
#define SNAPSHOT_FOURCC_I420 0x30323449  // 'I420'

#pragma pack(push, 1)
typedef struct _SNAPSHOT_FILE_HEADER {
  USHORT HeaderSize;  // 24
  UCHAR Format;
  UCHAR Reserved;
  ULONG Width;
  ULONG Height;
  ULONG ImageSize;
  ULONG NominalWidth;
  ULONG NominalHeight;
} SNAPSHOT_FILE_HEADER, *PSNAPSHOT_FILE_HEADER;
#pragma pack(pop)
static_assert(sizeof(SNAPSHOT_FILE_HEADER) == 24, "the snapshot file header is 24 bytes");

void BuildSnapshotHeader(const CUsbCamera* camera, PSNAPSHOT_FILE_HEADER header);
