// CUsbCamera: the per-device camera object on top of the USB transport.
#pragma once

#include "usb_device.h"

// UVC class request codes.
#define UVC_SET_CUR 0x01
#define UVC_GET_CUR 0x81
#define UVC_GET_MIN 0x82
#define UVC_GET_MAX 0x83
#define UVC_GET_RES 0x84
#define UVC_GET_LEN 0x85
#define UVC_GET_INFO 0x86
#define UVC_GET_DEF 0x87

// Video-streaming control selectors.
#define VS_PROBE_CONTROL 0x01
#define VS_COMMIT_CONTROL 0x02
#define VS_STILL_PROBE_CONTROL 0x03
#define VS_STILL_COMMIT_CONTROL 0x04
#define VS_STILL_IMAGE_TRIGGER_CONTROL 0x05

class CUsbCamera : public CUsbDevice {
 public:
  CUsbCamera();

  // Connects the object to the device and configures the camera; what was allocated
  // stays for Cleanup when a step fails.
  NTSTATUS Initialize(PDEVICE_EXTENSION pDevExt, PDEVICE_OBJECT lowerDeviceObject,
                      PDEVICE_OBJECT physicalDeviceObject);
  // Ends the device worker and frees what Initialize built; the caller frees the object.
  void Cleanup();
  // Aborts the pipes of running streams (surprise removal).
  NTSTATUS AbortAllPipes();
  // Outstanding isochronous requests of both streams.
  LONG GetOutstandingIsoCount();

  // One UVC class request on the camera's interface, retried while the camera is busy or
  // asleep; every UVC request of the driver goes through here.
  NTSTATUS UvcControlRequest(UCHAR bRequest, USHORT wValue, USHORT wIndex, PVOID buffer, ULONG length,
                             BOOLEAN deviceToHost);

  PDEVICE_OBJECT m_pPhysicalDeviceObject;
  BOOLEAN m_bWorkerStop;       // asks the device worker to end
  KSEMAPHORE m_WorkerSemaphore;  // wakes the device worker
  PVOID m_pWorkerThread;         // the worker's thread object, referenced while it runs
  LONG m_VideoIsoPending;
  LONG m_SecondIsoPending;
};

// The device worker's thread routine; its context is the camera object.
void WorkerThreadRoutine(PVOID context);
