// Text helpers: case folding of names, counted strings in pool, UTF-8 <-> UTF-16.
#include "text.h"

#include <algorithm>
#include <cstdio>

#include "nt_harness.h"

namespace ntk {
namespace {

constexpr ULONG kStringTag = PoolTag("RtlS");
constexpr char16_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += char16_t(c);
  } else {
    c -= 0x10000;
    out += char16_t(0xD800 + (c >> 10));
    out += char16_t(0xDC00 + (c & 0x3FF));
  }
}

// Decodes one UTF-8 sequence at `i`; an invalid one yields U+FFFD and consumes one byte.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  const auto b0 = UCHAR(s[i]);
  size_t extra = b0 < 0x80 ? 0 : (b0 & 0xE0) == 0xC0 ? 1 : (b0 & 0xF0) == 0xE0 ? 2 : (b0 & 0xF8) == 0xF0 ? 3 : 4;
  if (extra == 4 || i + extra >= s.size()) {
    ++i;
    return kReplacement;
  }
  static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  char32_t c = extra == 0 ? b0 : char32_t(b0 & (0x3F >> extra));
  for (size_t k = 1; k <= extra; ++k) {
    const auto b = UCHAR(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += extra + 1;
  if (c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
  return c;
}

}  // namespace

std::u16string Upcase(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = UpcaseChar(c);
  return out;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpcaseChar(a[i]) != UpcaseChar(b[i])) return false;
  }
  return true;
}

bool ContainsNoCase(std::u16string_view text, std::u16string_view fragment) {
  return Upcase(text).find(Upcase(fragment)) != std::u16string::npos;
}

size_t WideLength(const char16_t* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

std::u16string_view View(PCUNICODE_STRING string) {
  if (string == nullptr || string->Buffer == nullptr) return {};
  return {string->Buffer, size_t(string->Length / sizeof(WCHAR))};
}

std::u16string GuidText(const GUID& guid, bool upper) {
  char text[40];
  std::snprintf(text, sizeof(text),
                upper ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                      : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                unsigned(guid.Data1), unsigned(guid.Data2), unsigned(guid.Data3), guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  const std::string_view ascii(text);
  return {ascii.begin(), ascii.end()};
}

void AppendWide(std::u16string* out, std::string_view utf8) {
  out->reserve(out->size() + utf8.size());
  for (size_t i = 0; i < utf8.size();) AppendUtf16(*out, DecodeUtf8(utf8, i));
}

bool MakePoolString(std::u16string_view text, PUNICODE_STRING out) {
  const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  if (bytes > 0xFFFF) return false;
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
  ntk::AppendWide(&out, utf8);
  return out;
}

std::string Utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (ntk::IsHighSurrogate(c) && i + 1 < utf16.size() && ntk::IsLowSurrogate(utf16[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (ntk::IsHighSurrogate(c) || ntk::IsLowSurrogate(c)) {
      c = ntk::kReplacement;
    }
    ntk::AppendUtf8(out, c);
  }
  return out;
}

}  // namespace harness::nt
