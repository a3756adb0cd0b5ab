// MJPEG decode into the planar 4:2:0 working frame and JPEG encode from planar 4:2:2, over
// libjpeg. A fatal library error ends the calling system thread (after the library object
// is destroyed), so the decode and encode routines run only on system threads of their own.
#pragma once

#include "device_records.h"
#include "shell.h"

#define JPEG_ENCODE_QUALITY 70
// Bytes the decoder may read beyond the camera frame's length.
#define JPEG_READ_SLACK 1024
// Bytes of a frame-slot buffer: the decoder never reads past it.
#define JPEG_SLOT_BUFFER_SIZE FRAME_BUFFER_SIZE

// Shared with the read path. Before CShell_ProcessMjpegFrame the read path stores the camera
// frame's length in g_JpegSize and the size of the application's buffer in
// g_JpegOutputCapacity; after it, g_JpegSize holds the compressed frame's size.
extern int g_JpegSize;
extern int g_JpegWidth;   // size of the last decoded image, from its frame header
extern int g_JpegHeight;
extern ULONG g_JpegOutputCapacity;

// TRUE when a last message code of the library means failure (an error or a warning); no
// message, the copyright and version notes and trace messages mean success.
BOOLEAN JPEG_MessageIsFailure(int msgCode);

// The library's standard error manager with the driver's fatal-error exit.
struct jpeg_error_mgr* JPEG_StdError(struct jpeg_error_mgr* err);

// Decodes one JPEG image of at most srcLength bytes into planar 4:2:0 at dst (dstSize bytes):
// the luma plane, then U and V of width x height / 4 bytes each. Chroma comes from the
// image's own samples of the even rows. An image that does not fit dst is not decoded.
// The outcome is in err->msg_code.
void JPEG_DecodeToI420(int* width, int* height, const UCHAR* src, PUCHAR dst, ULONG dstSize, int srcLength,
                       struct jpeg_error_mgr* err);

// Encodes planar 4:2:2 (luma, then Cb and Cr of width/2 x height) at quality 70 into dst,
// writing at most dstCapacity bytes; *size gets the compressed size. src must stay readable
// for 8 bytes past its last plane (the library reads whole 8-sample blocks). A frame that
// does not fit dstCapacity fails (err->msg_code) and leaves *size as it was.
void JPEG_EncodeYUV422P(int width, int height, const UCHAR* src, PUCHAR dst, ULONG dstCapacity, int* size,
                        struct jpeg_error_mgr* err);

// Planar 4:2:0 to planar 4:2:2 (luma copied, each chroma row used for two rows).
void ConvertI420ToYUV422P(const UCHAR* src, PUCHAR dst, int width, int height);
