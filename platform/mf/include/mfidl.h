// Media Foundation pipeline interfaces: shutdown, and the device-stream attributes
// through which a device transform's plug-in finds its device.
#pragma once

#include "mfobjects.h"

enum MFSHUTDOWN_STATUS { MFSHUTDOWN_INITIATED = 0, MFSHUTDOWN_COMPLETED = 1 };

interface IMFShutdown : public IUnknown {
  STDMETHOD(Shutdown)() PURE;
  STDMETHOD(GetShutdownStatus)(MFSHUTDOWN_STATUS* pStatus) PURE;

 protected:
  ~IMFShutdown() = default;
};
DECLARE_INTERFACE_ID(IMFShutdown, 0xBED6FB01, 0x851A, 0x4980, 0xB4, 0xF8, 0x2E, 0x24, 0x9B, 0x4B, 0x59, 0xE3);

// GUID: the pin category of a device stream.
DEFINE_GUID_CONST(MF_DEVICESTREAM_STREAM_CATEGORY, 0x62DFB066, 0x0556, 0x473E, 0xB6, 0xF9, 0xA3, 0xD4, 0xEC, 0x10, 0xFD, 0x0A);
// UINT32: the device stream's identifier.
DEFINE_GUID_CONST(MF_DEVICESTREAM_STREAM_ID, 0x5C5DFAE5, 0x7376, 0x4C69, 0x97, 0x5A, 0x7A, 0x44, 0xCA, 0xA0, 0x71, 0x0A);
// IUnknown: the pipeline's connection point to the device (its transform, IKsControl).
DEFINE_GUID_CONST(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, 0x7175786D, 0xAF32, 0x418B, 0x96, 0xDD, 0x51, 0x06, 0x14, 0x69, 0xED, 0xD6);
