// CUsbDevice: the USB transport under the camera object. It reads the descriptors, selects
// the configuration and alternate settings, sends every synchronous URB through one
// routine with a 3-second limit, builds control and isochronous URBs, aborts and resets
// pipes, and runs selective suspend and device power requests.
#pragma once

#include "device_records.h"

#define USB_INTERFACE_SLOTS 3
// The interfaces in those slots.
#define VIDEO_CONTROL_INTERFACE 0
#define VIDEO_STREAMING_INTERFACE 1
#define TS_STREAMING_INTERFACE 2
#define USB_LARGE_TRANSFER_SIZE 0x12000
#define USB_SMALL_TRANSFER_SIZE 24552
#define ISO_PACKETS_PER_URB 24
// The largest isochronous packet a high-speed, high-bandwidth endpoint can declare:
// 1024 bytes in each of 3 transactions per microframe.
#define USB_MAX_ISO_PACKET_SIZE (3 * 1024)
#define ISO_URB_SIZE GET_ISO_URB_SIZE(ISO_PACKETS_PER_URB)

class CUsbDevice {
 public:
  CUsbDevice();

  void SetLowerDeviceObject(PDEVICE_OBJECT lowerDeviceObject);
  NTSTATUS ConfigureDevice(PDEVICE_EXTENSION pDevExt);
  NTSTATUS GetDeviceDescriptor();
  NTSTATUS GetConfigurationDescriptors();
  PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor(LONG index);
  NTSTATUS CopyDeviceDescriptor(PUSB_DEVICE_DESCRIPTOR out);
  NTSTATUS SelectConfiguration();
  NTSTATUS SelectAlternateSetting(UCHAR alternateSetting, UCHAR interfaceIndex);
  LONG CountAlternateSettings(UCHAR interfaceNumber);
  NTSTATUS GetPipeInformation(UCHAR interfaceIndex, UCHAR pipeIndex, PUSBD_PIPE_INFORMATION out);
  NTSTATUS AbortPipe(UCHAR interfaceIndex, UCHAR pipeIndex, BOOLEAN abort);
  NTSTATUS ControlTransfer(USHORT function, BOOLEAN deviceToHost, UCHAR request, USHORT value, USHORT index,
                           PVOID buffer, ULONG length);
  NTSTATUS SubmitUrbSync(PURB urb);
  NTSTATUS SubmitIsoTransfer(PIRP irp, PURB urb, PUSBD_PIPE_INFORMATION pipe, BOOLEAN deviceToHost, PVOID buffer,
                             PMDL mdl, ULONG bufferLength, PIO_COMPLETION_ROUTINE completion, PVOID context);
  // The pipe's packets, ISO_PACKETS_PER_URB of them, fit a buffer of `bufferLength` bytes.
  static BOOLEAN IsoPacketsFit(const USBD_PIPE_INFORMATION* pipe, ULONG bufferLength);
  NTSTATUS RequestDevicePower(DEVICE_POWER_STATE state, BOOLEAN wait);
  NTSTATUS SubmitIdleRequest();
  NTSTATUS CancelIdleRequest();
  static void IdleCallback(PVOID context);
  void ClearConfigured();
  void FreeDescriptors();

  BYTE m_bLargeTransfer;
  PIRP m_pIdleIrp;
  ULONG m_IdleTicks;
  KEVENT m_IdleEvent;
  KSPIN_LOCK m_IdleLock;
  KEVENT m_SecondStreamEvent;
  PDEVICE_EXTENSION m_pDevExt;
  BYTE m_bConfigured;
  PDEVICE_OBJECT m_pLowerDeviceObject;
  USB_DEVICE_DESCRIPTOR m_DeviceDescriptor;
  PUSB_CONFIGURATION_DESCRIPTOR m_pConfigDescriptor;
  LONG m_ConfigIndex;
  LONG m_InterfaceCount;
  USBD_CONFIGURATION_HANDLE m_ConfigurationHandle;
  PUSBD_INTERFACE_INFORMATION m_pInterfaceInfo[USB_INTERFACE_SLOTS];
  USB_IDLE_CALLBACK_INFO m_IdleCallbackInfo;
  // Bookkeeping that keeps the records and the idle IRP safe to use.
  ULONG m_InterfaceInfoSize[USB_INTERFACE_SLOTS];  // bytes allocated for each interface record
  LONG m_IdleCancellers;                            // callers in CancelIdleRequest holding m_pIdleIrp
  PIRP m_pIdleIrpToFree;                            // completed while they held it: the last one frees it

 private:
  static NTSTATUS IdleRequestCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
  PURB AllocateUrb(ULONG size);
  NTSTATUS ReadConfigurationDescriptor(UCHAR index, PUSB_CONFIGURATION_DESCRIPTOR* out);
  NTSTATUS StoreInterfaceRecords(PUSBD_INTERFACE_LIST_ENTRY list, ULONG count);
  PUSBD_PIPE_INFORMATION PipeOf(UCHAR interfaceIndex, UCHAR pipeIndex);
};

// TRUE on systems older than the Windows Vista driver model.
BOOLEAN IsLegacyWdm();
