// UTF-8/UTF-16 conversion and GUID text.
#include <cstdio>

#include "com_harness.h"
#include "objbase.h"
#include "utf_text.h"

namespace comharness {

std::u16string Utf16(std::string_view text) {
  std::u16string out;
  hosttext::AppendWide(&out, text);
  return out;
}

std::string Utf8(std::u16string_view text) { return hosttext::Utf8(text); }

// Upper-case hex in braces, grouped 8-4-4-4-12: 38 characters in all.
std::string GuidText(REFGUID g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

}  // namespace comharness

extern "C" int StringFromGUID2(REFGUID guid, LPOLESTR text, int size) {
  // The buffer needs room for the 38 characters plus a terminator, hence 39. The return value
  // counts the terminator, or is 0 on refusal.
  if (!text || size < 39) return 0;
  std::string s = comharness::GuidText(guid);
  for (size_t i = 0; i < s.size(); ++i) text[i] = static_cast<OLECHAR>(s[i]);
  text[s.size()] = 0;
  return static_cast<int>(s.size()) + 1;
}

static int HexDigit(OLECHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

extern "C" HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (!text || !clsid) return E_INVALIDARG;
  // {8-4-4-4-12}: 38 characters.
  static const int kGroups[] = {8, 4, 4, 4, 12};
  if (text[0] != '{') return E_INVALIDARG;
  BYTE bytes[16];
  int n = 0, pos = 1;
  for (int g = 0; g < 5; ++g) {
    for (int k = 0; k < kGroups[g]; k += 2) {
      // lo is read only when hi is a digit, so a string that ends early stops at its terminator
      // without reading past it.
      int hi = HexDigit(text[pos]), lo = hi < 0 ? -1 : HexDigit(text[pos + 1]);
      if (hi < 0 || lo < 0) return E_INVALIDARG;
      bytes[n++] = static_cast<BYTE>(hi * 16 + lo);
      pos += 2;
    }
    // Groups are separated by '-', and '}' must follow the last one. Exactly 16 bytes are read.
    if (text[pos++] != (g == 4 ? '}' : '-')) return E_INVALIDARG;
  }
  if (text[pos] != 0) return E_INVALIDARG;
  // Data1 to Data3 are taken big-endian from the text, in the order they are written, and Data4 is
  // taken byte by byte.
  clsid->Data1 = (DWORD(bytes[0]) << 24) | (DWORD(bytes[1]) << 16) | (DWORD(bytes[2]) << 8) | bytes[3];
  clsid->Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
  clsid->Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) clsid->Data4[i] = bytes[8 + i];
  return S_OK;
}
