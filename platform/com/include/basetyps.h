// Declaration macros of COM interfaces and C-linkage API functions.
#pragma once

#include "windef.h"

#define PURE = 0
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
// Exported with C linkage, so a loader can find the function by its plain name.
#define STDAPI extern "C" DECLSPEC_EXPORT HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" DECLSPEC_EXPORT type STDAPICALLTYPE
// A struct, so interface members are public unless stated otherwise.
#define interface struct
#define DECLSPEC_NOVTABLE
