// The registry as .reg text: the exact layout, byte-exact round trips, refused files, and
// saving and loading through a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/kernel_fixture.h"

using namespace harness::nt;
using namespace std::string_literals;

namespace {

// Under \Registry\Machine, which the export names HKEY_LOCAL_MACHINE.
constexpr char16_t kKey[] = u"\\Registry\\Machine\\SOFTWARE\\Kelvor\\VIDPOD\\lumacap";

// Fixture for the .reg text tests; it adds nothing to KernelTest.
class RegistryFile : public KernelTest {};

TEST_F(RegistryFile, ExportWritesOneSectionPerKey) {
  RegistrySetDword(kKey, u"InstanceIndex", 10);
  // Backslashes and quotes in string data are escaped with a backslash on export.
  RegistrySetString(kKey, u"ii0001", u"C:\\path \"quoted\"");
  // The empty name is the key's default value, exported as @ and listed first.
  RegistrySetString(kKey, u"", u"default");
  const uint8_t blob[] = {0x01, 0xab};
  RegistrySet(kKey, u"Blob", REG_BINARY, blob, 2);
  // \Registry\User is exported as HKEY_USERS. A QWORD comes out as hex(b), type 11, with its eight
  // bytes in order.
  RegistrySet(u"\\Registry\\User\\S-1\\Empty", u"Q", REG_QWORD, "\x01\0\0\0\0\0\0\0", 8);
  // Each parent key gets its own section, with a blank line even when it holds no values. Names
  // sort without regard to case, so "ii0001" comes before "InstanceIndex".
  EXPECT_EQ(RegistryExport(),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvor]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvor\\VIDPOD]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvor\\VIDPOD\\lumacap]\n"
            "@=\"default\"\n"
            "\"Blob\"=hex:01,ab\n"
            "\"ii0001\"=\"C:\\\\path \\\"quoted\\\"\"\n"
            "\"InstanceIndex\"=dword:0000000a\n"
            "\n"
            "[HKEY_USERS\\S-1]\n\n"
            "[HKEY_USERS\\S-1\\Empty]\n"
            "\"Q\"=hex(b):01,00,00,00,00,00,00,00\n"
            "\n");
}

TEST_F(RegistryFile, EveryValueComesBackWithItsTypeAndBytes) {
  struct Case {
    const char16_t* name;
    ULONG type;
    std::vector<uint8_t> data;
  } cases[] = {
      {u"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {u"short dword", REG_DWORD, {1, 2}},
      {u"text \u00e9\\\"", REG_SZ, {'a', 0, 0xe9, 0, 0, 0}},
      {u"no terminator", REG_SZ, {'a', 0}},
      {u"inner zero", REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0}},
      {u"newline", REG_SZ, {'\n', 0, 0, 0}},
      {u"lone surrogate", REG_SZ, {0x00, 0xd8, 0, 0}},
      {u"odd size", REG_SZ, {'a', 0, 0}},
      {u"empty string", REG_SZ, {0, 0}},
      {u"empty binary", REG_BINARY, {}},
      {u"multi", REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0}},
      {u"expand", REG_EXPAND_SZ, {'%', 0, 0, 0}},
      {u"none", REG_NONE, {}},
      {u"odd type", 0x12345, {9}},
  };
  // Data need not suit its type: short dwords, odd sizes, missing terminators, a lone surrogate
  // and an unknown type must all survive.
  for (const auto& c : cases) RegistrySet(kKey, c.name, c.type, c.data.data(), c.data.size());
  const std::string text = RegistryExport();
  // The store is emptied, so only the import can bring the values back.
  RegistryClear();
  std::string error;
  ASSERT_TRUE(RegistryImport(text, &error)) << error;
  for (const auto& c : cases) {
    RegistryValue value;
    ASSERT_TRUE(RegistryGet(kKey, c.name, &value)) << Utf8(c.name);
    EXPECT_EQ(value.type, c.type) << Utf8(c.name);
    EXPECT_EQ(value.data, c.data) << Utf8(c.name);
  }
  // Exporting again gives exactly the same text.
  EXPECT_EQ(RegistryExport(), text);
}

TEST_F(RegistryFile, ImportReadsHandWrittenFiles) {
  std::string error;
  // A UTF-8 byte-order mark, CRLF lines, comment lines, a hex list continued with a trailing
  // backslash, and upper-case dword digits are all accepted.
  ASSERT_TRUE(RegistryImport("\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
                             "; a comment\r\n"
                             "[HKEY_LOCAL_MACHINE\\System\\Lumacap]\r\n"
                             "\"Long\"=hex:01,02,\\\r\n"
                             "  03,04\r\n"
                             "\"Upper\"=dword:DEADBEEF\r\n"
                             "\"Kept \xEF\xBF\xBD\"=\"U+FFFD written as such\"\r\n",
                             &error))
      << error;
  RegistryValue value;
  // The bytes EF BF BD are U+FFFD in UTF-8; the name keeps that character as it is.
  EXPECT_TRUE(RegistryGet(u"\\Registry\\Machine\\System\\Lumacap", u"Kept \uFFFD", &value));
  // Key paths and value names are found without regard to case.
  ASSERT_TRUE(RegistryGet(u"\\Registry\\Machine\\SYSTEM\\lumacap", u"long", &value));
  EXPECT_EQ(value.data, (std::vector<uint8_t>{1, 2, 3, 4}));
  ULONG dword = 0;
  EXPECT_TRUE(RegistryGetDword(u"\\Registry\\Machine\\System\\Lumacap", u"Upper", &dword));
  EXPECT_EQ(dword, 0xDEADBEEFu);
}

// What the registry editor exports: UTF-16 with its byte-order mark and CRLF lines.
std::string Utf16File(std::u16string_view text, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t c : text) {
    const char low = char(c & 0xFF), high = char(c >> 8);
    out += little_endian ? std::string{low, high} : std::string{high, low};
  }
  return out;
}

TEST_F(RegistryFile, ImportReadsUtf16InEitherByteOrder) {
  const std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\System\\Lumacap]\r\n"
      u"\"Brightness\"=dword:0000000b\r\n"
      u"\"Name \u00e9\U0001F600\"=\"caf\u00e9\"\r\n";
  // Both byte orders must give the same values from a cleared store.
  for (bool little_endian : {true, false}) {
    RegistryClear();
    std::string error;
    ASSERT_TRUE(RegistryImport(Utf16File(text, little_endian), &error)) << error;
    ULONG dword = 0;
    EXPECT_TRUE(RegistryGetDword(u"\\Registry\\Machine\\System\\Lumacap", u"Brightness", &dword));
    EXPECT_EQ(dword, 11u);
    RegistryValue value;
    ASSERT_TRUE(RegistryGet(u"\\Registry\\Machine\\System\\Lumacap", u"Name \u00e9\U0001F600", &value));
    // REG_SZ data is stored as UTF-16LE with its terminator: é is e9 00.
    EXPECT_EQ(value.data, (std::vector<uint8_t>{'c', 0, 'a', 0, 'f', 0, 0xe9, 0, 0, 0}));
  }
}

std::string Repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

TEST_F(RegistryFile, BadFilesAreRefusedAndLeaveTheStore) {
  // Appended to every not-UTF-8 error below.
  const std::string kReadAs = " (a registry file is read as UTF-8, or as UTF-16 with its byte-order mark)";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"REGEDIT4\n", "line 1: missing header"},
      {"", "line 0: missing header"},
      {"Windows Registry Editor Version 5.00\n\"a\"=dword:1\n", "line 2: value outside a key"},
      {"Windows Registry Editor Version 5.00\n[HKEY_CLASSES_ROOT\\x]\n", "line 2: unknown hive in [HKEY_CLASSES_ROOT\\x]"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\a\\\\b]\n",
       "line 2: bad key name [HKEY_USERS\\a\\\\b] (an empty name, or more than 512 levels)"},
      // Nesting is bounded: the tree's walks recurse over it.
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS" + Repeat("\\k", 511) + "]\n",
       "line 2: bad key name [HKEY_USERS" + Repeat("\\k", 33) + "\\...] (an empty name, or more than 512 levels)"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\a\n", "line 2: unterminated key name"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\a]\n\"a\"=dword:123456789\n", "line 3: bad dword"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\a]\n\"a\"=hex:1g\n", "line 3: bad hex byte"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\a]\n\"a\"=hex:01,\n", "line 3: bad hex byte"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\a]\n\"a\"=hex(z):01\n", "line 3: bad value type"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\a]\n\"a\\q\"=\"x\"\n", "line 3: bad value name"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\a]\n\"a\"=\"x\" junk\n", "line 3: bad string"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\a]\n\"a\" \"x\"\n", "line 3: '=' expected"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\a]\n\"a\"=-\n", "line 3: unknown value data"},
      // Names are zero-terminated where they are used: a NUL byte in one would cut it short.
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\a]\n\"Bri\0ght\"=dword:1\n"s,
       "line 3: the value name \"Bri\\0ght\" holds a NUL byte"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\a\0b]\n"s,
       "line 2: a key name holds a NUL byte"},
      // UTF-16 whose byte-order mark is missing, or whose last character is cut in half.
      {"W\0i\0n\0\n\0"s, "line 1: missing header (NUL bytes: UTF-16 text without its byte-order mark?)"},
      {"\xFF\xFE\n\0\n\0W"s, "line 3: UTF-16 text (little-endian, by its byte-order mark) ends in half a character"},
      // Text in another encoding (a name edited in Latin-1) would be saved back changed: the line
      // is named and shown with its odd bytes escaped. A comment line is no exception.
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\caf\xe9]\n",
       "line 2: not UTF-8 text: [HKEY_LOCAL_MACHINE\\SOFTWARE\\caf\\xe9]" + kReadAs},
      {"Windows Registry Editor Version 5.00\r\n[HKEY_USERS\\a]\r\n\"a\"=dword:1\r\n\"b\"=\"\xc3\x28\x01\"\r\n",
       "line 4: not UTF-8 text: \"b\"=\"\\xc3(\\x01\"" + kReadAs},
      {"Windows Registry Editor Version 5.00\n; caf\xc0\xaf overlong\n", "line 2: not UTF-8 text: ; caf\\xc0\\xaf overlong" + kReadAs},
  };
  // The one value present before the bad imports; afterwards it must still be the only one.
  RegistrySetDword(kKey, u"Kept", 1);
  for (const auto& c : cases) {
    std::string error;
    // Each bad file is refused with an error naming its line.
    EXPECT_FALSE(RegistryImport(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  // No refused file, even one that opened a key before failing, changed this key.
  EXPECT_EQ(RegistryValueNames(kKey), std::vector<std::u16string>{u"Kept"});
}

TEST_F(RegistryFile, SaveAndLoadGoThroughAFile) {
  // The process id keeps concurrent runs from sharing a folder.
  const auto folder = std::filesystem::path(::testing::TempDir()) / ("registry_file_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "machine.reg";
  RegistrySetDword(kKey, u"InstanceIndex", 2);
  std::string error;
  ASSERT_TRUE(RegistrySave(file, &error)) << error;
  // Exactly one entry, machine.reg, so saving left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // no temporary file left
  RegistryClear();
  ASSERT_TRUE(RegistryLoad(file, &error)) << error;
  ULONG value = 0;
  EXPECT_TRUE(RegistryGetDword(kKey, u"InstanceIndex", &value));
  EXPECT_EQ(value, 2u);
  // A missing file fails to load.
  EXPECT_FALSE(RegistryLoad(folder / "missing.reg", &error));
  // A save into a folder that does not exist fails.
  EXPECT_FALSE(RegistrySave(folder / "no-such-folder" / "x.reg", &error));
  // Removes the folder and everything in it.
  std::filesystem::remove_all(folder);
}

}  // namespace
