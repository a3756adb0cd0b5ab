// Text helpers shared by the string, registry, file and device parts of the kernel stand-in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <wdm.h>

namespace ntk {

// A pool tag from its four characters, first character in the lowest byte (as it reads in
// memory and in the pool journal).
constexpr ULONG PoolTag(const char (&text)[5]) {
  return ULONG(UCHAR(text[0])) | (ULONG(UCHAR(text[1])) << 8) | (ULONG(UCHAR(text[2])) << 16) |
         (ULONG(UCHAR(text[3])) << 24);
}

// Upper case as the kernel compares names: the letters of ASCII and Latin-1.
inline char16_t UpcaseChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 0x20);
  return c;
}
std::u16string Upcase(std::u16string_view text);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
bool ContainsNoCase(std::u16string_view text, std::u16string_view fragment);

// Characters before the first zero, looking at no more than `limit`.
size_t WideLength(const char16_t* text, size_t limit = SIZE_MAX);

// The text of a counted string (empty for NULL).
std::u16string_view View(PCUNICODE_STRING string);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in upper or lower case.
std::u16string GuidText(const GUID& guid, bool upper);

// Fills `out` with a zero-terminated pool copy of `text`. False when the pool refuses or the
// text does not fit a counted string.
bool MakePoolString(std::u16string_view text, PUNICODE_STRING out);

}  // namespace ntk
