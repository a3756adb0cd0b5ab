// Video capture media types of kernel streaming: video-info headers and data ranges, the
// standard video-capture property sets with their ids and records, connection and
// dropped-frames properties, and the media subtype GUIDs. x64 layouts of the platform.
#pragma once

#include "ks.h"

#ifndef LUMACAP_WINDEF_RECT_SIZE_DEFINED
#define LUMACAP_WINDEF_RECT_SIZE_DEFINED
// Defined only while LUMACAP_WINDEF_RECT_SIZE_DEFINED is unset, so another header that sets the
// same macro and defines these types does not clash. Four LONG edges make 16 bytes. The bmiHeader
// offset of 48 asserted below depends on that: two RECTs take 32 bytes, and two DWORDs then bring
// AvgTimePerFrame to offset 40.
typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT;
// Two LONGs, 8 bytes with 4-byte alignment; KS_VIDEO_STREAM_CONFIG_CAPS holds five of these.
typedef struct tagSIZE {
  LONG cx;
  LONG cy;
} SIZE, *PSIZE;
#endif

// One second is 10,000,000 units, so a 30 fps stream has a frame time of 10,000,000 / 30 = 333333
// units.
typedef LONGLONG REFERENCE_TIME;  // 100 ns units

// ---------------------------------------------------------------------------------------
// Formats.
#define STATIC_KSDATAFORMAT_TYPE_VIDEO 0x73646976L, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71
// Each DEFINE_KS_GUID here is paired with the STATIC_ macro of the same name on the line above it.
DEFINE_KS_GUID(KSDATAFORMAT_TYPE_VIDEO);
#define STATIC_KSDATAFORMAT_SPECIFIER_VIDEOINFO 0x05589F80L, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A
DEFINE_KS_GUID(KSDATAFORMAT_SPECIFIER_VIDEOINFO);
#define STATIC_KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT 0xE06D8023L, 0xDB46, 0x11CF, 0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA
DEFINE_KS_GUID(KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT);

#define STATIC_MEDIASUBTYPE_YUY2 0x32595559L, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71
DEFINE_KS_GUID(MEDIASUBTYPE_YUY2);
#define STATIC_MEDIASUBTYPE_MJPG 0x47504A4DL, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71
DEFINE_KS_GUID(MEDIASUBTYPE_MJPG);
#define STATIC_MEDIASUBTYPE_RGB24 0xE436EB7DL, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70
DEFINE_KS_GUID(MEDIASUBTYPE_RGB24);
#define STATIC_MEDIASUBTYPE_I420 0x30323449L, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71
DEFINE_KS_GUID(MEDIASUBTYPE_I420);

// Zero in biCompression marks uncompressed RGB, as opposed to a FourCC code.
#define KS_BI_RGB 0L

// The eleven fields add up to exactly 40 bytes with no padding: 4+4+4+2+2 and then six 4-byte
// fields.
typedef struct tagKS_BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;  // a FourCC, or KS_BI_RGB
  // For an uncompressed 640x480 image at 16 bits per pixel this is 640 * 480 * 2 = 614400 bytes.
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} KS_BITMAPINFOHEADER, *PKS_BITMAPINFOHEADER;
static_assert(sizeof(KS_BITMAPINFOHEADER) == 40);

// The asserted 88 bytes are the 48 fixed bytes before bmiHeader plus its 40.
typedef struct tagKS_VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  // sizeof counts only the 40 fixed header bytes. A header with colour data after it therefore
  // spans more than the 88 bytes asserted below.
  KS_BITMAPINFOHEADER bmiHeader;  // biSize bytes: colour data may follow
} KS_VIDEOINFOHEADER, *PKS_VIDEOINFOHEADER;
static_assert(offsetof(KS_VIDEOINFOHEADER, bmiHeader) == 48);
static_assert(sizeof(KS_VIDEOINFOHEADER) == 88);

// The layout adds up as follows. GUID and ULONG take 20 bytes, the SIZE and int fields run to
// offset 100, 4 bytes of padding align MinFrameInterval to 104, and the two LONGLONGs and two
// LONGs end at 128.
typedef struct tagKS_VIDEO_STREAM_CONFIG_CAPS {
  GUID guid;
  ULONG VideoStandard;
  SIZE InputSize;
  SIZE MinCroppingSize;
  SIZE MaxCroppingSize;
  int CropGranularityX;
  int CropGranularityY;
  int CropAlignX;
  int CropAlignY;
  SIZE MinOutputSize;
  SIZE MaxOutputSize;
  int OutputGranularityX;
  int OutputGranularityY;
  int StretchTapsX;
  int StretchTapsY;
  int ShrinkTapsX;
  int ShrinkTapsY;
  // Frame intervals are in 100 ns units, so the minimum interval gives the highest rate: 333333 is
  // about 30 fps.
  LONGLONG MinFrameInterval;
  LONGLONG MaxFrameInterval;
  LONG MinBitsPerSecond;
  LONG MaxBitsPerSecond;
} KS_VIDEO_STREAM_CONFIG_CAPS, *PKS_VIDEO_STREAM_CONFIG_CAPS;
static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128);

// These bits combine in StreamDescriptionFlags: a stream that serves both preview and capture
// carries 0x0003.
#define KS_VIDEOSTREAM_PREVIEW 0x0001
#define KS_VIDEOSTREAM_CAPTURE 0x0002
#define KS_VIDEOSTREAM_STILL 0x1000

// With ConfigCaps asserted at 80, the four 4-byte fields after DataRange leave KSDATARANGE at 64
// bytes. The total of 296 is a multiple of 8, so ranges packed at 8-byte steps leave no gap after
// this one.
typedef struct tagKS_DATARANGE_VIDEO {
  KSDATARANGE DataRange;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  DWORD StreamDescriptionFlags;  // KS_VIDEOSTREAM_*
  DWORD MemoryAllocationFlags;
  KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
  KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATARANGE_VIDEO, *PKS_DATARANGE_VIDEO;
static_assert(offsetof(KS_DATARANGE_VIDEO, ConfigCaps) == 80);
static_assert(offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) == 208);
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296);

// 152 = 64 + 88. The pin client checks the MajorFormat of the KSDATAFORMAT that follows a
// KSPIN_CONNECT to decide whether a pin is video.
typedef struct tagKS_DATAFORMAT_VIDEOINFOHEADER {
  KSDATAFORMAT DataFormat;
  KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATAFORMAT_VIDEOINFOHEADER, *PKS_DATAFORMAT_VIDEOINFOHEADER;
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152);

// The extended stream header of a video frame (follows its KSSTREAM_HEADER).
typedef struct tagKS_FRAME_INFO {
  // The pin client sets this to sizeof(KS_FRAME_INFO), 72, and sizes the stream header to cover
  // both headers.
  ULONG ExtendedHeaderSize;
  DWORD dwFrameFlags;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  HANDLE hDirectDraw;
  HANDLE hSurfaceHandle;
  RECT DirectDrawRect;
  // Both names share the same 4 bytes at offset 56, right after the 16-byte DirectDrawRect.
  union {
    LONG lSurfacePitch;
    ULONG Reserved1;
  };
  ULONG Reserved2;
  // The two ULONGs overlay FrameCompletionNumber at offset 64, which brings the struct to the
  // asserted 72 bytes.
  union {
    struct {
      ULONG Reserved3;
      ULONG Reserved4;
    };
    ULONGLONG FrameCompletionNumber;
  };
} KS_FRAME_INFO, *PKS_FRAME_INFO;
static_assert(sizeof(KS_FRAME_INFO) == 72);

// ---------------------------------------------------------------------------------------
// Pin names.
#define STATIC_PINNAME_VIDEO_CAPTURE 0xFB6C4281L, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA
// These GUIDs name pin categories, not formats.
DEFINE_KS_GUID(PINNAME_VIDEO_CAPTURE);
#define STATIC_PINNAME_VIDEO_STILL 0xFB6C428AL, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA
DEFINE_KS_GUID(PINNAME_VIDEO_STILL);

// ---------------------------------------------------------------------------------------
// Video processing amplifier.
#define STATIC_PROPSETID_VIDCAP_VIDEOPROCAMP 0xC6E13360L, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56
DEFINE_KS_GUID(PROPSETID_VIDCAP_VIDEOPROCAMP);

// These values are the Id of a KSPROPERTY whose Set is PROPSETID_VIDCAP_VIDEOPROCAMP. They run
// from 0 to 13 without gaps.
typedef enum {
  KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS = 0,
  KSPROPERTY_VIDEOPROCAMP_CONTRAST = 1,
  KSPROPERTY_VIDEOPROCAMP_HUE = 2,
  KSPROPERTY_VIDEOPROCAMP_SATURATION = 3,
  KSPROPERTY_VIDEOPROCAMP_SHARPNESS = 4,
  KSPROPERTY_VIDEOPROCAMP_GAMMA = 5,
  KSPROPERTY_VIDEOPROCAMP_COLORENABLE = 6,
  KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE = 7,
  KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION = 8,
  KSPROPERTY_VIDEOPROCAMP_GAIN = 9,
  KSPROPERTY_VIDEOPROCAMP_DIGITAL_MULTIPLIER = 10,
  KSPROPERTY_VIDEOPROCAMP_DIGITAL_MULTIPLIER_LIMIT = 11,
  KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE_COMPONENT = 12,
  KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY = 13,
} KSPROPERTY_VIDCAP_VIDEOPROCAMP;

// These are bit values: a Capabilities of 0x0003 means the control offers both auto and manual
// modes.
#define KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO 0x0001L
#define KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL 0x0002L

// Value sits right after the 24-byte KSPROPERTY, and Capabilities ends at 36. The asserted size of
// 40 leaves 4 bytes of tail padding.
typedef struct {
  KSPROPERTY Property;
  LONG Value;
  ULONG Flags;         // KSPROPERTY_VIDEOPROCAMP_FLAGS_*
  ULONG Capabilities;  // KSPROPERTY_VIDEOPROCAMP_FLAGS_*
} KSPROPERTY_VIDEOPROCAMP_S, *PKSPROPERTY_VIDEOPROCAMP_S;
static_assert(offsetof(KSPROPERTY_VIDEOPROCAMP_S, Value) == 24);
static_assert(offsetof(KSPROPERTY_VIDEOPROCAMP_S, Capabilities) == 32);
static_assert(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == 40);

// ---------------------------------------------------------------------------------------
// Camera control.
#define STATIC_PROPSETID_VIDCAP_CAMERACONTROL 0xC6E13370L, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56
DEFINE_KS_GUID(PROPSETID_VIDCAP_CAMERACONTROL);

typedef enum {
  KSPROPERTY_CAMERACONTROL_PAN = 0,
  KSPROPERTY_CAMERACONTROL_TILT = 1,
  KSPROPERTY_CAMERACONTROL_ROLL = 2,
  KSPROPERTY_CAMERACONTROL_ZOOM = 3,
  KSPROPERTY_CAMERACONTROL_EXPOSURE = 4,
  KSPROPERTY_CAMERACONTROL_IRIS = 5,
  KSPROPERTY_CAMERACONTROL_FOCUS = 6,
  KSPROPERTY_CAMERACONTROL_SCANMODE = 7,
  KSPROPERTY_CAMERACONTROL_PRIVACY = 8,
} KSPROPERTY_VIDCAP_CAMERACONTROL;

// ABSOLUTE is zero, so it is only the absence of RELATIVE. A Flags of 0x0011 means auto and
// relative.
#define KSPROPERTY_CAMERACONTROL_FLAGS_AUTO 0x0001L
#define KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL 0x0002L
#define KSPROPERTY_CAMERACONTROL_FLAGS_ABSOLUTE 0x0000L
#define KSPROPERTY_CAMERACONTROL_FLAGS_RELATIVE 0x0010L

// The same 40-byte layout as KSPROPERTY_VIDEOPROCAMP_S, with the same 4 bytes of tail padding.
typedef struct {
  KSPROPERTY Property;
  LONG Value;
  ULONG Flags;         // KSPROPERTY_CAMERACONTROL_FLAGS_*
  ULONG Capabilities;  // KSPROPERTY_CAMERACONTROL_FLAGS_*
} KSPROPERTY_CAMERACONTROL_S, *PKSPROPERTY_CAMERACONTROL_S;
static_assert(sizeof(KSPROPERTY_CAMERACONTROL_S) == 40);

// ---------------------------------------------------------------------------------------
// Video control.
#define STATIC_PROPSETID_VIDCAP_VIDEOCONTROL 0x6A2E0670L, 0x28E4, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56
DEFINE_KS_GUID(PROPSETID_VIDCAP_VIDEOCONTROL);

typedef enum {
  KSPROPERTY_VIDEOCONTROL_CAPS = 0,
  KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE = 1,
  KSPROPERTY_VIDEOCONTROL_FRAME_RATES = 2,
  KSPROPERTY_VIDEOCONTROL_MODE = 3,
} KSPROPERTY_VIDCAP_VIDEOCONTROL;

// The bits combine: flipping both ways is 0x0003.
#define KS_VideoControlFlag_FlipHorizontal 0x0001
#define KS_VideoControlFlag_FlipVertical 0x0002
#define KS_VideoControlFlag_ExternalTriggerEnable 0x0004
#define KS_VideoControlFlag_Trigger 0x0008

// 24 + 4 + 4 = 32, with no padding.
typedef struct {
  KSPROPERTY Property;
  ULONG StreamIndex;
  ULONG VideoControlCaps;  // KS_VideoControlFlag_*
} KSPROPERTY_VIDEOCONTROL_CAPS_S, *PKSPROPERTY_VIDEOCONTROL_CAPS_S;
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S) == 32);

typedef struct {
  KSPROPERTY Property;
  ULONG StreamIndex;
  // The field is a signed LONG, although it holds the same bit values as VideoControlCaps.
  LONG Mode;  // KS_VideoControlFlag_*
} KSPROPERTY_VIDEOCONTROL_MODE_S, *PKSPROPERTY_VIDEOCONTROL_MODE_S;
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S) == 32);

// 24 + 4 + 4 + 8 brings CurrentActualFrameRate to offset 40 with no padding, and the two LONGLONGs
// end at 56.
typedef struct {
  KSPROPERTY Property;
  ULONG StreamIndex;
  ULONG RangeIndex;
  SIZE Dimensions;
  // Despite the name, this is a frame interval: 333333 means about 30 fps.
  LONGLONG CurrentActualFrameRate;        // 100 ns units
  LONGLONG CurrentMaxAvailableFrameRate;  // 100 ns units
} KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S, *PKSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S;
static_assert(offsetof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S, CurrentActualFrameRate) == 40);
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S) == 56);

// Answered with a KSMULTIPLE_ITEM followed by Count frame intervals (LONGLONG, 100 ns).
typedef struct {
  KSPROPERTY Property;
  ULONG StreamIndex;
  ULONG RangeIndex;
  SIZE Dimensions;
} KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S, *PKSPROPERTY_VIDEOCONTROL_FRAME_RATES_S;
// 24 + 4 + 4 + 8 = 40, a multiple of 8, so there is no tail padding.
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S) == 40);

// ---------------------------------------------------------------------------------------
// Pin connection.
#define STATIC_KSPROPSETID_Connection 0x1D58C920L, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
// The pin client reads and writes a KSSTATE through KSPROPERTY_CONNECTION_STATE of this set.
DEFINE_KS_GUID(KSPROPSETID_Connection);

typedef enum {
  KSPROPERTY_CONNECTION_STATE = 0,
  KSPROPERTY_CONNECTION_PRIORITY = 1,
  KSPROPERTY_CONNECTION_DATAFORMAT = 2,
  KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3,
  KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT = 4,
  KSPROPERTY_CONNECTION_ACQUIREORDERING = 5,
  KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX = 6,
  KSPROPERTY_CONNECTION_STARTAT = 7,
} KSPROPERTY_CONNECTION;

// ---------------------------------------------------------------------------------------
// Dropped frames.
#define STATIC_PROPSETID_VIDCAP_DROPPEDFRAMES 0xC6E13344L, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56
DEFINE_KS_GUID(PROPSETID_VIDCAP_DROPPEDFRAMES);

typedef enum {
  KSPROPERTY_DROPPEDFRAMES_CURRENT = 0,
} KSPROPERTY_VIDCAP_DROPPEDFRAMES;

// 24 + 8 + 8 + 4 = 44, padded to 48 to keep the 8-byte alignment of the LONGLONGs.
typedef struct {
  KSPROPERTY Property;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  ULONG AverageFrameSize;
} KSPROPERTY_DROPPEDFRAMES_CURRENT_S, *PKSPROPERTY_DROPPEDFRAMES_CURRENT_S;
static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48);
