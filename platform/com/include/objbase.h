// COM runtime: task memory, activation of in-process servers through the registry,
// GUID text.
#pragma once

#include "basetyps.h"
#include "guiddef.h"
#include "propidl.h"
#include "unknwn.h"
#include "windows.h"

typedef DWORD CLSCTX;
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_ALL 0x17

extern "C" {

LPVOID CoTaskMemAlloc(SIZE_T size);
void CoTaskMemFree(LPVOID p);

// Finds the class under HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, loads that
// module once, and asks its DllGetClassObject.
HRESULT CoGetClassObject(REFCLSID clsid, CLSCTX context, void* reserved, REFIID riid, LPVOID* ppv);
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, CLSCTX context, REFIID riid, LPVOID* ppv);
// Unloads every module loaded by activation whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; returns the characters written with the
// terminator, 0 when the buffer holds fewer than 39.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int size);
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);

}  // extern "C"
