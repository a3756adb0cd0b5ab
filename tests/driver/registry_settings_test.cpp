// Registry settings: the lookup rule (required and optional entries, the 4-byte REG_DWORD
// type rule, which query routine each build uses), the key paths built from the driver key,
// the per-model option, the instance entries and the snapshot state value.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "registry_lookup.h"
#include "started_camera.h"

// The test program's own RtlQueryRegistryValuesEx: it takes the place of the kernel's (what
// MmGetSystemRoutineAddress hands out) and counts the calls before doing the same work.
namespace {
// Counts calls into the routine below. Each test that checks it resets it first, so a count
// belongs to a single lookup.
std::atomic<int> g_ExtendedQueries{0};
}  // namespace

// Every argument is forwarded unchanged to RtlQueryRegistryValues, so a lookup returns the same
// values whichever routine the build picks; only the counter shows which one ran.
NTSTATUS RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                  PVOID Environment) {
  ++g_ExtendedQueries;
  return RtlQueryRegistryValues(RelativeTo, Path, QueryTable, Context, Environment);
}

namespace {

using harness::nt::RegistryGet;
using harness::nt::RegistryGetDword;
using harness::nt::RegistrySet;
using harness::nt::RegistrySetDword;
using harness::nt::RegistrySetString;
using harness::nt::RegistryValue;

// A scratch key for the lookup tests. kPrivateKey is where the instance entries land, and
// kClassPath is the prefix that the driver key name is appended to.
const std::u16string kKey = u"\\Registry\\MACHINE\\SOFTWARE\\LumacapTest";
const std::u16string kPrivateKey = u"\\Registry\\MACHINE\\SOFTWARE\\Kelvor\\VIDPOD\\lumacap";
const std::u16string kClassPath = u"\\Registry\\MACHINE\\System\\CurrentControlSet\\Control\\Class\\";

std::u16string Text(const WCHAR* text) { return std::u16string(text); }

// A destination with guards on both sides: nothing may land outside its four bytes.
struct Guarded {
  // The two guard patterns differ, so an overwrite on either side of value shows up as a changed
  // guard.
  ULONG before = 0xA5A5A5A5;
  ULONG value = 0;
  ULONG after = 0x5A5A5A5A;
};

// Fills only the flags, name and destination of an entry. The tables are zero-initialized one
// entry longer than they are filled, so the last entry stays all zero and ends the table.
void AddEntry(RTL_QUERY_REGISTRY_TABLE* entry, const char16_t* name, ULONG flags, ULONG* destination) {
  entry->Flags = flags;
  entry->Name = const_cast<PWSTR>(name);
  entry->EntryContext = destination;
}

using RegistryLookup = DriverTest;

// "Two" is missing, so the lookup fails there. values[2] keeps 0xEE even though "Three" exists,
// because a required miss stops the walk.
TEST_F(RegistryLookup, RequiredEntriesStopAtTheFirstMissingValue) {
  RegistrySetDword(kKey, u"One", 1);
  RegistrySetDword(kKey, u"Three", 3);
  ULONG values[3] = {0xEE, 0xEE, 0xEE};
  RTL_QUERY_REGISTRY_TABLE table[4] = {};
  AddEntry(&table[0], u"One", REGISTRY_LOOKUP_REQUIRED, &values[0]);
  AddEntry(&table[1], u"Two", REGISTRY_LOOKUP_REQUIRED, &values[1]);
  AddEntry(&table[2], u"Three", REGISTRY_LOOKUP_REQUIRED, &values[2]);
  EXPECT_EQ(QueryRegistryTable(kKey.c_str(), table), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(values[0], 1u);
  EXPECT_EQ(values[1], 0xEEu);
  EXPECT_EQ(values[2], 0xEEu);  // never reached
}

// The missing "Three" and the string-typed "Two" are both skipped without failing, and "Four" is
// still read after them.
TEST_F(RegistryLookup, OptionalEntriesSkipMissingAndWronglyTypedValues) {
  RegistrySetDword(kKey, u"One", 1);
  RegistrySetString(kKey, u"Two", u"a string of more than four bytes");
  RegistrySetDword(kKey, u"Four", 4);
  ULONG values[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  RTL_QUERY_REGISTRY_TABLE table[5] = {};
  AddEntry(&table[0], u"One", REGISTRY_LOOKUP_OPTIONAL, &values[0]);
  AddEntry(&table[1], u"Two", REGISTRY_LOOKUP_OPTIONAL, &values[1]);
  AddEntry(&table[2], u"Three", REGISTRY_LOOKUP_OPTIONAL, &values[2]);
  AddEntry(&table[3], u"Four", REGISTRY_LOOKUP_OPTIONAL, &values[3]);
  EXPECT_EQ(QueryRegistryTable(kKey.c_str(), table), STATUS_SUCCESS);
  EXPECT_EQ(values[0], 1u);
  EXPECT_EQ(values[1], 0xEEu);
  EXPECT_EQ(values[2], 0xEEu);
  EXPECT_EQ(values[3], 4u);
}

// Each case stores "Value" with the given type and size, then checks the status, the stored number
// and both guards.
TEST_F(RegistryLookup, OnlyAFourByteDwordIsStoredAndNothingLandsOutsideTheDestination) {
  const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t two[2] = {9, 9};
  struct Case {
    const char* what;
    ULONG type;
    const void* data;
    size_t size;
    ULONG flags;
    NTSTATUS expected;
    ULONG value;
  };
  const ULONG dword = 0x12345678;
  // The type and the size must both match. A 4-byte REG_BINARY is refused for its type, and a
  // 2-byte REG_DWORD for its size. The REG_SZ data is 18 bytes: eight characters plus a zero
  // terminator. As optional, the string gives STATUS_SUCCESS but leaves the destination untouched.
  const Case cases[] = {
      {"REG_DWORD", REG_DWORD, &dword, 4, REGISTRY_LOOKUP_REQUIRED, STATUS_SUCCESS, 0x12345678},
      {"REG_SZ, required", REG_SZ, u"12345678", 18, REGISTRY_LOOKUP_REQUIRED, STATUS_OBJECT_NAME_NOT_FOUND, 0xEE},
      {"REG_SZ, optional", REG_SZ, u"12345678", 18, REGISTRY_LOOKUP_OPTIONAL, STATUS_SUCCESS, 0xEE},
      {"REG_BINARY of 8 bytes", REG_BINARY, eight, 8, REGISTRY_LOOKUP_REQUIRED, STATUS_OBJECT_NAME_NOT_FOUND, 0xEE},
      {"REG_BINARY of 4 bytes", REG_BINARY, eight, 4, REGISTRY_LOOKUP_REQUIRED, STATUS_OBJECT_NAME_NOT_FOUND, 0xEE},
      {"REG_DWORD of 2 bytes", REG_DWORD, two, 2, REGISTRY_LOOKUP_REQUIRED, STATUS_OBJECT_NAME_NOT_FOUND, 0xEE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegistrySet(kKey, u"Value", c.type, c.data, c.size);
    Guarded g;
    g.value = 0xEE;
    EXPECT_EQ(QueryRegistryDword(kKey.c_str(), u"Value", c.flags, &g.value), c.expected);
    EXPECT_EQ(g.value, c.value);
    EXPECT_EQ(g.before, 0xA5A5A5A5u);
    EXPECT_EQ(g.after, 0x5A5A5A5Au);
  }
}

TEST_F(RegistryLookup, AMissingKeyFailsWhateverTheFlags) {
  // Even the optional flag does not turn a missing key into success; the destination keeps 0xEE
  // either way.
  for (ULONG flags : {ULONG{REGISTRY_LOOKUP_REQUIRED}, ULONG{REGISTRY_LOOKUP_OPTIONAL}}) {
    ULONG value = 0xEE;
    EXPECT_EQ(QueryRegistryDword(u"\\Registry\\MACHINE\\SOFTWARE\\Nowhere", u"Value", flags, &value),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(value, 0xEEu);
  }
}

TEST_F(RegistryLookup, TheExtendedRoutineIsUsedOnlyByTheWindows10BuildAndOnlyWhereItExists) {
  RegistrySetDword(kKey, u"Value", 7);
  for (bool available : {true, false}) {
    SCOPED_TRACE(available ? "extended routine exported" : "extended routine missing");
    // Toggles whether MmGetSystemRoutineAddress can find the extended routine.
    harness::nt::SetSystemRoutineAvailable("RtlQueryRegistryValuesEx", available);
    g_ExtendedQueries = 0;
    ULONG value = 0;
    EXPECT_EQ(QueryRegistryDword(kKey.c_str(), u"Value", REGISTRY_LOOKUP_REQUIRED, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 7u);
    // The counter must read 1 only when the routine is exported and the build is the Windows 10
    // one. In every other case the plain routine answers, and the value 7 is read either way.
    const bool extended = available && kBuild == host::DriverBuild::Win10;
    EXPECT_EQ(g_ExtendedQueries.load(), extended ? 1 : 0);
  }
}

class RegistrySettings : public StartedCameraTest {};

TEST_F(RegistrySettings, PathsAreBuiltFromTheDriverKeyName) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The base path is the class path plus the driver key name of the first plugged device.
  const std::u16string base = kClassPath + host::Machine::DriverKeyName(0);
  EXPECT_EQ(Text(camera->m_SettingsPath), base + u"\\Settings");
  EXPECT_EQ(Text(camera->m_DefaultSettingsPath), base + u"\\DefaultSettings");
  EXPECT_EQ(Text(camera->m_CustomDefaultSettingsPath), base + u"\\CustomDefaultSettings");
  EXPECT_EQ(Text(DevExt(*device)->m_pCaptureDevice->m_SettingsPath), base + u"\\Settings");
  // The key string points into m_SettingsPath itself. Its Length counts bytes without the
  // terminator: the base plus the 9 characters of "\Settings".
  EXPECT_EQ(camera->m_SettingsKey.Buffer, camera->m_SettingsPath);
  EXPECT_EQ(camera->m_SettingsKey.Length, (base.size() + 9) * sizeof(WCHAR));
}

TEST_F(RegistrySettings, ADriverKeyNameThatIsUnavailableOrTooLongForAPathFailsAndLeavesNoPath) {
  ASSERT_NO_FATAL_FAILURE(Start());
  CCaptureDevice* capture = DevExt(*device)->m_pCaptureDevice;
  // The longest path is ...\Class\<name>\CustomDefaultSettings: 79 characters besides the name.
  struct Case {
    const char* what;
    size_t length;
    NTSTATUS expected;
  };
  // The class prefix is 57 characters and "\CustomDefaultSettings" is 22, hence 79 besides the
  // name. With 180 the longest path is 259 characters; with 181 it reaches 260 and fails.
  for (const Case& c : {Case{"longest name that fits", 180, STATUS_SUCCESS},
                        Case{"one character too long for the paths", 181, STATUS_INSUFFICIENT_RESOURCES},
                        Case{"too long for the property buffer", 300, STATUS_INSUFFICIENT_RESOURCES}}) {
    SCOPED_TRACE(c.what);
    const std::u16string name(c.length, u'k');
    harness::nt::SetDeviceProperty(device->pdo, DevicePropertyDriverKeyName, name);
    EXPECT_EQ(camera->BuildRegistryPaths(device->pdo), c.expected);
    if (NT_SUCCESS(c.expected)) {
      EXPECT_EQ(Text(camera->m_CustomDefaultSettingsPath), kClassPath + name + u"\\CustomDefaultSettings");
      EXPECT_EQ(Text(capture->m_SettingsPath), kClassPath + name + u"\\Settings");  // its own shorter buffer
      continue;
    }
    const WCHAR* paths[] = {camera->m_SettingsPath, camera->m_DefaultSettingsPath,
                            camera->m_CustomDefaultSettingsPath, capture->m_SettingsPath};
    // On failure every path, including the capture device's, is left as an empty string and the
    // key length is zero, so no half-built path remains.
    for (const WCHAR* path : paths) EXPECT_EQ(path[0], 0);
    EXPECT_EQ(camera->m_SettingsKey.Length, 0);
  }
  // Restores the real driver key name so later teardown works with the device's own paths.
  harness::nt::SetDeviceProperty(device->pdo, DevicePropertyDriverKeyName, host::Machine::DriverKeyName(0));
}

TEST_F(RegistrySettings, ADriverKeyNameTooLongForThePathsFailsTheStart) {
  camera::VirtualCamera camera_model;
  host::Device device;
  ASSERT_EQ(machine->Plug(camera_model, &device), STATUS_SUCCESS);
  // The name is set after Plug but before Start, so path building inside Start meets it.
  harness::nt::SetDeviceProperty(device.pdo, DevicePropertyDriverKeyName, std::u16string(181, u'k'));
  EXPECT_FALSE(NT_SUCCESS(machine->Start(device)));
  machine->Remove(device);
}

TEST_F(RegistrySettings, ThePerModelOptionIsTheDwordNamedAfterTheUsbIds) {
  struct Case {
    const char* what;
    ULONG type;
    std::vector<uint8_t> data;
    ULONG expected;
  };
  const Case cases[] = {
      {"REG_DWORD 10", REG_DWORD, {10, 0, 0, 0}, 10},
      {"absent", REG_NONE, {}, 0},
      {"REG_SZ", REG_SZ, {'1', 0, '0', 0, 0, 0}, 0},
      {"REG_BINARY of 8 bytes", REG_BINARY, {10, 0, 0, 0, 10, 0, 0, 0}, 0},
  };
  camera::Profile profile = camera::DefaultProfile();
  // The value name spells the ids in hex without leading zeros: 0x1234 and 0x00AB give
  // "VID1234_PIDAB".
  profile.identity.vid = 0x1234;
  profile.identity.pid = 0x00AB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // NextDriverKey gives the key of the camera about to start, so the value exists before Start
    // reads it.
    const std::u16string defaults = NextDriverKey() + u"\\DefaultSettings";
    if (c.type != REG_NONE) RegistrySet(defaults, u"VID1234_PIDAB", c.type, c.data.data(), c.data.size());
    ASSERT_NO_FATAL_FAILURE(Start(profile));
    // Only the 4-byte REG_DWORD gives 10. A missing, string or 8-byte value leaves the option at
    // 0.
    EXPECT_EQ(camera->m_ModelOption, c.expected);
  }
}

TEST_F(RegistrySettings, EachInstanceWritesItsSettingsPathAndTheLastIndex) {
  ASSERT_NO_FATAL_FAILURE(Start());
  CUsbCamera* first = camera;
  ASSERT_NO_FATAL_FAILURE(Start());
  CUsbCamera* second = camera;
  // Writing indexes 1 and 2 explicitly fixes the value names regardless of the indexes the starts
  // assigned.
  first->WriteInstanceIndex(1);
  second->WriteInstanceIndex(2);
  EXPECT_EQ(first->m_InstanceIndex, 1u);
  EXPECT_TRUE(first->m_bInstanceIndexWritten);
  EXPECT_TRUE(second->m_bInstanceIndexWritten);
  for (CUsbCamera* c : {first, second}) {
    RegistryValue value;
    ASSERT_TRUE(RegistryGet(kPrivateKey, c == first ? u"ii0001" : u"ii0002", &value));
    EXPECT_EQ(value.type, static_cast<ULONG>(REG_SZ));
    // The path without its terminating zero.
    const std::u16string path = Text(c->m_SettingsPath);
    // The stored string is the settings path without its terminating zero, so its byte length is
    // exactly the path length times two.
    ASSERT_EQ(value.data.size(), path.size() * sizeof(WCHAR));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(value.data.data()), path.size()), path);
  }
  EXPECT_NE(Text(first->m_SettingsPath), Text(second->m_SettingsPath));
  ULONG index = 0;
  ASSERT_TRUE(RegistryGetDword(kPrivateKey, u"InstanceIndex", &index));
  // InstanceIndex holds the last index written, not the first.
  EXPECT_EQ(index, 2u);
}

// "ii%04d" of an instance index.
std::u16string InstanceValueName(ULONG index) {
  char name[16];
  // The modulo keeps the number to four digits, matching a four-digit value name; for example,
  // 12345 becomes "ii2345".
  std::snprintf(name, sizeof(name), "ii%04u", static_cast<unsigned>(index % 10000));
  return harness::nt::Utf16(name);
}

// Instance indexes count on for as long as the driver image stays loaded, across machines.
TEST_F(RegistrySettings, InstanceEntriesFollowTheCamerasStartsAndStops) {
  ASSERT_NO_FATAL_FAILURE(Start());
  host::Device* first = device;
  const ULONG first_index = camera->m_InstanceIndex;
  const std::u16string first_path = Text(camera->m_SettingsPath);
  ASSERT_NO_FATAL_FAILURE(Start());
  host::Device* second = device;
  const ULONG second_index = camera->m_InstanceIndex;
  // Each start takes the next index after the previous one.
  EXPECT_EQ(second_index, first_index + 1);
  EXPECT_TRUE(camera->m_bInstanceIndexWritten);
  RegistryValue value;
  ASSERT_TRUE(RegistryGet(kPrivateKey, InstanceValueName(first_index), &value));
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(value.data.data()), value.data.size() / sizeof(WCHAR)),
            first_path);
  ASSERT_TRUE(RegistryGet(kPrivateKey, InstanceValueName(second_index), &value));
  ULONG index = 0;
  ASSERT_TRUE(RegistryGetDword(kPrivateKey, u"InstanceIndex", &index));
  EXPECT_EQ(index, second_index);

  // Removing a camera deletes only its own ii entry. InstanceIndex stays until the last camera
  // goes, after which the key holds no values.
  ASSERT_EQ(machine->Remove(*first), STATUS_SUCCESS);
  EXPECT_FALSE(RegistryGet(kPrivateKey, InstanceValueName(first_index), &value));
  EXPECT_TRUE(RegistryGet(kPrivateKey, InstanceValueName(second_index), &value));
  EXPECT_TRUE(RegistryGet(kPrivateKey, u"InstanceIndex", &value));
  ASSERT_EQ(machine->Remove(*second), STATUS_SUCCESS);
  EXPECT_TRUE(harness::nt::RegistryValueNames(kPrivateKey).empty());
}

TEST_F(RegistrySettings, AStartSucceedsWhenThePrivateKeyCannotBeWritten) {
  // Only the InstanceIndex write is made to fail with STATUS_ACCESS_DENIED; the start must still
  // succeed with the flag left clear.
  harness::nt::FailRegistryWrite(u"InstanceIndex", STATUS_ACCESS_DENIED);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_FALSE(camera->m_bInstanceIndexWritten);
  RegistryValue value;
  EXPECT_FALSE(RegistryGet(kPrivateKey, u"InstanceIndex", &value));
}

TEST_F(RegistrySettings, AFailedInstanceWriteLeavesTheFlagClearUntilARetrySucceeds) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char16_t* failing;
    bool path_written;
  };
  // Fails either the path entry or the index entry. When the path entry fails, the index is not
  // written either. When only the index fails, the path entry is already in place.
  for (const Case& c : {Case{u"ii0007", false}, Case{u"InstanceIndex", true}}) {
    SCOPED_TRACE(harness::nt::Utf8(c.failing));
    // Deleting the key first means any value found afterwards came from this attempt.
    harness::nt::RegistryDeleteKey(kPrivateKey);
    harness::nt::FailRegistryWrite(c.failing, STATUS_ACCESS_DENIED);
    camera->WriteInstanceIndex(7);
    // The index is kept in memory even when the write fails, so a retry with the same index can
    // complete.
    EXPECT_EQ(camera->m_InstanceIndex, 7u);
    EXPECT_FALSE(camera->m_bInstanceIndexWritten);
    RegistryValue value;
    EXPECT_EQ(RegistryGet(kPrivateKey, u"ii0007", &value), c.path_written);
    EXPECT_FALSE(RegistryGet(kPrivateKey, u"InstanceIndex", &value));
    harness::nt::ClearRegistryFaults();
    // With the faults cleared, the same call succeeds and sets the flag.
    camera->WriteInstanceIndex(7);
    EXPECT_TRUE(camera->m_bInstanceIndexWritten);
    EXPECT_TRUE(RegistryGet(kPrivateKey, u"InstanceIndex", &value));
  }
}

TEST_F(RegistrySettings, TheSnapshotStateIsADwordInTheSettingsKey) {
  ASSERT_NO_FATAL_FAILURE(Start());
  camera->m_SnapShotState = 3;
  // Writes the state into the settings key as a DWORD named SnapShotState.
  camera->WriteSnapShotState();
  ULONG state = 0;
  ASSERT_TRUE(RegistryGetDword(Text(camera->m_SettingsPath), u"SnapShotState", &state));
  EXPECT_EQ(state, 3u);
}

}  // namespace
