// The class registry's file (hkcr.reg): what is saved loads back as it was, whatever the
// names and string values hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "com_harness.h"
#include "winreg.h"

namespace {

class RegistryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    comharness::ClearRegistry();
    folder_ = std::filesystem::temp_directory_path() / ("lumacap-hkcr-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    comharness::ClearRegistry();
    std::filesystem::remove_all(folder_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string file = (folder_ / name).string();
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  std::string Read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path folder_;
};

constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n";

// What is not UTF-8 reads as U+FFFD: each stray byte, and each overlong sequence whole. A
// sequence cut short by the end of a name once read as a control character (0xEA as a
// newline), which made the saved file one that could not be loaded again.
TEST_F(RegistryFile, NamesThatAreNotUtf8ReadAsReplacementCharacters) {
  const struct {
    std::string written, read;
  } cases[] = {
      {"Cut\xea", "Cut\xef\xbf\xbd"},
      {"Lone\x80mark", "Lone\xef\xbf\xbdmark"},
      {"Over\xc0\xaflong", "Over\xef\xbf\xbdlong"},
      {"Half\xe2\x82", "Half\xef\xbf\xbd\xef\xbf\xbd"},
      {"Euro\xe2\x82\xac", "Euro\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    comharness::ClearRegistry();
    std::string error;
    ASSERT_TRUE(comharness::LoadRegistry(Write("in.reg", std::string(kHeader) + "[HKEY_CLASSES_ROOT\\" + c.written + "]\n"),
                                         &error))
        << error;
    EXPECT_TRUE(comharness::KeyExists(c.read)) << c.read;
    const std::string saved = (folder_ / "out.reg").string();
    ASSERT_TRUE(comharness::SaveRegistry(saved, &error)) << error;
    ASSERT_TRUE(comharness::LoadRegistry(saved, &error)) << error;
    EXPECT_TRUE(comharness::KeyExists(c.read)) << c.read;
  }
}

// A string value whose characters would not stay on their line, or whose bytes a quoted text
// cannot give back (an odd length, characters after its end), is saved as hex(1) bytes. A value
// of any type number keeps it, up to eight hex digits.
TEST_F(RegistryFile, StringValuesComeBackByteForByte) {
  const std::string text = std::string(kHeader) +
                           "[HKEY_CLASSES_ROOT\\K]\n"
                           "\"Plain\"=\"a \\\"b\\\" \\\\ c\"\n"
                           "\"Newline\"=hex(1):0a,00,41,00,00,00\n"
                           "\"Odd\"=hex(1):41\n"
                           "\"After\"=hex(1):41,00,00,00,42,00\n"
                           "\"Wide\"=hex(27):61,00\n"
                           "\"Widest\"=hex(ffffffff):01\n";
  std::string error;
  ASSERT_TRUE(comharness::LoadRegistry(Write("in.reg", text), &error)) << error;
  const std::string saved = (folder_ / "out.reg").string();
  ASSERT_TRUE(comharness::SaveRegistry(saved, &error)) << error;
  const std::string file = Read(saved);
  EXPECT_NE(file.find("\"Plain\"=\"a \\\"b\\\" \\\\ c\"\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\"Newline\"=hex(1):0a,00,41,00,00,00\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\"Odd\"=hex(1):41\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\"After\"=hex(1):41,00,00,00,42,00\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\"Wide\"=hex(27):61,00\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\"Widest\"=hex(ffffffff):01\n"), std::string::npos) << file;
  ASSERT_TRUE(comharness::LoadRegistry(saved, &error)) << error;
  const std::string again = (folder_ / "again.reg").string();
  ASSERT_TRUE(comharness::SaveRegistry(again, &error)) << error;
  EXPECT_EQ(file, Read(again));
}

}  // namespace
