// IKsControl: kernel-streaming property requests from user mode.
#pragma once

#include "unknwn.h"

// Set names the property set and Id the item within it. For a property request, Flags holds
// KSPROPERTY_TYPE_GET or KSPROPERTY_TYPE_SET.
struct KSIDENTIFIER {
  GUID Set;
  ULONG Id;
  ULONG Flags;
};
typedef KSIDENTIFIER KSPROPERTY;
typedef KSIDENTIFIER KSMETHOD;
typedef KSIDENTIFIER KSEVENT;
// A 16-byte GUID and two 4-byte ULONGs give 24 bytes, which is the PropertyLength sent with a
// plain request.
static_assert(sizeof(KSPROPERTY) == 24);

#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002

// The protected destructor means the interface cannot be deleted through this pointer, so its
// lifetime goes only through Release.
interface IKsControl : public IUnknown {
  STDMETHOD(KsProperty)(KSPROPERTY* Property, ULONG PropertyLength, LPVOID PropertyData, ULONG DataLength,
                        ULONG* BytesReturned) PURE;
  STDMETHOD(KsMethod)(KSMETHOD* Method, ULONG MethodLength, LPVOID MethodData, ULONG DataLength,
                      ULONG* BytesReturned) PURE;
  STDMETHOD(KsEvent)(KSEVENT* Event, ULONG EventLength, LPVOID EventData, ULONG DataLength,
                     ULONG* BytesReturned) PURE;

 protected:
  ~IKsControl() = default;
};
DECLARE_INTERFACE_ID(IKsControl, 0x86B97491, 0xE8B1, 0x4AED, 0xB3, 0xFC, 0xE1, 0x54, 0x7F, 0x6A, 0x18, 0xEB);
