// URB records, function codes and USBD status codes, in the x64 layouts the USB stack
// uses. A URB travels to the bus in Parameters.Others.Argument1 of an
// IRP_MJ_INTERNAL_DEVICE_CONTROL / IOCTL_INTERNAL_USB_SUBMIT_URB request.
#pragma once

#include <wdm.h>

#include "usb100.h"

// ---------------------------------------------------------------------------------------
// USBD status: bits 31..30 are the state (00 success, 01 pending, 11 error).
typedef LONG USBD_STATUS;

// Tests only bit 31. A pending status (01 in bits 31..30) is non-negative, so it also counts as
// success here.
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
// Shifts the unsigned value until only bits 31..30 remain. 0x40000000 gives 1 and counts as
// pending; 0xC0000001 gives 3 and does not.
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
// Any value with bit 31 set counts as an error. USBD_STATUS_INVALID_PARAMETER (0x80000300) is an
// error here just as USBD_STATUS_STALL_PID (0xC0000004) is.
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
// These codes have bits 31..30 at 10. USBD_ERROR still reports them, because it checks bit 31
// alone.
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_BAD_START_FRAME ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_NOT_SUPPORTED ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR ((USBD_STATUS)0xC0000F00L)
#define USBD_STATUS_BUFFER_TOO_SMALL ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)

// ---------------------------------------------------------------------------------------
// URB function codes (Hdr.Function).
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
// The raw control transfer takes its setup packet from SetupPacket. The descriptor, feature,
// vendor and class functions carry the request in fields of their own records.
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
// Served by _URB_ISOCH_TRANSFER, whose packet descriptors follow its fixed part.
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
// Vendor and class functions share _URB_CONTROL_VENDOR_OR_CLASS_REQUEST. The DEVICE, INTERFACE or
// ENDPOINT suffix names the recipient of the request.
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E

// Transfer flags.
#define USBD_TRANSFER_DIRECTION_OUT 0x00000000
// Bit 0 alone gives the direction. OUT is the absence of that bit, so a flags value of 0 means an
// OUT transfer.
#define USBD_TRANSFER_DIRECTION_IN 0x00000001
#define USBD_SHORT_TRANSFER_OK 0x00000002
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004
#define USBD_DEFAULT_PIPE_TRANSFER 0x00000008

// 4096 bytes, the MaximumTransferSize that USBD_CreateConfigurationRequestEx fills in.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0x1000

// ---------------------------------------------------------------------------------------
// Handles and the records the configuration requests fill.
typedef PVOID USBD_PIPE_HANDLE;
// Handles are opaque pointer values: callers compare them and pass them back, but never read
// through them.
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// The values 0 to 3 equal the endpoint type bits of bmAttributes (USB_ENDPOINT_TYPE_*), so a
// masked attribute byte converts directly to this enum.
typedef enum _USBD_PIPE_TYPE {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
} USBD_PIPE_TYPE;

typedef struct _USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;  // bytes per (micro)frame, high-bandwidth transactions included
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

typedef struct _USBD_INTERFACE_INFORMATION {
  USHORT Length;  // of this record, pipes included
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  ULONG NumberOfPipes;
  // Declared with one entry. NumberOfPipes entries follow in place, so a record for n pipes is 48
  // + 24 × (n − 1) bytes, the size GET_USBD_INTERFACE_SIZE gives.
  USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
  ULONG Offset;
  ULONG Length;  // IN: bytes received, filled on completion
  // Each packet carries its own status, separate from the URB's Hdr.Status.
  USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// ---------------------------------------------------------------------------------------
// URB records.
struct _URB_HEADER {
  // Length is the byte size of the whole URB, variable-length tail included. Function tells which
  // member of the URB union applies.
  USHORT Length;
  USHORT Function;
  USBD_STATUS Status;
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

struct _URB_HCD_AREA {
  // Opaque to the caller. Its 64 bytes are what place the setup packet and the descriptor, feature
  // and request fields at offset 128.
  PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
  struct _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // NULL: unconfigure
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;  // one record per interface follows, each Length bytes
};

struct _URB_SELECT_INTERFACE {
  struct _URB_HEADER Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};

struct _URB_CONTROL_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR SetupPacket[8];
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  // These fields lie where a setup packet sits at offset 128. Index and DescriptorType fall on
  // setup bytes 2 and 3, the low and high bytes of wValue, and LanguageId falls on wIndex.
  USHORT Reserved1;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};

struct _URB_CONTROL_FEATURE_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved2;
  ULONG Reserved3;
  PVOID Reserved4;
  PMDL Reserved5;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  USHORT Reserved0;
  USHORT FeatureSelector;
  USHORT Index;
  USHORT Reserved1;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  // The same overlay of the setup packet at offset 128: bmRequestType at 128, bRequest at 129,
  // wValue at 130 and wIndex at 132.
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};

struct _URB_ISOCH_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;  // IN: on completion, the bytes received over all packets
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  ULONG StartFrame;  // 1 ms frame number; with USBD_START_ISO_TRANSFER_ASAP filled on submission
  ULONG NumberOfPackets;
  ULONG ErrorCount;
  // Declared with one entry. NumberOfPackets descriptors of 12 bytes each follow in place from
  // offset 140.
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// Every member begins with _URB_HEADER, so UrbHeader.Function can be read before the member is
// chosen. The union is as large as its largest member, the 152-byte isochronous record.
typedef struct _URB {
  union {
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_INTERFACE UrbSelectInterface;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_CONTROL_TRANSFER UrbControlTransfer;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
  };
} URB, *PURB;

// ---------------------------------------------------------------------------------------
// The x64 layouts.
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
// The handle sits at 8 because the USHORT, the two UCHARs and the 4-byte PipeType take bytes 0..7.
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle) == 8);
// Pipes starts at 24, not 20. NumberOfPipes ends at 20, and the pipe records hold a pointer, so
// they need 8-byte alignment.
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
// The two USHORTs and the status take 8 bytes, the device handle 8 and UsbdFlags 4. Four bytes of
// padding then reach the 8-byte alignment.
static_assert(sizeof(struct _URB_HEADER) == 24);
static_assert(sizeof(struct _URB_HCD_AREA) == 64);
// 88 = 24 of header + 8 of descriptor pointer + 8 of configuration handle + one 48-byte interface
// record.
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88);
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) == 40);
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 80);  // 24 x 1 pipe + 56
static_assert(offsetof(struct _URB_SELECT_INTERFACE, Interface) == 32);
// 24 of header + 8 of handle + 4 of Reserved gives 36, padded to 40.
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40);
// 24 of header, 8 of pipe handle, 4 of flags, 4 of length, 8 of buffer, 8 of MDL and 8 of link
// give 64. The 64 bytes of hca reach 128, and the 8-byte setup packet ends at 136.
static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == 136);
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, SetupPacket) == 128);
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130);
static_assert(sizeof(struct _URB_CONTROL_FEATURE_REQUEST) == 136);
static_assert(offsetof(struct _URB_CONTROL_FEATURE_REQUEST, FeatureSelector) == 130);
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == 129);
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value) == 130);
// TransferBufferLength is at 36 here, as it is in the control-transfer record, so a length written
// through either member lands at the same place.
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferLength) == 36);
static_assert(sizeof(struct _URB_ISOCH_TRANSFER) == 152);
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, StartFrame) == 128);
// Three ULONGs from 128 end at 140. One 12-byte packet descriptor then reaches 152, already a
// multiple of 8.
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) == 140);
