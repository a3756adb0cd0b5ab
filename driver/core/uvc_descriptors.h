// UVC class-specific descriptor numbers, and the alternate-setting tables that the descriptor
// parser builds for the two streaming interfaces and stream start picks its bandwidth from.
#pragma once

#include "lumacap.h"

// Descriptor types beyond the standard ones.
#define USB_CS_INTERFACE_DESCRIPTOR_TYPE 0x24

// Interface subclasses of the video class.
#define UVC_SC_VIDEOCONTROL 0x01
#define UVC_SC_VIDEOSTREAMING 0x02

// Class-specific interface descriptor subtypes. Video control and video streaming share the
// numbers; the interface a descriptor follows says which one is meant.
#define UVC_VC_HEADER 0x01
#define UVC_VC_INPUT_TERMINAL 0x02
#define UVC_VC_PROCESSING_UNIT 0x05
#define UVC_VC_EXTENSION_UNIT 0x06
#define UVC_VS_INPUT_HEADER 0x01
#define UVC_VS_STILL_IMAGE_FRAME 0x03
#define UVC_VS_FORMAT_UNCOMPRESSED 0x04
#define UVC_VS_FRAME_UNCOMPRESSED 0x05
#define UVC_VS_FORMAT_MJPEG 0x06
#define UVC_VS_FRAME_MJPEG 0x07
#define UVC_VS_FORMAT_MPEG2TS 0x0A

#define ALT_SETTING_TABLE_ROWS 20

// One alternate setting of a streaming interface: its bandwidth is PacketSize x Transactions.
typedef struct _ALT_SETTING_ENTRY {
  UCHAR AlternateSetting;
  ULONG PacketSize;    // bits 0-10 of wMaxPacketSize of the setting's first isochronous endpoint
  UCHAR Transactions;  // 1 + bits 11-12, summed over its endpoints of that packet size
} ALT_SETTING_ENTRY, *PALT_SETTING_ENTRY;

// Entry k describes alternate setting k of streaming interface 1 (video) and 2 (transport
// stream). Shared by every camera the driver serves; rebuilt at each parse.
extern ALT_SETTING_ENTRY g_VideoAltSettings[ALT_SETTING_TABLE_ROWS];
extern ALT_SETTING_ENTRY g_TsAltSettings[ALT_SETTING_TABLE_ROWS];
extern ULONG g_VideoAltSettingCount;
