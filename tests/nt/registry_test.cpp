// Registry routines: query tables, writes, deletes, keys, the journal, faults and the
// routine lookup.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "../support/kernel_fixture.h"

using namespace harness::nt;

namespace {

// Each test expects this key to start out absent, since KeysAreCreatedCheckedAndDeleted checks for
// that first. Its mixed case lets later tests look it up under other spellings.
constexpr char16_t kKey[] = u"\\Registry\\MACHINE\\System\\CurrentControlSet\\Control\\Class\\{6bdd1fc6}\\0001\\Settings";

// Fixture helpers that build query table entries and run them against RtlQueryRegistryValues.
class Registry : public KernelTest {
 protected:
  // Builds an entry with no query routine and the DIRECT flag, so the value is stored straight
  // into destination. DefaultType REG_NONE with null default data means no default applies unless
  // a test fills those fields in.
  static RTL_QUERY_REGISTRY_TABLE Direct(const char16_t* name, void* destination, ULONG flags = 0) {
    return {nullptr, RTL_QUERY_REGISTRY_DIRECT | flags, const_cast<PWSTR>(name), destination, REG_NONE, nullptr, 0};
  }
  // Takes the table by value so it can append the terminator itself. It uses kKey as an absolute
  // path by default, passes context on to query routines, and leaves the environment null.
  static NTSTATUS Query(std::vector<RTL_QUERY_REGISTRY_TABLE> table, const char16_t* path = kKey,
                        ULONG relative_to = RTL_REGISTRY_ABSOLUTE, PVOID context = nullptr) {
    // The value-initialized entry, with no routine and no name, ends the table. Without it the
    // query would read past the vector's last element.
    table.push_back({});
    return RtlQueryRegistryValues(relative_to, path, table.data(), context, nullptr);
  }
};

// Names match without regard to case, so "brightness" finds "Brightness". The missing required
// Contrast stops the whole run, so Hue is never read even though it exists.
TEST_F(Registry, RequiredDirectEntriesStopAtTheFirstMissingValue) {
  RegistrySetDword(kKey, u"Brightness", 1);
  RegistrySetDword(kKey, u"Hue", 3);
  ULONG brightness = 0, contrast = 20, hue = 30;
  const ULONG required = RTL_QUERY_REGISTRY_REQUIRED;
  EXPECT_EQ(Query({Direct(u"brightness", &brightness, required), Direct(u"Contrast", &contrast, required),
                   Direct(u"Hue", &hue, required)}),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // Only the entries before the failing one have written anything; Contrast and Hue keep 20 and
  // 30.
  EXPECT_EQ(brightness, 1u);
  EXPECT_EQ(contrast, 20u);
  EXPECT_EQ(hue, 30u);
  // Without the flag a missing value is skipped and the others land.
  EXPECT_EQ(Query({Direct(u"Contrast", &contrast), Direct(u"Hue", &hue)}), STATUS_SUCCESS);
  // A missing value with no default leaves its destination untouched, and the query still
  // succeeds.
  EXPECT_EQ(contrast, 20u);
  EXPECT_EQ(hue, 3u);
}

// A missing key fails unless RTL_REGISTRY_OPTIONAL is added, and the destination is never written
// in any case.
TEST_F(Registry, MissingKeysFailUnlessOptional) {
  ULONG value = 5;
  const std::vector<RTL_QUERY_REGISTRY_TABLE> table = {Direct(u"X", &value)};
  EXPECT_EQ(Query(table, u"\\Registry\\Machine\\Nowhere"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Query(table, u"\\Registry\\Machine\\Nowhere", RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL),
            STATUS_SUCCESS);
  // An absolute path without the leading backslash is refused as an invalid name, not reported as
  // missing.
  EXPECT_EQ(Query(table, u"Registry\\Machine"), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(value, 5u);
}

// Each relative root puts the written key under a fixed path in the machine hive. The check reads
// it back by absolute path, using lowercase "start" against the stored "Start".
TEST_F(Registry, RelativeRootsResolveBelowTheMachineHive) {
  struct Root {
    ULONG relative_to;
    const char16_t* key;
  } roots[] = {
      {RTL_REGISTRY_SERVICES, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\lumacap"},
      {RTL_REGISTRY_CONTROL, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\lumacap"},
      {RTL_REGISTRY_WINDOWS_NT, u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\lumacap"},
      {RTL_REGISTRY_DEVICEMAP, u"\\Registry\\Machine\\Hardware\\DeviceMap\\lumacap"},
  };
  for (const auto& root : roots) {
    ULONG value = 0x1234;
    ASSERT_EQ(RtlWriteRegistryValue(root.relative_to, u"lumacap", u"Start", REG_DWORD, &value, 4), STATUS_SUCCESS);
    // Streaming the key names which root failed.
    EXPECT_TRUE(RegistryGetDword(root.key, u"start", &value)) << Utf8(root.key);
  }
  ULONG value = 0;
  // RTL_REGISTRY_USER is not supported and is refused outright.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_USER, u"x", u"v", REG_DWORD, &value, 4), STATUS_INVALID_PARAMETER);
}

// A DWORD check needs type REG_DWORD and exactly 4 bytes, so the 8-byte and 2-byte cases are
// refused, as are the string and binary types. REG_BINARY passes only when REG_BINARY is what is
// expected.
TEST_F(Registry, TypeCheckRefusesOtherTypesAndSizesWithoutWriting) {
  struct Case {
    ULONG type;
    std::vector<uint8_t> data;
    ULONG expected_type;
    NTSTATUS status;
    ULONG result;
  } cases[] = {
      {REG_DWORD, {1, 0, 0, 0}, REG_DWORD, STATUS_SUCCESS, 1},
      {REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}, REG_DWORD, STATUS_OBJECT_TYPE_MISMATCH, 77},
      {REG_DWORD, {1, 0}, REG_DWORD, STATUS_OBJECT_TYPE_MISMATCH, 77},
      {REG_SZ, {'1', 0, 0, 0}, REG_DWORD, STATUS_OBJECT_TYPE_MISMATCH, 77},
      {REG_BINARY, {2, 0, 0, 0}, REG_DWORD, STATUS_OBJECT_TYPE_MISMATCH, 77},
      {REG_BINARY, {2, 0, 0, 0}, REG_BINARY, STATUS_SUCCESS, 2},
  };
  for (const auto& c : cases) {
    RegistrySet(kKey, u"Value", c.type, c.data.data(), c.data.size());
    // result[0] shows whether anything was written (77 means not), and result[1] shows that
    // nothing ever lands past the first ULONG.
    ULONG result[2] = {77, 88};
    auto entry = Direct(u"Value", result, RTL_QUERY_REGISTRY_TYPECHECK);
    // The expected type travels in the high bits of DefaultType. For example, REG_DWORD is shifted
    // left by RTL_QUERY_REGISTRY_TYPECHECK_SHIFT and then ORed with REG_NONE.
    entry.DefaultType = (c.expected_type << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE;
    EXPECT_EQ(Query({entry}), c.status) << "type " << c.type << " size " << c.data.size();
    EXPECT_EQ(result[0], c.result);
    EXPECT_EQ(result[1], 88u);
  }
}

// Direct non-string data of up to 4 bytes is copied in as is. Longer data needs the first LONG of
// the destination to hold minus the buffer size, so -8 allows 8 bytes.
TEST_F(Registry, DirectDataLongerThanFourBytesNeedsTheNegativeSize) {
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  RegistrySet(kKey, u"Blob", REG_BINARY, bytes, 8);
  RegistrySet(kKey, u"Short", REG_BINARY, bytes, 2);
  uint8_t out[12];
  LONG size = 0;
  std::memset(out, 0xEE, sizeof(out));
  // The 2-byte value fills out[0..1] only, so out[2] keeps its 0xEE fill.
  EXPECT_EQ(Query({Direct(u"Short", out)}), STATUS_SUCCESS);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[2], 0xEE);

  for (LONG given : {100, -4}) {  // a plain fallback value, or a buffer too small
    // Both a positive 100 and -4, which is too small for 8 bytes, are refused. The size field and
    // the bytes after it stay as they were.
    std::memcpy(out, &given, 4);
    EXPECT_EQ(Query({Direct(u"Blob", out)}), STATUS_BUFFER_TOO_SMALL);
    std::memcpy(&size, out, 4);
    EXPECT_EQ(size, given);
    EXPECT_EQ(out[4], 0xEE);
  }
  size = -8;
  std::memcpy(out, &size, 4);
  EXPECT_EQ(Query({Direct(u"Blob", out)}), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(out, bytes, 8), 0);
  // Exactly 8 bytes are copied, so out[8] is untouched.
  EXPECT_EQ(out[8], 0xEE);
}

// A counted string with a null Buffer gets a pool allocation holding the whole value plus a
// terminator. A fixed buffer of 5 WCHARs (10 bytes) is filled with the first 5 characters, with no
// room for a zero, and still succeeds.
TEST_F(Registry, DirectStringsFillOrAllocateTheCountedString) {
  RegistrySetString(kKey, u"Name", u"img2-001.raw");
  UNICODE_STRING allocated = {};
  WCHAR storage[5];
  UNICODE_STRING fixed = {0, sizeof(storage), storage};
  EXPECT_EQ(Query({Direct(u"Name", &allocated), Direct(u"Name", &fixed)}), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(allocated.Buffer, allocated.Length / 2), u"img2-001.raw");
  EXPECT_EQ(allocated.Buffer[allocated.Length / 2], 0);
  EXPECT_EQ(std::u16string(fixed.Buffer, fixed.Length / 2), u"img2-");
  // Only the allocated string takes pool, so exactly one live block remains until it is freed
  // below.
  EXPECT_EQ(LivePool().size(), 1u);
  RtlFreeUnicodeString(&allocated);
}

// A missing value that is not required takes its default. A REG_SZ default with DefaultLength 0 is
// measured up to its terminator. An entry with no default leaves its destination alone.
TEST_F(Registry, DefaultsApplyToMissingValuesThatAreNotRequired) {
  RegistrySetDword(kKey, u"Present", 0);
  ULONG fallback = 9, dword = 0, kept = 5;
  UNICODE_STRING text = {};
  auto d = Direct(u"Missing", &dword);
  d.DefaultType = REG_DWORD;
  d.DefaultData = &fallback;
  d.DefaultLength = 4;
  auto s = Direct(u"MissingText", &text);
  s.DefaultType = REG_SZ;
  s.DefaultData = const_cast<char16_t*>(u"dflt");  // length 0: measured
  // r copies d's default and adds REQUIRED, so the failure below shows that REQUIRED wins over a
  // default: kept stays 5.
  auto r = d;
  r.Flags |= RTL_QUERY_REGISTRY_REQUIRED;
  r.EntryContext = &kept;
  EXPECT_EQ(Query({d, s, Direct(u"NoDefault", &kept)}), STATUS_SUCCESS);
  EXPECT_EQ(dword, 9u);
  EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"dflt");
  EXPECT_EQ(kept, 5u);
  EXPECT_EQ(Query({r}), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(kept, 5u);
  RtlFreeUnicodeString(&text);
}

// One call of Record: the name it was given, the type and a copy of the data bytes.
struct Seen {
  std::u16string name;
  ULONG type;
  std::vector<uint8_t> data;
};

// Query routine used by RegistryRoutines. The context is the fixture's vector of Seen, and a
// non-null entry_context points to the status to return, which lets a test make a routine refuse.
NTSTATUS Record(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entry_context) {
  auto* seen = static_cast<std::vector<Seen>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  seen->push_back({name, type, std::vector<uint8_t>(bytes, bytes + length)});
  return entry_context != nullptr ? *static_cast<NTSTATUS*>(entry_context) : STATUS_SUCCESS;
}

// Raw bytes of a UTF-16 view, 2 per code unit in host byte order, including any embedded zeros the
// view holds.
std::vector<uint8_t> Bytes(std::u16string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  return {p, p + text.size() * 2};
}

// Adds entries that call Record, and the seen vector that tests pass as the query context.
class RegistryRoutines : public Registry {
 protected:
  // The optional result pointer becomes EntryContext, which Record returns through.
  static RTL_QUERY_REGISTRY_TABLE Routine(const char16_t* name, ULONG flags = 0, NTSTATUS* result = nullptr) {
    return {&Record, flags, const_cast<PWSTR>(name), result, REG_NONE, nullptr, 0};
  }
  std::vector<Seen> seen;
};

// "a" reaches A and the routine gets the name as written in the table. The null-name entry runs
// once per stored value, under its stored name. The routine for B returns
// STATUS_INSUFFICIENT_RESOURCES, which ends the query.
TEST_F(RegistryRoutines, RoutinesSeeValuesAndStopOnError) {
  RegistrySetDword(kKey, u"A", 1);
  RegistrySetDword(kKey, u"B", 2);
  NTSTATUS refuse = STATUS_INSUFFICIENT_RESOURCES;
  EXPECT_EQ(Query({Routine(u"a"), Routine(nullptr), Routine(u"B", 0, &refuse), Routine(u"A")}, kKey,
                  RTL_REGISTRY_ABSOLUTE, &seen),
            STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(seen.size(), 4u);  // "a", then every value (A, B), then B refused; the last entry never runs
  EXPECT_EQ(seen[0].name, u"a");
  EXPECT_EQ(seen[0].type, REG_DWORD);
  EXPECT_EQ(seen[0].data, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(seen[1].name, u"A");
  EXPECT_EQ(seen[2].name, u"B");
  EXPECT_EQ(seen[3].name, u"B");
  // An entry with a name but neither a routine nor the DIRECT flag is invalid.
  RTL_QUERY_REGISTRY_TABLE no_routine = {nullptr, 0, const_cast<PWSTR>(u"A"), nullptr, REG_NONE, nullptr, 0};
  EXPECT_EQ(Query({no_routine}), STATUS_INVALID_PARAMETER);
}

// 9 code units make 18 bytes of multi-string. 26 bytes is "%SystemRoot%", 12 characters plus a
// terminator, times 2.
TEST_F(RegistryRoutines, MultiStringsArriveOneAtATimeUnlessNotExpanded) {
  const std::u16string multi(u"one\0two\0\0", 9);
  RegistrySet(kKey, u"List", REG_MULTI_SZ, multi.data(), multi.size() * 2);
  RegistrySet(kKey, u"Path", REG_EXPAND_SZ, u"%SystemRoot%", 26);
  EXPECT_EQ(Query({Routine(u"List"), Routine(u"List", RTL_QUERY_REGISTRY_NOEXPAND), Routine(u"Path"),
                   Routine(u"Path", RTL_QUERY_REGISTRY_NOEXPAND)},
                  kKey, RTL_REGISTRY_ABSOLUTE, &seen),
            STATUS_SUCCESS);
  // List is split into two REG_SZ calls, "one\0" and "two\0", and with NOEXPAND it arrives whole
  // as REG_MULTI_SZ. Path arrives as REG_SZ, or as REG_EXPAND_SZ with NOEXPAND: 2+1+1+1 calls.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].type, REG_SZ);
  EXPECT_EQ(seen[0].data, Bytes(std::u16string_view(u"one\0", 4)));
  EXPECT_EQ(seen[1].data, Bytes(std::u16string_view(u"two\0", 4)));
  EXPECT_EQ(seen[2].type, REG_MULTI_SZ);
  EXPECT_EQ(seen[2].data, Bytes(multi));
  EXPECT_EQ(seen[3].type, REG_SZ);
  EXPECT_EQ(seen[4].type, REG_EXPAND_SZ);
}

// The SUBKEY entry moves later entries to kKey\Sub\Deeper, and TOPKEY reads Top from kKey. The
// NOVALUE entry calls the routine with REG_NONE although no Marker value exists. The DELETE entry
// reports Top and then removes it.
TEST_F(RegistryRoutines, SubkeyTopkeyNovalueAndDelete) {
  RegistrySetDword(kKey, u"Top", 1);
  const std::u16string sub = std::u16string(kKey) + u"\\Sub\\Deeper";
  RegistrySetDword(sub, u"Inner", 2);
  RTL_QUERY_REGISTRY_TABLE to_subkey = {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Sub\\Deeper"),
                                        nullptr, REG_NONE, nullptr, 0};
  EXPECT_EQ(Query({to_subkey, Routine(u"Inner"), Routine(u"Top"), Routine(u"Top", RTL_QUERY_REGISTRY_TOPKEY),
                   Routine(u"Marker", RTL_QUERY_REGISTRY_NOVALUE),
                   Routine(u"Top", RTL_QUERY_REGISTRY_DELETE)},
                  kKey, RTL_REGISTRY_ABSOLUTE, &seen),
            STATUS_SUCCESS);
  ASSERT_EQ(seen.size(), 4u);  // Top is missing in the subkey, so only Inner, Top, Marker, Top
  EXPECT_EQ(seen[0].name, u"Inner");
  EXPECT_EQ(seen[1].name, u"Top");
  EXPECT_EQ(seen[2].name, u"Marker");
  EXPECT_EQ(seen[2].type, REG_NONE);
  EXPECT_FALSE(RegistryGet(kKey, u"Top", nullptr));
  const auto journal = RegistryJournal();
  // The RegistrySetDword setups are not journaled, so the one entry is the delete.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_TRUE(journal[0].deleted);
  EXPECT_EQ(journal[0].name, u"Top");
  // A SUBKEY entry naming a missing subkey fails the query.
  to_subkey.Name = const_cast<PWSTR>(u"Absent");
  EXPECT_EQ(Query({to_subkey}), STATUS_OBJECT_NAME_NOT_FOUND);
}

// A write creates every missing key on its path. A write under another case updates the value but
// keeps the first stored name. Both the key path and the value name are looked up without regard
// to case.
TEST_F(Registry, WritesCreateKeysKeepFirstCaseAndGoToTheJournal) {
  ULONG one = 1, two = 2;
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kKey, u"SnapShotState", REG_DWORD, &one, 4), STATUS_SUCCESS);
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kKey, u"SNAPSHOTSTATE", REG_DWORD, &two, 4), STATUS_SUCCESS);
  EXPECT_EQ(RegistryValueNames(kKey), std::vector<std::u16string>{u"SnapShotState"});
  ULONG value = 0;
  EXPECT_TRUE(RegistryGetDword(u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\control\\class\\{6BDD1FC6}\\0001\\settings",
                               u"snapshotstate", &value));
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(RegistrySubkeys(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{6bdd1fc6}"),
            std::vector<std::u16string>{u"0001"});

  // The fault is registered in lowercase yet hits the mixed-case write, and the stored value stays
  // 2. Clearing it keeps later calls in this test unaffected.
  FailRegistryWrite(u"snapshotstate", STATUS_ACCESS_DENIED);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kKey, u"SnapShotState", REG_DWORD, &one, 4),
            STATUS_ACCESS_DENIED);
  EXPECT_TRUE(RegistryGetDword(kKey, u"SnapShotState", &value));
  EXPECT_EQ(value, 2u);
  ClearRegistryFaults();

  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, kKey, u"snapshotState"), STATUS_SUCCESS);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, kKey, u"SnapShotState"), STATUS_OBJECT_NAME_NOT_FOUND);
  // Writes create keys only below an existing root: \Registry\Other is not one.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Other\\Key", u"v", REG_DWORD, &one, 4),
            STATUS_OBJECT_NAME_NOT_FOUND);

  const auto journal = RegistryJournal();
  // Only the two successful writes and the one successful delete are journaled; failed calls are
  // not. A write's journal name is the name as passed, "SNAPSHOTSTATE", not the stored one.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].key, kKey);
  EXPECT_EQ(journal[1].name, u"SNAPSHOTSTATE");
  EXPECT_EQ(journal[1].data, (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_FALSE(journal[1].deleted);
  EXPECT_TRUE(journal[2].deleted);
}

// Values, the journal and a query table run keep their buffers from one write or entry to
// the next: a shorter write or read must carry nothing of a longer one before it.
TEST_F(RegistryRoutines, ShorterWritesAndReadsCarryNothingOfLongerOnes) {
  const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t two[2] = {9, 10};
  struct Write {
    const char16_t* name;
    const uint8_t* data;
    ULONG length;
  };
  // The same value is written 8 bytes, then 2 bytes under another case, then 0 bytes with null
  // data. Each journal entry must hold exactly its own bytes.
  const Write writes[] = {{u"Blob", eight, 8}, {u"BLOB", two, 2}, {u"Other", eight, 8}, {u"blob", nullptr, 0}};
  for (int round = 0; round < 2; ++round) {  // the second round after the journal is cleared
    ClearRegistryJournal();
    for (const auto& w : writes) {
      ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, u"Class\\{6bdd1fc6}\\0001\\Settings", w.name, REG_BINARY,
                                      const_cast<uint8_t*>(w.data), w.length),
                STATUS_SUCCESS);
    }
    const auto journal = RegistryJournal();
    ASSERT_EQ(journal.size(), std::size(writes));
    for (size_t i = 0; i < journal.size(); ++i) {
      EXPECT_EQ(journal[i].key, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{6bdd1fc6}\\0001\\Settings");
      EXPECT_EQ(journal[i].name, writes[i].name);
      EXPECT_EQ(journal[i].data, std::vector<uint8_t>(writes[i].data, writes[i].data + writes[i].length));
    }
  }
  // The final empty write leaves Blob stored with no data.
  RegistryValue value;
  ASSERT_TRUE(RegistryGet(kKey, u"Blob", &value));
  EXPECT_TRUE(value.data.empty());

  RegistrySet(kKey, u"Blob", REG_BINARY, eight, 8);
  RegistrySet(kKey, u"Short", REG_BINARY, two, 2);
  RegistrySetDword(kKey, u"Ab", 7);
  uint8_t blob[8], shorter[8];
  std::memset(shorter, 0xEE, sizeof(shorter));
  const LONG room = -8;
  std::memcpy(blob, &room, sizeof(room));
  // Routine names are reported as given ("short"). The two DELETE entries report the values and
  // then remove them, and the setup calls with RegistrySet add nothing to the journal.
  EXPECT_EQ(Query({Direct(u"Blob", blob), Direct(u"Short", shorter), Routine(u"Blob"), Routine(u"short"),
                   Routine(u"OTHER", RTL_QUERY_REGISTRY_DELETE), Routine(u"AB", RTL_QUERY_REGISTRY_DELETE)},
                  kKey, RTL_REGISTRY_ABSOLUTE, &seen),
            STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(blob, eight, 8), 0);
  // Short's 2 bytes land in shorter[0..1], and nothing of Blob's 8 leaks past them.
  EXPECT_EQ(shorter[1], 10);
  EXPECT_EQ(shorter[2], 0xEE);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].name, u"short");
  EXPECT_EQ(seen[1].data, (std::vector<uint8_t>{9, 10}));
  EXPECT_EQ(seen[3].data, (std::vector<uint8_t>{7, 0, 0, 0}));
  const auto journal = RegistryJournal();  // a delete names the value as it is stored
  ASSERT_EQ(journal.size(), 6u);
  // Entries 4 and 5 are the deletes, under the stored "Other" and "Ab" rather than the table's
  // "OTHER" and "AB".
  EXPECT_EQ(journal[4].name, u"Other");
  EXPECT_EQ(journal[5].name, u"Ab");
  EXPECT_TRUE(journal[5].deleted);
  EXPECT_TRUE(journal[5].data.empty());
}

// Creating a key creates every level. Deleting an ancestor removes the whole subtree, but the hive
// root itself cannot be deleted.
TEST_F(Registry, KeysAreCreatedCheckedAndDeleted) {
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kKey)), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kKey)), STATUS_SUCCESS);
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kKey)), STATUS_SUCCESS);
  EXPECT_TRUE(RegistryDeleteKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class"));
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kKey)), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(RegistryDeleteKey(u"\\Registry\\Machine"));

  // The key last reached is looked up again by its path only while it exists: after a removal
  // or a new tree, and never for a path above the hives, which is never made.
  ULONG one = 1, value = 0;
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kKey, u"A", REG_DWORD, &one, 4), STATUS_SUCCESS);
  // The key is removed just after a write reached it, so the next write must rebuild it with only
  // B.
  EXPECT_TRUE(RegistryDeleteKey(kKey));
  ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kKey, u"B", REG_DWORD, &one, 4), STATUS_SUCCESS);
  EXPECT_EQ(RegistryValueNames(kKey), std::vector<std::u16string>{u"B"});
  // RegistryClear empties the tree, so neither the key nor its value survives.
  RegistryClear();
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kKey)), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(RegistryGetDword(kKey, u"B", &value));
  PWSTR above = const_cast<PWSTR>(u"\\Registry");
  // \Registry counts as existing for a check, but a value cannot be written there.
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, above), STATUS_SUCCESS);
  EXPECT_NE(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, above, u"C", REG_DWORD, &one, 4), STATUS_SUCCESS);
}

// Lookup returns the harness's own routines and null for unknown names. Hiding a name affects only
// that name, until it is made available again.
TEST_F(Registry, RoutineLookupFindsBothQueriesUnlessHidden) {
  UNICODE_STRING ex, plain, other;
  RtlInitUnicodeString(&ex, u"RtlQueryRegistryValuesEx");
  RtlInitUnicodeString(&plain, u"RtlQueryRegistryValues");
  RtlInitUnicodeString(&other, u"NoSuchRoutine");
  EXPECT_EQ(MmGetSystemRoutineAddress(&ex), reinterpret_cast<PVOID>(&RtlQueryRegistryValuesEx));
  EXPECT_EQ(MmGetSystemRoutineAddress(&plain), reinterpret_cast<PVOID>(&RtlQueryRegistryValues));
  EXPECT_EQ(MmGetSystemRoutineAddress(&other), nullptr);
  SetSystemRoutineAvailable("RtlQueryRegistryValuesEx", false);
  EXPECT_EQ(MmGetSystemRoutineAddress(&ex), nullptr);
  EXPECT_NE(MmGetSystemRoutineAddress(&plain), nullptr);
  SetSystemRoutineAvailable("RtlQueryRegistryValuesEx", true);
  EXPECT_NE(MmGetSystemRoutineAddress(&ex), nullptr);

  RegistrySetDword(kKey, u"StillPin_Enable", 1);
  ULONG value = 0;
  // The Ex form is called directly, so the table ends with its own terminator.
  RTL_QUERY_REGISTRY_TABLE table[2] = {Direct(u"StillPin_Enable", &value, RTL_QUERY_REGISTRY_REQUIRED), {}};
  EXPECT_EQ(RtlQueryRegistryValuesEx(RTL_REGISTRY_ABSOLUTE, kKey, table, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(value, 1u);
}

// Each registry call made at DISPATCH_LEVEL produces one verifier report naming that routine. The
// IRQL is lowered and the handler removed before the reports are checked.
TEST_F(Registry, CallsAbovePassiveLevelAreReported) {
  std::vector<std::string> reports;
  SetVerifierHandler([&](const std::string& message) { reports.push_back(message); });
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  ULONG value = 1;
  RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kKey, u"V", REG_DWORD, &value, 4);
  Query({Direct(u"V", &value)});
  KeLowerIrql(old);
  SetVerifierHandler(nullptr);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find("RtlWriteRegistryValue"), std::string::npos);
  EXPECT_NE(reports[1].find("RtlQueryRegistryValues"), std::string::npos);
}

}  // namespace
