// PROPVARIANT: the tagged value carried by media events.
#pragma once

#include "guiddef.h"
#include "unknwn.h"

typedef unsigned short VARTYPE;
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_UNKNOWN = 13,
  VT_UI4 = 19,
  VT_UI8 = 21,
  VT_LPWSTR = 31,
  VT_CLSID = 72,
};

struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    LONG lVal;
    ULONG ulVal;
    ULONGLONG uhVal;
    double dblVal;
    IUnknown* punkVal;
    LPWSTR pwszVal;
    CLSID* puuid;
  };
};

extern "C" {
void PropVariantInit(PROPVARIANT* pv);
// Frees what the value owns (string, GUID, interface reference) and empties it.
HRESULT PropVariantClear(PROPVARIANT* pv);
HRESULT PropVariantCopy(PROPVARIANT* dst, const PROPVARIANT* src);
}
