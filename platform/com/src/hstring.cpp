// Runtime strings: a counted, terminated copy; zero characters is the NULL handle.
#include <cstring>
#include <new>

#include "com_harness.h"
#include "winstring.h"

// text holds length characters plus a terminator. Its one declared element is the terminator's
// slot, since the allocation adds room for length more.
struct HSTRING__ {
  UINT32 length;
  WCHAR text[1];
};

extern "C" {

HRESULT WindowsCreateString(LPCWSTR source, UINT32 length, HSTRING* string) {
  if (!string) return E_INVALIDARG;
  *string = nullptr;
  // The injected fault is checked before the empty case, so even a zero-length create can fail.
  if (comharness::TakeFault(comharness::ComFault::CreateString)) return E_OUTOFMEMORY;
  // Zero characters yield the NULL handle and S_OK, and source is not read.
  if (length == 0) return S_OK;
  if (!source) return E_POINTER;
  void* block = ::operator new(sizeof(HSTRING__) + length * sizeof(WCHAR), std::nothrow);
  if (!block) return E_OUTOFMEMORY;
  auto* s = static_cast<HSTRING__*>(block);
  s->length = length;
  std::memcpy(s->text, source, length * sizeof(WCHAR));
  s->text[length] = 0;
  *string = s;
  return S_OK;
}

HRESULT WindowsDeleteString(HSTRING string) {
  ::operator delete(string);
  return S_OK;
}

UINT32 WindowsGetStringLen(HSTRING string) { return string ? string->length : 0; }

// A NULL handle gives a pointer to a static empty string, never NULL.
LPCWSTR WindowsGetStringRawBuffer(HSTRING string, UINT32* length) {
  static const WCHAR kEmpty[1] = {0};
  if (length) *length = WindowsGetStringLen(string);
  return string ? string->text : kEmpty;
}

}  // extern "C"
