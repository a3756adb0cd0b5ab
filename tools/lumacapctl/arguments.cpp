/*
 * Turns the strings of a command line into checked values and error messages. ParseInteger accepts
 * only plain decimal digits with an optional leading minus and checks a range. Its int and
 * uint32_t forms go through the int64_t form, ParseSize uses the int form for both halves of
 * WIDTHxHEIGHT, and ParseNumber reads bounded finite decimals. WalkOptions runs through the
 * arguments, which SplitOptionValues may first split at '='. It hands each key and value to a
 * taker such as TakeStreamOption and turns an unknown key, a missing value or a rejected value
 * into a message from NotAnOption or BadValue.
 */
#include "arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace lumacapctl {

bool ParseInteger(std::string_view text, int64_t min, int64_t max, int64_t* out) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) {
    // A minus is refused at once when the range has no negatives, so "-0" fails when min is 0.
    if (min >= 0) return false;
    text.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  // Rejects empty text, a lone "-", and a second sign such as "--5" or "-+5".
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  // Parsed as an unsigned 64-bit value, so the magnitude of INT64_MIN, 2^63, still fits.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  // The whole text must be digits, so "12 " or "12k" fails.
  if (error != std::errc() || end != text.data() + text.size()) return false;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    // 2^63 cannot be negated as int64_t, so it maps straight to INT64_MIN.
    int64_t value = magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    if (value < min || value > max) return false;
    *out = value;
    return true;
  }
  // Because magnitude ≤ max ≤ INT64_MAX, the cast is exact; for example, "0" in the range 1..100
  // fails the min check.
  if (magnitude > static_cast<uint64_t>(max) || static_cast<int64_t>(magnitude) < min) return false;
  *out = static_cast<int64_t>(magnitude);
  return true;
}

bool ParseInteger(std::string_view text, int min, int max, int* out) {
  int64_t value;
  if (!ParseInteger(text, int64_t{min}, int64_t{max}, &value)) return false;
  *out = static_cast<int>(value);
  return true;
}

bool ParseUnsigned(std::string_view text, uint32_t min, uint32_t max, uint32_t* out) {
  int64_t value;
  if (!ParseInteger(text, int64_t{min}, int64_t{max}, &value)) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool ParseNumber(std::string_view text, double min, double max, double* out) {
  // Digits, one point and an exponent only: no blanks, signs of its own, "inf" or "nan".
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    // Excludes '+', blanks and letters other than e, so "1e+5", "inf" and "0x10" fail while "1e-5"
    // passes; where a '-' may stand is left to strtod.
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-')) return false;
  }
  if (text[0] == '-' && min >= 0) return false;
  // strtod needs a terminated string, which a string_view does not promise.
  std::string copy(text);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  // All of the copy must be consumed, and an overflowing "1e999" is refused as not finite.
  if (end != copy.c_str() + copy.size() || !std::isfinite(value) || value < min || value > max) return false;
  *out = value;
  return true;
}

bool ParseSize(std::string_view text, int* width, int* height) {
  // Splits at the first 'x': "640x480" gives 640 and 480, "640x480x2" fails because "480x2" is not
  // all digits, and "0x480" fails on a width of 0.
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  int w, h;
  if (!ParseInteger(text.substr(0, x), 1, kMaxDimension, &w) || !ParseInteger(text.substr(x + 1), 1, kMaxDimension, &h)) {
    return false;
  }
  *width = w;
  *height = h;
  return true;
}

bool LooksHexadecimal(std::string_view text) {
  // "0x1F" and "-0X1F" look hexadecimal; a lone "0" does not.
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  return text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

std::string BadValue(std::string_view option, std::string_view value, std::string_view expected) {
  // A size's "0x480" is a width of 0, not a number in hexadecimal.
  const bool hexadecimal = option != "--size" && LooksHexadecimal(value);
  // For example, BadValue("--out", "", "a file or folder name") gives "bad value '' for --out
  // (expected a file or folder name)".
  return "bad value '" + std::string(value) + "' for " + std::string(option) + " (expected " + std::string(expected) +
         (hexadecimal ? "; numbers are decimal" : "") + ")";
}

std::string NotAnOption(std::string_view verb, std::string_view argument) {
  const std::string help = " (see `lumacapctl help " + std::string(verb) + "`)";
  // Text that starts with '-' is called an unknown option; anything else is named as a stray word.
  if (!argument.empty() && argument[0] == '-') return "unknown option " + std::string(argument) + help;
  return "'" + std::string(argument) + "' is not an option of " + std::string(verb) + help;
}

std::vector<std::string> SplitOptionValues(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    const size_t equals = arg.find('=');
    // Only "--key=value" with a non-empty key is split, at the first '='. "--size=640x480" becomes
    // "--size" and "640x480", "--out=" gives an empty value, and "-s=1" and "--=1" pass through
    // whole.
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos && equals > 2) {
      out.push_back(arg.substr(0, equals));
      out.push_back(arg.substr(equals + 1));
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

bool TakeStreamOption(const std::string& key, const std::string& value, std::initializer_list<std::string_view> formats,
                      const char* formatsText, StreamOptions* s, bool* ok, const char** expected) {
  if (key == "--format") {
    // Stored even when it is not one of `formats`; *ok reports the mismatch.
    s->format = value;
    *ok = std::find(formats.begin(), formats.end(), value) != formats.end();
    *expected = formatsText;
  } else if (key == "--size") {
    *ok = ParseSize(value, &s->width, &s->height);
    *expected = "WIDTHxHEIGHT";
  } else if (key == "--out") {
    s->out = value;
    *ok = !value.empty();
    *expected = "a file or folder name";
  } else if (key == "--source") {
    // Any value is accepted, and *ok keeps the caller's true.
    s->source = value;
  } else {
    // false means the key is unknown; ok and expected are left untouched.
    return false;
  }
  return true;
}

bool WalkOptions(std::string_view verb, const std::vector<std::string>& args,
                 std::initializer_list<std::string_view> flags, const OptionTaker& take, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& key = args[i];
    const bool flag = std::find(flags.begin(), flags.end(), key) != flags.end();
    // Reset for each argument, so a taker that sets nothing reports success with no expected text.
    bool ok = true;
    const char* expected = "";
    // Where a key should stand, an argument that does not start with '-' is refused.
    if (key.empty() || key[0] != '-') {
      *error = NotAnOption(verb, key);
      return false;
    }
    if (!flag && i + 1 >= args.size()) {
      // The walk ends here either way: what the taker stores from this probe is never used.
      *error = take(key, std::string(), &ok, &expected) ? "option " + key + " needs a value" : NotAnOption(verb, key);
      return false;
    }
    // A flag takes no value; otherwise the next argument is consumed as the value, even if it
    // begins with '-'.
    const std::string value = flag ? std::string() : args[++i];
    if (!take(key, value, &ok, &expected)) {
      *error = NotAnOption(verb, key);
      return false;
    }
    if (!ok) {
      *error = BadValue(key, value, expected);
      return false;
    }
  }
  return true;
}

}  // namespace lumacapctl
