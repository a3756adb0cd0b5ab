// Text helpers: case folding of names, counted strings in pool, UTF-8 <-> UTF-16.
#include "text.h"

#include <algorithm>
#include <cstdio>

#include "nt_harness.h"
#include "utf_text.h"

namespace ntk {
namespace {

constexpr ULONG kStringTag = PoolTag("RtlS");

}  // namespace

std::u16string Upcase(std::u16string_view text) {
  std::u16string out(text);
  // UpcaseChar maps each character to exactly one character, so the result has the input's length.
  for (auto& c : out) c = UpcaseChar(c);
  return out;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  // Because folding keeps length, texts of different lengths can never be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpcaseChar(a[i]) != UpcaseChar(b[i])) return false;
  }
  return true;
}

bool ContainsNoCase(std::u16string_view text, std::u16string_view fragment) {
  // Both sides are folded whole before the search; an empty fragment is found in any text.
  return Upcase(text).find(Upcase(fragment)) != std::u16string::npos;
}

size_t WideLength(const char16_t* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

std::u16string_view View(PCUNICODE_STRING string) {
  if (string == nullptr || string->Buffer == nullptr) return {};
  // Length is in bytes, so it is halved to get characters and an odd byte is dropped; the buffer
  // need not end in a zero.
  return {string->Buffer, size_t(string->Length / sizeof(WCHAR))};
}

std::u16string GuidText(const GUID& guid, bool upper) {
  // The braced form is 38 characters, so with its zero it fits in 40.
  char text[40];
  std::snprintf(text, sizeof(text),
                upper ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                      : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                unsigned(guid.Data1), unsigned(guid.Data2), unsigned(guid.Data3), guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  const std::string_view ascii(text);
  // The digits, letters and punctuation are ASCII, so each byte widens to one char16_t.
  return {ascii.begin(), ascii.end()};
}

bool MakePoolString(std::u16string_view text, PUNICODE_STRING out) {
  const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  // Length and MaximumLength are USHORTs, so the buffer with its zero must stay within 0xFFFF
  // bytes: 32767 characters need 65536 bytes and are refused.
  if (bytes > 0xFFFF) return false;
  // The caller owns the pool buffer; on failure `out` is left untouched.
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kStringTag));
  if (buffer == nullptr) return false;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  out->Buffer = buffer;
  out->Length = USHORT(text.size() * sizeof(WCHAR));
  out->MaximumLength = USHORT(bytes);
  return true;
}

}  // namespace ntk

namespace harness::nt {

std::u16string Utf16(std::string_view utf8) {
  std::u16string out;
  hosttext::AppendWide(&out, utf8);
  return out;
}

std::string Utf8(std::u16string_view utf16) { return hosttext::Utf8(utf16); }

}  // namespace harness::nt
