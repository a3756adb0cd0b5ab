// Runtime strings. A string of zero characters is the NULL handle.
#pragma once

#include "hstring.h"

extern "C" {
HRESULT WindowsCreateString(LPCWSTR source, UINT32 length, HSTRING* string);
HRESULT WindowsDeleteString(HSTRING string);
UINT32 WindowsGetStringLen(HSTRING string);
LPCWSTR WindowsGetStringRawBuffer(HSTRING string, UINT32* length);
}
