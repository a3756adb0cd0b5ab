// Files: NT path mapping into the state folder, create dispositions, reads and writes, links,
// the journal and open faults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../support/kernel_fixture.h"

using namespace harness::nt;
namespace fs = std::filesystem;

namespace {

class Files : public KernelTest {
 protected:
  // The previous state folder is saved and a fresh folder for this process is installed, after
  // deleting whatever an earlier run left there. TearDown restores the saved folder before
  // deleting this one.
  void SetUp() override {
    KernelTest::SetUp();
    previous_ = StateFolder();
    state_ = fs::path(::testing::TempDir()) / ("nt_files_" + std::to_string(getpid())) / "state";
    fs::remove_all(state_.parent_path());
    SetStateFolder(state_);
  }
  void TearDown() override {
    SetStateFolder(previous_);
    fs::remove_all(state_.parent_path());
    KernelTest::TearDown();
  }

  // ZwCreateFile with the given disposition; the handle is closed unless kept.
  NTSTATUS Create(const char16_t* nt_path, ULONG disposition, ULONG_PTR* information = nullptr,
                  HANDLE* kept = nullptr, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nt_path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK io = {};
    // The 99 is a sentinel, so the caller sees what ZwCreateFile wrote into Information. This
    // matters on failure too, where the table expects FILE_DOES_NOT_EXIST or FILE_EXISTS.
    io.Information = 99;
    HANDLE handle = nullptr;
    // SYNCHRONIZE and FILE_NON_DIRECTORY_FILE are always passed. That is why opening a folder
    // fails with STATUS_FILE_IS_A_DIRECTORY.
    const NTSTATUS status = ZwCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr,
                                         FILE_ATTRIBUTE_NORMAL, 0, disposition,
                                         FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (information != nullptr) *information = io.Information;
    if (NT_SUCCESS(status)) {
      // A successful create must also leave its status in the status block.
      EXPECT_EQ(io.Status, status);
    }
    // The handle is used only on success. It is handed to the caller when kept is given and closed
    // otherwise.
    if (NT_SUCCESS(status) && kept != nullptr) *kept = handle;
    if (NT_SUCCESS(status) && kept == nullptr) ZwClose(handle);
    return status;
  }

  // These helpers touch the host file directly, bypassing the emulated calls, so nothing they do
  // reaches the file journal.
  static void WriteHostFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string ReadHostFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path previous_;
  fs::path state_;
};

TEST_F(Files, NtPathsMapIntoTheStateFolder) {
  struct Case {
    const char16_t* nt_path;
    const char* host;  // relative to the state folder; nullptr: refused
  } cases[] = {
      {u"\\DosDevices\\C:\\img2-001.raw", "C/img2-001.raw"},
      {u"\\??\\C:\\a\\b.txt", "C/a/b.txt"},
      {u"\\dosdevices\\c:\\x", "C/x"},
      {u"\\SystemRoot\\system32\\DRIVERS\\lumacap.sys", "Windows/System32/drivers/lumacap.sys"},
      {u"\\SystemRoot\\Temp\\drivers\\x", "Windows/Temp/drivers/x"},
      {u"\\??\\C:\\\u00e9t\u00e9.bin", "C/\xc3\xa9t\xc3\xa9.bin"},
      {u"\\??\\C:\\..\\escape", nullptr},
      {u"\\??\\C:\\a\\..\\..\\escape", nullptr},
      {u"\\??\\C:\\.", nullptr},
      {u"\\??\\C:\\a/../../b", nullptr},
      {u"\\??\\C:\\a\\\\b", nullptr},
      {u"\\??\\C:\\a\\", nullptr},
      {u"\\??\\C:", nullptr},
      {u"\\??\\C:x", nullptr},
      {u"\\??\\D:\\x", nullptr},
      {u"\\Device\\HarddiskVolume1\\x", nullptr},
      {u"C:\\x", nullptr},
      {u"\\??\\C:\\a:b", nullptr},
  };
  for (const auto& c : cases) {
    fs::path out;
    EXPECT_EQ(MapNtPath(c.nt_path, &out), c.host != nullptr) << Utf8(c.nt_path);
    if (c.host != nullptr) {
      EXPECT_EQ(out, state_ / c.host) << Utf8(c.nt_path);
    }
  }
}

// Escaping with '..' and a wildcard in a folder give STATUS_OBJECT_PATH_INVALID. A final '..' or a
// bad character in the last name gives STATUS_OBJECT_NAME_INVALID. A missing folder, an unmapped
// drive and \SystemRoot\Temp in the fresh state give STATUS_OBJECT_PATH_NOT_FOUND.
TEST_F(Files, BadPathsAreRefusedWithThePlatformsStatuses) {
  struct Case {
    const char16_t* nt_path;
    NTSTATUS status;
  } cases[] = {
      {u"\\??\\C:\\..\\escape", STATUS_OBJECT_PATH_INVALID},
      {u"\\??\\C:\\sub\\..", STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\a|b", STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\a*\\b", STATUS_OBJECT_PATH_INVALID},
      {u"\\??\\C:\\missing\\file", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\??\\Z:\\file", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\SystemRoot\\Temp\\x", STATUS_OBJECT_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) EXPECT_EQ(Create(c.nt_path, FILE_OPEN_IF), c.status) << Utf8(c.nt_path);
  // No refused path created anything outside the state folder.
  EXPECT_FALSE(fs::exists(state_.parent_path() / "escape"));
}

// For every disposition, the table gives the outcome with and without an existing file holding
// "old". Failed creates still report an Information code, and the supersede and overwrite cases
// empty the file.
TEST_F(Files, DispositionsFollowThePlatform) {
  struct Case {
    ULONG disposition;
    bool exists;
    NTSTATUS status;
    ULONG_PTR information;
    const char* content_after;  // nullptr: no file
  } cases[] = {
      {FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED, ""},
      {FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED, ""},
      {FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED, "old"},
      {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST, nullptr},
      {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS, "old"},
      {FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED, ""},
      {FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED, "old"},
      {FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
      {FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
      {FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST, nullptr},
      {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
      {FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
  };
  const fs::path host = state_ / "C" / "snap.raw";
  for (const auto& c : cases) {
    // The file is removed before each row, so no row sees the file the previous one left.
    fs::remove(host);
    if (c.exists) WriteHostFile(host, "old");
    ULONG_PTR information = 0;
    EXPECT_EQ(Create(u"\\DosDevices\\C:\\snap.raw", c.disposition, &information), c.status)
        << c.disposition << " " << c.exists;
    EXPECT_EQ(information, c.information) << c.disposition << " " << c.exists;
    EXPECT_EQ(fs::exists(host), c.content_after != nullptr);
    if (c.content_after != nullptr) {
      EXPECT_EQ(ReadHostFile(host), c.content_after);
    }
  }
  // The value 7 matches none of the dispositions above.
  EXPECT_EQ(Create(u"\\DosDevices\\C:\\snap.raw", 7), STATUS_INVALID_PARAMETER);
}

// "HDR:" is written at the current position (0). The marker offset writes "pixels" at 4, and
// offset 1 then replaces 'D', giving "HxR:pixels". Reading 16 bytes from 0 returns 10 and leaves
// the position at 10. The read without an offset therefore hits the end and returns no bytes.
TEST_F(Files, WritesAndReadsFollowThePosition) {
  HANDLE handle = nullptr;
  ASSERT_EQ(Create(u"\\DosDevices\\C:\\img2-001.raw", FILE_OVERWRITE_IF, nullptr, &handle), STATUS_SUCCESS);
  IO_STATUS_BLOCK io = {};
  char header[] = "HDR:";
  char pixels[] = "pixels";
  ASSERT_EQ(ZwWriteFile(handle, nullptr, nullptr, nullptr, &io, header, 4, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 4u);
  LARGE_INTEGER current;
  current.HighPart = -1;
  current.LowPart = FILE_USE_FILE_POINTER_POSITION;
  ASSERT_EQ(ZwWriteFile(handle, nullptr, nullptr, nullptr, &io, pixels, 6, &current, nullptr), STATUS_SUCCESS);
  LARGE_INTEGER at;
  at.QuadPart = 1;
  char x = 'x';
  ASSERT_EQ(ZwWriteFile(handle, nullptr, nullptr, nullptr, &io, &x, 1, &at, nullptr), STATUS_SUCCESS);

  char buffer[16] = {};
  at.QuadPart = 0;
  ASSERT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, sizeof(buffer), &at, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 10u);
  EXPECT_EQ(std::string(buffer, 10), "HxR:pixels");
  EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, sizeof(buffer), nullptr, nullptr),
            STATUS_END_OF_FILE);
  EXPECT_EQ(io.Information, 0u);
  // A negative offset other than the position markers is refused.
  at.QuadPart = -5;
  EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, 1, &at, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(ReadHostFile(state_ / "C" / "img2-001.raw"), "HxR:pixels");

  // Only writes are journaled, each with its NT path and offset, in call order: 0, 4, 1.
  const auto journal = FileJournal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].nt_path, u"\\DosDevices\\C:\\img2-001.raw");
  EXPECT_EQ(journal[0].offset, 0u);
  EXPECT_EQ(journal[1].offset, 4u);
  EXPECT_EQ(journal[1].data, (std::vector<uint8_t>{'p', 'i', 'x', 'e', 'l', 's'}));
  EXPECT_EQ(journal[2].offset, 1u);
}

// A handle opened with only GENERIC_READ refuses writes with STATUS_ACCESS_DENIED but reads
// normally. Once closed, the same handle value is STATUS_INVALID_HANDLE. The denied write is not
// journaled.
TEST_F(Files, AccessRightsLimitTheHandle) {
  WriteHostFile(state_ / "Windows" / "System32" / "drivers" / "tnr.dat", "params");
  HANDLE handle = nullptr;
  ASSERT_EQ(Create(u"\\SystemRoot\\System32\\drivers\\tnr.dat", FILE_OPEN, nullptr, &handle, GENERIC_READ),
            STATUS_SUCCESS);
  IO_STATUS_BLOCK io = {};
  char buffer[8] = {};
  EXPECT_EQ(ZwWriteFile(handle, nullptr, nullptr, nullptr, &io, buffer, 1, nullptr, nullptr), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, 6, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer), "params");
  ZwClose(handle);
  EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, 6, nullptr, nullptr), STATUS_INVALID_HANDLE);
  EXPECT_TRUE(FileJournal().empty());
}

// The System32\drivers folders are made when needed, unlike \SystemRoot\Temp in the bad-path test.
TEST_F(Files, MappedRootsAppearOnDemandAndDirectoriesAreRefused) {
  EXPECT_EQ(Create(u"\\SystemRoot\\System32\\drivers\\new.bin", FILE_CREATE), STATUS_SUCCESS);
  EXPECT_TRUE(fs::is_regular_file(state_ / "Windows" / "System32" / "drivers" / "new.bin"));
  fs::create_directories(state_ / "C" / "folder");
  EXPECT_EQ(Create(u"\\??\\C:\\folder", FILE_OPEN), STATUS_FILE_IS_A_DIRECTORY);
}

// A symlink anywhere on the path stops the open with STATUS_STOPPED_ON_SYMLINK, whether it points
// to a directory, to a file or to nothing. The link target is never read or written, and a
// dangling target is not created.
TEST_F(Files, LinksAreNeverFollowed) {
  const fs::path outside = state_.parent_path() / "outside";
  fs::create_directories(outside);
  WriteHostFile(outside / "secret", "secret");
  fs::create_directories(state_ / "C");
  fs::create_directory_symlink(outside, state_ / "C" / "linkdir");
  fs::create_symlink(outside / "secret", state_ / "C" / "linkfile");
  fs::create_symlink(outside / "absent", state_ / "C" / "dangling");
  EXPECT_EQ(Create(u"\\??\\C:\\linkdir\\secret", FILE_OPEN), STATUS_STOPPED_ON_SYMLINK);
  EXPECT_EQ(Create(u"\\??\\C:\\linkfile", FILE_OVERWRITE_IF), STATUS_STOPPED_ON_SYMLINK);
  EXPECT_EQ(Create(u"\\??\\C:\\dangling", FILE_OPEN_IF), STATUS_STOPPED_ON_SYMLINK);
  EXPECT_EQ(ReadHostFile(outside / "secret"), "secret");
  EXPECT_FALSE(fs::exists(outside / "absent"));
  fs::remove_all(state_ / "C");
  // The whole C root is replaced by a directory link, and that is refused too.
  fs::create_directory_symlink(outside, state_ / "C");  // even a mapped root
  EXPECT_EQ(Create(u"\\??\\C:\\secret", FILE_OPEN), STATUS_STOPPED_ON_SYMLINK);
}

// The uppercase pattern still catches the lowercase file name, so the fault ignores case. A failed
// open creates no file and other names still open. ClearFileFaults lifts the fault.
TEST_F(Files, InjectedOpenFailures) {
  FailFileOpen(u"IMG2-", STATUS_ACCESS_DENIED);
  ULONG_PTR information = 0;
  EXPECT_EQ(Create(u"\\DosDevices\\C:\\img2-001.raw", FILE_OVERWRITE_IF, &information), STATUS_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(state_ / "C" / "img2-001.raw"));
  EXPECT_EQ(Create(u"\\DosDevices\\C:\\other.raw", FILE_OVERWRITE_IF), STATUS_SUCCESS);
  ClearFileFaults();
  EXPECT_EQ(Create(u"\\DosDevices\\C:\\img2-001.raw", FILE_OVERWRITE_IF), STATUS_SUCCESS);
}

// CheckClean names a handle that is still open. The handle is closed afterwards so only this check
// sees it.
TEST_F(Files, AnOpenFileIsReportedUntilClosed) {
  HANDLE handle = nullptr;
  ASSERT_EQ(Create(u"\\??\\C:\\left-open", FILE_CREATE, nullptr, &handle), STATUS_SUCCESS);
  EXPECT_NE(CheckClean().find("left-open"), std::string::npos);
  ZwClose(handle);
}

// The handler collects verifier reports. The IRQL is lowered and the handler removed before the
// ASSERT, since a failing ASSERT returns at once and would otherwise leave both in place.
TEST_F(Files, CallsAbovePassiveLevelAreReported) {
  std::vector<std::string> reports;
  SetVerifierHandler([&](const std::string& message) { reports.push_back(message); });
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  Create(u"\\??\\C:\\x", FILE_OPEN_IF);
  KeLowerIrql(old);
  SetVerifierHandler(nullptr);
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports[0].find("ZwCreateFile"), std::string::npos);
}

}  // namespace
