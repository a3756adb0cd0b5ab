// Counted strings, bounded string routines and debug-output capture.
#include <ntstrsafe.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "../support/kernel_fixture.h"

using namespace harness::nt;

namespace {

// Fixture for counted strings and the bounded string routines.
class Strings : public KernelTest {};

// Length counts bytes, so it is halved to get characters. Any terminator is not included.
std::u16string Text(const UNICODE_STRING& s) { return {s.Buffer, size_t(s.Length / 2)}; }

// storage holds 8 WCHARs, so MaximumLength is 16 bytes. RtlInitUnicodeString counts the terminator
// in MaximumLength (8) but not in Length (6).
TEST_F(Strings, CountedStringsCopyAppendAndStayTerminatedWhenThereIsRoom) {
  WCHAR storage[8] = {};
  UNICODE_STRING dest = {0, sizeof(storage), storage};
  UNICODE_STRING src;
  RtlInitUnicodeString(&src, u"abc");
  EXPECT_EQ(src.Length, 6);
  EXPECT_EQ(src.MaximumLength, 8);
  RtlCopyUnicodeString(&dest, &src);
  EXPECT_EQ(Text(dest), u"abc");
  EXPECT_EQ(storage[3], 0);
  EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"defg"), STATUS_SUCCESS);  // exactly full: no zero
  EXPECT_EQ(Text(dest), u"abcdefg");
  EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"h"), STATUS_SUCCESS);
  EXPECT_EQ(Text(dest), u"abcdefgh");
  // The string is at its 16-byte limit, so appending 6 more bytes is refused and the string is
  // left as it was.
  EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &src), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Text(dest), u"abcdefgh");
  UNICODE_STRING small = {0, 4, storage};
  RtlCopyUnicodeString(&small, &src);  // truncated to MaximumLength
  EXPECT_EQ(Text(small), u"ab");
  // A null source empties the destination.
  RtlCopyUnicodeString(&small, nullptr);
  EXPECT_EQ(small.Length, 0);
}

// Case-insensitive equality also folds é and É. A longer string that shares a prefix compares
// greater. Case-sensitively, "SE" sorts before "Se" because 'E' (0x45) is less than 'e' (0x65).
TEST_F(Strings, ComparisonsAndMemory) {
  UNICODE_STRING a, b, c;
  RtlInitUnicodeString(&a, u"Settings\u00e9");
  RtlInitUnicodeString(&b, u"SETTINGS\u00c9");
  RtlInitUnicodeString(&c, u"Settings");
  EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
  EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
  EXPECT_FALSE(RtlEqualUnicodeString(&a, &c, TRUE));
  EXPECT_GT(RtlCompareUnicodeString(&a, &c, TRUE), 0);
  EXPECT_LT(RtlCompareUnicodeString(&b, &a, FALSE), 0);
  const char x[] = "abcdef", y[] = "abcxef";
  // RtlCompareMemory returns the number of leading bytes that match: 3 before 'd' and 'x'.
  EXPECT_EQ(RtlCompareMemory(x, y, 6), 3u);
  EXPECT_EQ(RtlCompareMemory(x, x, 6), 6u);
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, "lumacap");
  EXPECT_EQ(ansi.Length, 7);
  EXPECT_EQ(ansi.MaximumLength, 8);
}

// The text is 38 characters: braces, 32 upper-case hex digits and 4 dashes, with a terminator at
// index 38. It is allocated from pool, and freeing it nulls Buffer. Failing the next allocation
// yields STATUS_NO_MEMORY.
TEST_F(Strings, GuidTextIsUpperCasePool) {
  constexpr GUID guid = {0x65e8773d, 0x8f56, 0x11d0, {0xa3, 0xb9, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
  UNICODE_STRING text;
  ASSERT_EQ(RtlStringFromGUID(guid, &text), STATUS_SUCCESS);
  EXPECT_EQ(Text(text), u"{65E8773D-8F56-11D0-A3B9-00A0C9223196}");
  EXPECT_EQ(text.Buffer[38], 0);
  EXPECT_EQ(LivePool().size(), 1u);
  RtlFreeUnicodeString(&text);
  EXPECT_EQ(text.Buffer, nullptr);
  FailNthAllocation(1);
  EXPECT_EQ(RtlStringFromGUID(guid, &text), STATUS_NO_MEMORY);
}

// Cch sizes count characters and Cb sizes count bytes, so sizeof(w) is 12 bytes, or 6 characters.
// On overflow the output is cut to fit and still terminated. Appending "123" to "xyz" leaves room
// for only 2, and "ii0012" needs 7 characters, so it becomes "ii001".
TEST_F(Strings, BoundedRoutinesTerminateAndReportTruncation) {
  WCHAR w[6];
  EXPECT_EQ(RtlStringCchCopyW(w, 6, u"abcde"), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(w), u"abcde");
  EXPECT_EQ(RtlStringCbCopyW(w, sizeof(w), u"abcdefgh"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(w), u"abcde");
  EXPECT_EQ(RtlStringCbCopyW(w, 0, u"a"), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlStringCchCopyW(w, 3, u"xy"), STATUS_SUCCESS);
  EXPECT_EQ(RtlStringCbCatW(w, sizeof(w), u"z"), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(w), u"xyz");
  EXPECT_EQ(RtlStringCbCatW(w, sizeof(w), u"123"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(w), u"xyz12");
  EXPECT_EQ(RtlStringCchPrintfW(w, 6, u"ii%04d", 12), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(w), u"ii001");
  EXPECT_EQ(RtlStringCbPrintfW(w, 0, u"x"), STATUS_INVALID_PARAMETER);
  char a[8];
  // "VID1234_PIDAB" does not fit in 8 chars, so the first 7 are kept.
  EXPECT_EQ(RtlStringCbPrintfA(a, sizeof(a), "VID%X_PID%X", 0x1234, 0xAB), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(a, "VID1234");
  EXPECT_EQ(RtlStringCchPrintfA(a, 8, "%s", "ok"), STATUS_SUCCESS);
  EXPECT_STREQ(a, "ok");
  size_t length = 99;
  EXPECT_EQ(RtlStringCbLengthW(u"abc", 8, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, 6u);
  // When no terminator lies within the limit, the call fails and reports length 0.
  EXPECT_EQ(RtlStringCbLengthW(u"abcd", 8, &length), STATUS_INVALID_PARAMETER);  // no zero within 8 bytes
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(RtlStringCbLengthW(nullptr, 8, &length), STATUS_INVALID_PARAMETER);
}

// Each malformed byte becomes U+FFFD: the lone 0xFF gives one, and the cut-off 3-byte sequence
// gives one per byte present. A lone surrogate comes out as U+FFFD, encoded as three bytes.
TEST_F(Strings, TextHelpersConvertBothWays) {
  EXPECT_EQ(Utf16("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), u"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(Utf8(u"a\u00e9\u20ac\U0001F600"), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(Utf16("\xff" "a\xe2\x82"), u"\ufffda\ufffd\ufffd");
  EXPECT_EQ(Utf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

class Debug : public KernelTest {};

// Output is held until a newline completes a line, so "start 1" joins " more", and empty lines are
// kept. Line lookups match whole lines only, so "secon" is not found and "second" counts twice.
TEST_F(Debug, PrintsGatherIntoCompleteLines) {
  DbgPrint("start %d", 1);
  EXPECT_TRUE(DebugLines().empty());
  DbgPrint(" more\nsecond\n\nthird");
  DbgPrint("\n");
  EXPECT_EQ(DebugLines(), (std::vector<std::string>{"start 1 more", "second", "", "third"}));
  DbgPrint("second\n");
  EXPECT_TRUE(HasDebugLine("second"));
  EXPECT_FALSE(HasDebugLine("secon"));
  EXPECT_EQ(CountDebugLines("second"), 2u);
  ClearDebugLines();
  EXPECT_TRUE(DebugLines().empty());
}

// 4 threads times 100 lines must give 400 separate whole lines, each unique line seen exactly
// once.
TEST_F(Debug, LinesFromManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) DbgPrint("thread %d line %d\n", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(DebugLines().size(), 400u);
  EXPECT_EQ(CountDebugLines("thread 3 line 99"), 1u);
}

}  // namespace
