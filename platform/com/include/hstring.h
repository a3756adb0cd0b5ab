// IInspectable and the runtime string handle.
#pragma once

#include "unknwn.h"

// An opaque handle type, so callers can pass it around but never look inside it.
struct HSTRING__;
typedef HSTRING__* HSTRING;

enum TrustLevel { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };

// The protected destructor stops anyone from deleting an object through an IInspectable pointer;
// objects end through Release.
interface IInspectable : public IUnknown {
  STDMETHOD(GetIids)(ULONG* iidCount, IID** iids) PURE;
  STDMETHOD(GetRuntimeClassName)(HSTRING* className) PURE;
  STDMETHOD(GetTrustLevel)(TrustLevel* trustLevel) PURE;

 protected:
  ~IInspectable() = default;
};
DECLARE_INTERFACE_ID(IInspectable, 0x20F5A11F, 0x7AAF, 0x4C2F, 0x8D, 0x84, 0x1E, 0x24, 0x7E, 0xED, 0xF2, 0xD7);
