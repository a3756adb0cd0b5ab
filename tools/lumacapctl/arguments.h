// Strict parsing of option values, shared by the verbs: the whole text must be the number
// (no sign where none is allowed, no trailing characters, no blanks) and within its range.
// Every number on the command line, an option's or a control's or a property's value, is
// decimal: "0x10" is refused everywhere alike (a property's bytes in hex go with --hex).
//
//   int frames;
//   if (!ParseInteger(value, 1, 1000000, &frames)) return BadValue("--frames", value, "1 to 1000000");
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace lumacapctl {

// Decimal digits; a leading '-' only when `min` is negative.
bool ParseInteger(std::string_view text, int64_t min, int64_t max, int64_t* out);
bool ParseInteger(std::string_view text, int min, int max, int* out);
bool ParseUnsigned(std::string_view text, uint32_t min, uint32_t max, uint32_t* out);
// A finite decimal number such as 30, 7.5 or 1e2.
bool ParseNumber(std::string_view text, double min, double max, double* out);
// WIDTHxHEIGHT, each 1 to kMaxDimension.
constexpr int kMaxDimension = 65535;
bool ParseSize(std::string_view text, int* width, int* height);

// "0x1e", "-0X10": a number written in hexadecimal, which the command line does not take.
bool LooksHexadecimal(std::string_view text);
// "bad value 'VALUE' for OPTION (expected EXPECTED)", with "; numbers are decimal" before the
// closing parenthesis for a VALUE in hexadecimal.
std::string BadValue(std::string_view option, std::string_view value, std::string_view expected);

// An argument that `verb` does not take, and where to look: "unknown option --bogus (see
// `lumacapctl help capture`)" for one that looks like an option, "'extra' is not an option of
// capture (...)" for a stray word.
std::string NotAnOption(std::string_view verb, std::string_view argument);

// What an empty --state is told to give instead.
inline constexpr const char* kStateWanted = "give the state folder, or leave the option out for ./state";

// `--option=value` as the two arguments `--option value`, wherever it stands (before or after
// the verb); other arguments as they are.
std::vector<std::string> SplitOptionValues(const std::vector<std::string>& args);

// One option of a verb: false when `key` is not one of its options; otherwise it stores the
// value, and for a bad one sets *ok to false and *expected to what is accepted.
using OptionTaker = std::function<bool(const std::string& key, const std::string& value, bool* ok, const char** expected)>;

// Walks the options of `verb` in order: `--option value` pairs, and the `flags`, which take no
// value (the taker sees an empty value). False with a message for an option without its value,
// an unknown option, a stray word or a bad value.
//
//   WalkOptions("capture", args, {"--with-video"}, [&](const std::string& key, const std::string& value,
//                                                      bool* ok, const char** expected) { ... }, &error);
bool WalkOptions(std::string_view verb, const std::vector<std::string>& args,
                 std::initializer_list<std::string_view> flags, const OptionTaker& take, std::string* error);

// The options of the verbs that stream pictures: --format, --size, --out and --source.
struct StreamOptions {
  StreamOptions() = default;
  // The defaults of a verb that has them.
  StreamOptions(std::string f, int w, int h, std::filesystem::path o)
      : format(std::move(f)), width(w), height(h), out(std::move(o)) {}
  std::string format;
  int width = 0, height = 0;
  std::filesystem::path out;
  std::string source;
};
// One of them, for an OptionTaker: false when `key` is none. The format must be one of
// `formats`, which `formatsText` names for the message ("YUY2 or MJPEG").
bool TakeStreamOption(const std::string& key, const std::string& value, std::initializer_list<std::string_view> formats,
                      const char* formatsText, StreamOptions* s, bool* ok, const char** expected);

}  // namespace lumacapctl
