// printf-style formatting with the kernel's conversions, for narrow and wide formats.
//
// Length modifiers follow the Windows data model: "l" is 32 bits, "ll" and "I64" 64 bits,
// "z" and "I" pointer-sized. Strings and characters follow the platform's rule: in a narrow
// format %s/%c are narrow and %S/%C/%ws/%ls/%wc/%lc wide; in a wide format %s/%c are wide and
// %S/%C/%hs/%hc narrow. %wZ takes a PUNICODE_STRING. %p prints 16 upper-case hex digits.
// Wide text in narrow output becomes UTF-8 and narrow text in wide output is read as UTF-8.
// NULL strings print "(null)". Widths and precisions are clamped to kMaxField; %n and
// unknown conversions are copied to the output as written.
#include <algorithm>
#include <string>
#include <type_traits>

#include "nt_harness.h"
#include "nt_internal.h"

namespace ntk {
namespace {

constexpr int kMaxField = 4096;
constexpr std::string_view kNull = "(null)";

enum class Length { kDefault, kChar, kShort, kLong32, kLong64, kSize, kWide };

struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  int width = 0;
  int precision = -1;
  Length length = Length::kDefault;
  char conversion = 0;
};

struct LengthPrefix {
  std::string_view text;
  Length length;
};
// Longest first, so "hh" wins over "h" and "I64" over "I".
constexpr LengthPrefix kLengths[] = {
    {"I64", Length::kLong64}, {"I32", Length::kLong32}, {"hh", Length::kChar}, {"ll", Length::kLong64},
    {"h", Length::kShort},    {"l", Length::kLong32},   {"w", Length::kWide},  {"z", Length::kSize},
    {"I", Length::kSize},
};

// Appends the formatted text to `out`; the pieces go straight there, without copies.
template <typename Char>
class Formatter {
 public:
  Formatter(const Char* format, va_list args, std::basic_string<Char>& out) : p_(format), out_(out) {
    va_copy(args_, args);
  }
  ~Formatter() { va_end(args_); }
  Formatter(const Formatter&) = delete;
  Formatter& operator=(const Formatter&) = delete;

  void Run() {
    if (p_ == nullptr) return;
    while (*p_ != 0) {
      if (*p_ != '%') {
        out_ += *p_++;
        continue;
      }
      const Char* start = p_++;
      Spec spec;
      if (!ParseSpec(spec) || !Convert(spec)) out_.append(start, p_);
    }
  }

 private:
  static constexpr bool kWideFormat = std::is_same_v<Char, char16_t>;

  bool ParseSpec(Spec& spec) {
    ParseFlags(spec);
    spec.width = ParseNumber(true, spec);
    if (*p_ == '.') {
      ++p_;
      spec.precision = std::max(0, ParseNumber(false, spec));
    }
    ParseLength(spec);
    if (*p_ == 0) return false;
    spec.conversion = char(*p_ < 0x80 ? *p_ : '?');
    ++p_;
    return true;
  }

  void ParseFlags(Spec& spec) {
    for (;; ++p_) {
      switch (*p_) {
        case '-': spec.left = true; break;
        case '+': spec.plus = true; break;
        case ' ': spec.space = true; break;
        case '#': spec.alt = true; break;
        case '0': spec.zero = true; break;
        default: return;
      }
    }
  }

  // A width or precision: digits or '*' (a negative '*' width means left-justify).
  int ParseNumber(bool is_width, Spec& spec) {
    if (*p_ == '*') {
      ++p_;
      int value = va_arg(args_, int);
      if (is_width && value < 0) {
        spec.left = true;
        value = value == INT32_MIN ? kMaxField : -value;
      }
      return std::min(value, kMaxField);
    }
    int value = 0;
    while (*p_ >= '0' && *p_ <= '9') {
      value = std::min(value * 10 + int(*p_ - '0'), kMaxField);
      ++p_;
    }
    return value;
  }

  void ParseLength(Spec& spec) {
    for (const auto& entry : kLengths) {
      if (StartsWith(entry.text)) {
        p_ += entry.text.size();
        spec.length = entry.length;
        return;
      }
    }
  }

  bool StartsWith(std::string_view text) const {
    for (size_t i = 0; i < text.size(); ++i) {
      if (p_[i] != Char(text[i])) return false;
    }
    return true;
  }

  bool Convert(const Spec& spec) {
    switch (spec.conversion) {
      case 'd':
      case 'i': return Signed(spec);
      case 'u': return Unsigned(spec, 10, false);
      case 'x': return Unsigned(spec, 16, false);
      case 'X': return Unsigned(spec, 16, true);
      case 'o': return Unsigned(spec, 8, false);
      case 'p': return Pointer(spec);
      case 'c': return Character(spec, IsWideText(spec, false));
      case 'C': return Character(spec, IsWideText(spec, true));
      case 's': return String(spec, IsWideText(spec, false));
      case 'S': return String(spec, IsWideText(spec, true));
      case 'Z': return spec.length == Length::kWide && CountedString(spec);
      case '%': out_ += Char('%'); return true;
      default: return false;
    }
  }

  // Whether %s/%c (swapped: %S/%C) take wide text here.
  static bool IsWideText(const Spec& spec, bool swapped) {
    if (spec.length == Length::kWide || spec.length == Length::kLong32) return true;
    if (spec.length == Length::kShort) return false;
    return kWideFormat != swapped;
  }

  bool Signed(const Spec& spec) {
    int64_t value;
    switch (spec.length) {
      case Length::kLong64: value = va_arg(args_, long long); break;
      case Length::kSize: value = va_arg(args_, intptr_t); break;
      case Length::kChar: value = static_cast<signed char>(va_arg(args_, int)); break;
      case Length::kShort: value = static_cast<short>(va_arg(args_, int)); break;
      default: value = va_arg(args_, int); break;
    }
    const uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
    const char* sign = value < 0 ? "-" : spec.plus ? "+" : spec.space ? " " : "";
    Integer(spec, sign, magnitude, 10, false);
    return true;
  }

  bool Unsigned(const Spec& spec, unsigned base, bool upper) {
    uint64_t value;
    switch (spec.length) {
      case Length::kLong64: value = va_arg(args_, unsigned long long); break;
      case Length::kSize: value = va_arg(args_, size_t); break;
      case Length::kChar: value = static_cast<unsigned char>(va_arg(args_, unsigned)); break;
      case Length::kShort: value = static_cast<unsigned short>(va_arg(args_, unsigned)); break;
      default: value = va_arg(args_, unsigned); break;
    }
    // '#' gives hex a 0x prefix when the value is not zero, and octal a first digit 0.
    const char* prefix = spec.alt && value != 0 && base == 16 ? (upper ? "0X" : "0x") : "";
    Integer(spec, prefix, value, base, upper, spec.alt && base == 8);
    return true;
  }

  bool Pointer(const Spec& spec) {
    Spec fixed = spec;
    fixed.precision = 2 * int(sizeof(void*));
    Integer(fixed, "", uint64_t(uintptr_t(va_arg(args_, void*))), 16, true);
    return true;
  }

  // prefix, zeros, digits: the zeros make up the precision, or the width with the '0' flag.
  // `leading_zero`: the result starts with a 0 digit (one more zero when it would not).
  void Integer(const Spec& spec, std::string_view prefix, uint64_t value, unsigned base, bool upper,
               bool leading_zero = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char buffer[24];  // 64 bits take 22 octal digits
    char* const end = buffer + sizeof buffer;
    char* begin = end;
    for (uint64_t v = value; v != 0; v /= base) *--begin = digits[v % base];
    const std::string_view number(begin, size_t(end - begin));
    size_t zeros = 0;
    if (spec.precision >= 0 && int(number.size()) < spec.precision) {
      zeros = size_t(spec.precision) - number.size();
    } else if (spec.precision < 0 && number.empty()) {
      zeros = 1;
    }
    if (leading_zero && zeros == 0 && (number.empty() || number.front() != '0')) zeros = 1;
    const bool zero_fill = spec.zero && !spec.left && spec.precision < 0;
    const size_t used = prefix.size() + zeros + number.size();
    if (zero_fill && used < size_t(spec.width)) zeros += size_t(spec.width) - used;
    Emit(spec, prefix.size() + zeros + number.size(), [&] {
      AppendAscii(prefix);
      out_.append(zeros, Char('0'));
      AppendAscii(number);
    });
  }

  bool Character(const Spec& spec, bool wide) {
    const int c = va_arg(args_, int);
    if (wide) {
      const char16_t unit = char16_t(c);
      EmitText(spec, std::u16string_view(&unit, 1));
    } else {
      const char unit = char(c);
      EmitText(spec, std::string_view(&unit, 1));
    }
    return true;
  }

  bool String(const Spec& spec, bool wide) {
    if (wide) {
      const auto* text = va_arg(args_, const char16_t*);
      if (text == nullptr) return EmitNull(spec);
      EmitText(spec, std::u16string_view(text, PrecisionLength(text, spec)));
    } else {
      const auto* text = va_arg(args_, const char*);
      if (text == nullptr) return EmitNull(spec);
      EmitText(spec, std::string_view(text, PrecisionLength(text, spec)));
    }
    return true;
  }

  bool CountedString(const Spec& spec) {
    const auto* string = va_arg(args_, PCUNICODE_STRING);
    if (string == nullptr || string->Buffer == nullptr) return EmitNull(spec);
    std::u16string_view text(string->Buffer, string->Length / sizeof(WCHAR));
    if (spec.precision >= 0) text = text.substr(0, size_t(spec.precision));
    EmitText(spec, text);
    return true;
  }

  bool EmitNull(const Spec& spec) {
    Emit(spec, kNull.size(), [&] { AppendAscii(kNull); });
    return true;
  }

  // Characters of a zero-terminated string, reading no further than the precision allows.
  template <typename T>
  static size_t PrecisionLength(const T* text, const Spec& spec) {
    const size_t limit = spec.precision >= 0 ? size_t(spec.precision) : SIZE_MAX;
    size_t n = 0;
    while (n < limit && text[n] != 0) ++n;
    return n;
  }

  // A field of `length` characters, written by `body`, padded with spaces to the width.
  template <typename Body>
  void Emit(const Spec& spec, size_t length, Body body) {
    const size_t pad = length < size_t(spec.width) ? size_t(spec.width) - length : 0;
    if (!spec.left) out_.append(pad, Char(' '));
    body();
    if (spec.left) out_.append(pad, Char(' '));
  }

  void Emit(const Spec& spec, std::basic_string_view<Char> text) {
    Emit(spec, text.size(), [&] { out_ += text; });
  }

  void AppendAscii(std::string_view ascii) { out_.append(ascii.begin(), ascii.end()); }

  // Narrow text: as it is in narrow output, read as UTF-8 in wide output.
  void EmitText(const Spec& spec, std::string_view text) {
    if constexpr (kWideFormat) {
      Emit(spec, harness::nt::Utf16(text));
    } else {
      Emit(spec, text);
    }
  }

  // Wide text: as it is in wide output, UTF-8 in narrow output.
  void EmitText(const Spec& spec, std::u16string_view text) {
    if constexpr (kWideFormat) {
      Emit(spec, text);
    } else {
      Emit(spec, harness::nt::Utf8(text));
    }
  }

  const Char* p_;
  std::basic_string<Char>& out_;
  va_list args_;
};

}  // namespace

void FormatV(std::string& out, const char* format, va_list args) { Formatter<char>(format, args, out).Run(); }

void FormatV(std::u16string& out, const char16_t* format, va_list args) {
  Formatter<char16_t>(format, args, out).Run();
}

}  // namespace ntk
