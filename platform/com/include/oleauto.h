// Type libraries: loading one from a module's TYPELIB resource and registering it.
#pragma once

#include "objbase.h"

enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };
enum REGKIND { REGKIND_DEFAULT = 0, REGKIND_REGISTER = 1, REGKIND_NONE = 2 };

struct TLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
};

interface ITypeLib : public IUnknown {
  STDMETHOD(GetLibAttr)(TLIBATTR** attr) PURE;
  STDMETHOD_(void, ReleaseTLibAttr)(TLIBATTR* attr) PURE;

 protected:
  ~ITypeLib() = default;
};
DECLARE_INTERFACE_ID(ITypeLib, 0x4BF09855, 0xA355, 0x44E6, 0x83, 0xD9, 0x9E, 0xA4, 0x66, 0xE4, 0xFE, 0x52);

extern "C" {
// path: a module file whose TYPELIB resource 1 holds the library.
HRESULT LoadTypeLibEx(LPCOLESTR path, REGKIND kind, ITypeLib** lib);
// Writes HKCR\TypeLib\{libid}\major.minor and HKCR\Interface\{iid} for each
// oleautomation interface of the library.
HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir);
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind);
}
