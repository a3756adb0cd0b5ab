// printf conversions with the kernel's extras, through the debug output and the bounded
// formatting routines.
#include <ntstrsafe.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "../support/kernel_fixture.h"

using namespace harness::nt;

namespace {

class Format : public KernelTest {};

// The line vDbgPrintEx makes of the format (DbgPrint's own declaration checks formats as the
// host's printf, which knows none of the kernel's extras).
std::string Print(const char* format, ...) {
  ClearDebugLines();
  const std::string line = std::string(format) + "\n";
  va_list args;
  va_start(args, format);
  vDbgPrintEx(0, 0, line.c_str(), args);
  va_end(args);
  const auto lines = DebugLines();
  return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
}

struct Case {
  std::string got;
  std::string expected;
};

void ExpectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
}

TEST_F(Format, IntegerConversions) {
  ExpectAll({
      {Print("%d|%i|%u", -42, 7, 4000000000u), "-42|7|4000000000"},
      {Print("%x|%X|%o", 0xbeefu, 0xbeefu, 8u), "beef|BEEF|10"},
      {Print("%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 42, 42), "   42|42   |-0042|+42| 42"},
      {Print("%.3d|%8.3d|%.0d|%#x|%#o|%#x", 5, 5, 0, 255u, 8u, 0u), "005|     005||0xff|010|0"},
      {Print("%*d|%-*d|%.*d", 4, 1, 3, 2, 3, 3), "   1|2  |003"},
      {Print("%08X|%04d|%03d", 0x1234ABu, 7, 1), "001234AB|0007|001"},
      {Print("%#010x|%+06d|%-#6x|%#6o", 255u, 42, 255u, 8u), "0x000000ff|+00042|0xff  |   010"},
      // '#' with octal makes the first digit a zero, adding one only when none leads.
      {Print("%#.3o|%#.0o|%#o|%#.4o|%#05o|%#.0x", 8u, 0u, 0u, 8u, 8u, 0u), "010|0|0|0010|00010|"},
      {Print("%hd|%hu|%hhx", 70000, 70000u, 0x1FFu), "4464|4464|ff"},
      // "l" is 32 bits in the Windows data model; ll, I64 and z/I are 64.
      {Print("%lx|%ld", 0xFFFFFFFFu, -1), "ffffffff|-1"},
      {Print("%llx|%I64x|%I64d|%zu|%Iu", 0x123456789ull, 0xFEDCBA9876543210ull, -5ll, size_t(1) << 40,
             size_t(9)),
       "123456789|fedcba9876543210|-5|1099511627776|9"},
      {Print("%d", INT32_MIN), "-2147483648"},
      {Print("%I64d", INT64_MIN), "-9223372036854775808"},
  });
}

TEST_F(Format, TextConversions) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Camera \u00e9");
  UNICODE_STRING counted = {6, 20, const_cast<PWSTR>(u"abcdef")};  // "abc", not zero-terminated at 3
  ExpectAll({
      {Print("%s|%5s|%-5s|%.2s", "ab", "ab", "ab", "xyz"), "ab|   ab|ab   |xy"},
      {Print("%c%c|%3c", 'o', 'k', 'x'), "ok|  x"},
      {Print("%ws|%ls|%S", u"wide", u"long", u"cap"), "wide|long|cap"},
      {Print("%wc%C", int(u'w'), int(u'\u00fc')), "w\xc3\xbc"},
      {Print("%wZ|%wZ|%.2wZ", &name, &counted, &counted), "Camera \xc3\xa9|abc|ab"},
      {Print("%s|%ws|%wZ", static_cast<char*>(nullptr), static_cast<char16_t*>(nullptr),
             static_cast<PUNICODE_STRING>(nullptr)),
       "(null)|(null)|(null)"},
      {Print("100%%|%p", reinterpret_cast<void*>(0x12ab)), "100%|00000000000012AB"},
  });
}

TEST_F(Format, MalformedSpecificationsAreCopied) {
  ExpectAll({
      {Print("%q|%", 1), "%q|%"},
      {Print("%Z|%d", 3), "%Z|3"},
      {Print("%n|%d", 4), "%n|4"},
  });
}

TEST_F(Format, HugeWidthsAreBounded) {
  const std::string text = Print("%999999999d|%.999999999d", 1, 2);
  EXPECT_LT(text.size(), 10000u);
  EXPECT_EQ(text.back(), '2');
}

TEST_F(Format, WideFormatsTakeWideStringsForPercentS) {
  WCHAR buffer[128];
  UNICODE_STRING key;
  RtlInitUnicodeString(&key, u"{4d36e96c}\\0001");
  ASSERT_EQ(RtlStringCbPrintfW(buffer, sizeof(buffer), u"%ws\\%s|%S|%hs|%wZ|%X|%c", u"Class", u"wide", "narrow",
                               "h", &key, 0xABu, u'z'),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"Class\\wide|narrow|h|{4d36e96c}\\0001|AB|z");
}

// Each bounded print holds its own text alone, whatever a longer print before it on the same
// thread made.
TEST_F(Format, BoundedPrintsHoldOnlyTheirOwnText) {
  WCHAR wide[64];
  ASSERT_EQ(RtlStringCchPrintfW(wide, 64, u"%ws-%d", u"a longer first text", 12345), STATUS_SUCCESS);
  ASSERT_EQ(RtlStringCchPrintfW(wide, 64, u"%d", 7), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(wide), u"7");
  ASSERT_EQ(RtlStringCchPrintfW(wide, 64, u""), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(wide), u"");
  char narrow[64];
  ASSERT_EQ(RtlStringCchPrintfA(narrow, 64, "%s-%d", "a longer first text", 12345), STATUS_SUCCESS);
  ASSERT_EQ(RtlStringCchPrintfA(narrow, 64, "%c", 'z'), STATUS_SUCCESS);
  EXPECT_STREQ(narrow, "z");
}

// A print can come from another per-thread object's destructor as its thread ends (a host that
// unloads the driver then), after the per-thread objects made later are gone.
TEST_F(Format, BoundedPrintsWorkAsTheThreadEnds) {
  static std::u16string printed;
  struct PrintsAtExit {
    ~PrintsAtExit() {
      WCHAR text[32];
      if (RtlStringCchPrintfW(text, 32, u"%ws %d", u"unloaded", 3) == STATUS_SUCCESS) printed = text;
    }
  };
  std::thread([] {
    thread_local PrintsAtExit at_exit;
    (void)&at_exit;
    WCHAR text[32];
    RtlStringCchPrintfW(text, 32, u"%ws", u"a text longer than a short string");
  }).join();
  EXPECT_EQ(printed, u"unloaded 3");
}

}  // namespace
