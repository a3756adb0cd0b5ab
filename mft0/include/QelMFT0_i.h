// The plug-in's COM identities and its marker interface.
#pragma once

#include "unknwn.h"

// Class of the photo-thumbnail transform (coclass QELMFT0).
DEFINE_GUID_CONST(CLSID_QELMFT0, 0x5EF95E11, 0x5FE0, 0x40DD, 0xA4, 0x05, 0xD8, 0xD4, 0x3C, 0xEB, 0xA1, 0x13);
// Type library QELMFT0Lib, version 1.0.
DEFINE_GUID_CONST(LIBID_QELMFT0Lib, 0x9E137127, 0x729A, 0x459E, 0xA7, 0x2E, 0x3D, 0x8C, 0x98, 0x00, 0x44, 0xC4);

// Marker interface of the transform: no methods of its own.
interface IQELMFT0 : public IUnknown {
 protected:
  ~IQELMFT0() = default;
};
DECLARE_INTERFACE_ID(IQELMFT0, 0x7D51FFAA, 0xC0A7, 0x4623, 0x90, 0xA5, 0x7E, 0xEB, 0x61, 0x63, 0x50, 0xA6);
