// UTF-8 <-> UTF-16 for the stand-ins that keep text in host files. What is not UTF-8 reads as
// U+FFFD: a byte that cannot start or continue a sequence, one at a time; an overlong,
// surrogate or out-of-range sequence, whole. A lone surrogate writes as U+FFFD.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace hosttext {

inline constexpr char32_t kReplacement = 0xFFFD;

inline bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

inline void AppendUtf8(std::string& out, char32_t c) {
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

inline void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += char16_t(c);
  } else {
    c -= 0x10000;
    out += char16_t(0xD800 + (c >> 10));
    out += char16_t(0xDC00 + (c & 0x3FF));
  }
}

// Decodes one UTF-8 sequence at `i`, moving `i` past what it consumed.
inline char32_t DecodeUtf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t extra = b0 < 0x80 ? 0 : (b0 & 0xE0) == 0xC0 ? 1 : (b0 & 0xF0) == 0xE0 ? 2 : (b0 & 0xF8) == 0xF0 ? 3 : 4;
  if (extra == 4 || i + extra >= s.size()) {
    ++i;
    return kReplacement;
  }
  static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  char32_t c = extra == 0 ? b0 : char32_t(b0 & (0x3F >> extra));
  for (size_t k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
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

// Where the first byte that is not part of a UTF-8 character is (a literal U+FFFD is one), or
// npos when the whole text is UTF-8.
inline size_t FirstNonUtf8(std::string_view s) {
  constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    if (DecodeUtf8(s, i) == kReplacement && s.substr(start, i - start) != kReplacementUtf8) return start;
  }
  return std::string_view::npos;
}

// Text as a message may show it on a terminal: UTF-8 characters as they are, every other byte
// (a control character, DEL, a C1 control, a byte that is not UTF-8) as \xNN; cut short with
// "..." past `max_characters` characters.
inline std::string Printable(std::string_view s, size_t max_characters) {
  std::string out;
  size_t shown = 0;
  for (size_t i = 0; i < s.size(); ++shown) {
    if (shown == max_characters) return out + "...";
    const size_t start = i;
    const char32_t c = DecodeUtf8(s, i);
    const std::string_view bytes = s.substr(start, i - start);
    if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0) && FirstNonUtf8(bytes) == std::string_view::npos) {
      out += bytes;
      continue;
    }
    for (const char b : bytes) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(b));
      out += escaped;
    }
  }
  return out;
}

// What a line of a text file that is not UTF-8 is told as: "not UTF-8 text: LINE", the line
// shown with its odd bytes escaped.
inline std::string NotUtf8Line(std::string_view line) { return "not UTF-8 text: " + Printable(line, 80); }

// Appends UTF-8 text to `out` as UTF-16.
inline void AppendWide(std::u16string* out, std::string_view utf8) {
  out->reserve(out->size() + utf8.size());
  for (size_t i = 0; i < utf8.size();) AppendUtf16(*out, DecodeUtf8(utf8, i));
}

inline std::string Utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (IsHighSurrogate(c) && i + 1 < utf16.size() && IsLowSurrogate(utf16[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace hosttext
