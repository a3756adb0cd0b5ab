// IUnknown and IClassFactory.
#pragma once

#include "basetyps.h"
#include "guiddef.h"
#include "windef.h"
#include "winerror.h"

// The protected destructor stops callers from deleting an object through an interface pointer, so
// an object's lifetime is managed only through Release.
interface IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;

 protected:
  ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;
DECLARE_INTERFACE_ID(IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

interface IClassFactory : public IUnknown {
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) PURE;
  STDMETHOD(LockServer)(BOOL fLock) PURE;

 protected:
  ~IClassFactory() = default;
};
DECLARE_INTERFACE_ID(IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// Releases an interface pointer and sets it to NULL.
template <class T>
inline void SafeRelease(T*& p) {
  // Because the pointer is taken by reference, the caller's own variable is cleared, and a second
  // call on it does nothing.
  if (p) {
    p->Release();
    p = nullptr;
  }
}
