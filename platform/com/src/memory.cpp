// Task memory and PROPVARIANT.
#include <cstdlib>
#include <cstring>

#include "com_harness.h"
#include "objbase.h"

extern "C" {

LPVOID CoTaskMemAlloc(SIZE_T size) {
  if (comharness::TakeFault(comharness::ComFault::TaskMemAlloc)) return nullptr;
  // A zero-byte request still allocates one byte, so a successful call never returns NULL.
  return std::malloc(size ? size : 1);
}

void CoTaskMemFree(LPVOID p) { std::free(p); }

void PropVariantInit(PROPVARIANT* pv) { std::memset(pv, 0, sizeof *pv); }

HRESULT PropVariantClear(PROPVARIANT* pv) {
  if (!pv) return S_OK;
  switch (pv->vt) {
    case VT_UNKNOWN:
      if (pv->punkVal) pv->punkVal->Release();
      break;
    case VT_LPWSTR:
      CoTaskMemFree(pv->pwszVal);
      break;
    case VT_CLSID:
      CoTaskMemFree(pv->puuid);
      break;
    default:
      break;
  }
  // Zeroing after the release leaves vt as VT_EMPTY, so clearing the same value a second time
  // frees nothing.
  PropVariantInit(pv);
  return S_OK;
}

HRESULT PropVariantCopy(PROPVARIANT* dst, const PROPVARIANT* src) {
  if (!dst || !src) return E_POINTER;
  // dst is zeroed without being cleared, so the caller must release anything it owned beforehand.
  PropVariantInit(dst);
  switch (src->vt) {
    case VT_UNKNOWN:
      *dst = *src;
      if (dst->punkVal) dst->punkVal->AddRef();
      return S_OK;
    case VT_LPWSTR: {
      size_t n = 0;
      while (src->pwszVal && src->pwszVal[n]) ++n;
      auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
      if (!copy) return E_OUTOFMEMORY;
      if (n) std::memcpy(copy, src->pwszVal, n * sizeof(WCHAR));
      copy[n] = 0;
      dst->vt = VT_LPWSTR;
      dst->pwszVal = copy;
      return S_OK;
    }
    case VT_CLSID: {
      auto* copy = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
      if (!copy) return E_OUTOFMEMORY;
      *copy = *src->puuid;
      dst->vt = VT_CLSID;
      dst->puuid = copy;
      return S_OK;
    }
    // Scalar types own nothing and are copied bit for bit.
    default:
      *dst = *src;
      return S_OK;
  }
}

}  // extern "C"
