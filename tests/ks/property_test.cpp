// Property requests on a filter: routing to the item handlers of the filter's and the nodes'
// automation tables, the size rules, and the class driver's basic-support answer.
#include <cstring>

#include <ksmedia.h>

#include "ks_test_stack.h"

namespace kstest {
namespace {

using Events = std::vector<std::string>;
using harness::ks::FilterHandle;
using Bytes = std::vector<uint8_t>;

constexpr GUID kTestSet = {0x1b0e2a51, 0x7c1d, 0x4c55, {0x9a, 0x10, 0x3e, 0x6f, 0x21, 0x44, 0x0d, 0x01}};
constexpr GUID kNodeSet = {0x1b0e2a51, 0x7c1d, 0x4c55, {0x9a, 0x10, 0x3e, 0x6f, 0x21, 0x44, 0x0d, 0x02}};
constexpr GUID kOtherSet = {0x1b0e2a51, 0x7c1d, 0x4c55, {0x9a, 0x10, 0x3e, 0x6f, 0x21, 0x44, 0x0d, 0x03}};
// Item ids of the filter's set; kNodeValue belongs to the node set only.
enum : ULONG { kValue = 0, kRecord = 1, kCommand = 2, kSupported = 3, kSized = 4, kNodeValue = 5 };

LONG stored_value = 42;
// Copied into the IRP's Information by the kSized get, so a test can claim any returned length.
ULONG_PTR sized_information = 0;  // what the kSized handler reports as returned

// Records "get <id>" and returns Record's status, which a test can override through results.
// kRecord reads Value from the client's whole record and doubles it (21 gives 42); kSized fills
// the entire output buffer with 0xA5, so the bytes returned show how much the class driver copied
// back.
NTSTATUS Get(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  EXPECT_TRUE(request->Flags & KSPROPERTY_TYPE_GET);
  NTSTATUS status = Record("get " + std::to_string(request->Id));
  switch (request->Id) {
    case kValue: *static_cast<LONG*>(data) = stored_value; break;
    case kRecord: {  // answers from the whole property record
      auto* in = reinterpret_cast<const KSPROPERTY_VIDEOPROCAMP_S*>(request);
      static_cast<KSPROPERTY_VIDEOPROCAMP_S*>(data)->Value = in->Value * 2;
      break;
    }
    case kSized: {
      ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
      std::memset(data, 0xA5, length);
      irp->IoStatus.Information = sized_information;
      break;
    }
  }
  return status;
}

// Only kValue stores its data; " without data" is noted when the handler gets a null buffer, as
// kCommand with MinData 0 does.
NTSTATUS Set(PIRP, PKSIDENTIFIER request, PVOID data) {
  EXPECT_TRUE(request->Flags & KSPROPERTY_TYPE_SET);
  if (request->Id == kValue) stored_value = *static_cast<LONG*>(data);
  return Record("set " + std::to_string(request->Id) + (data ? "" : " without data"));
}

// Called for basic-support requests on kSupported instead of the class driver's own answer.
NTSTATUS Support(PIRP, PKSIDENTIFIER request, PVOID) { return Record("support " + std::to_string(request->Id)); }

// Answers NodeId plus 100 (node 0 gives 100), so a test can tell which node the request named.
NTSTATUS NodeGet(PIRP, PKSIDENTIFIER request, PVOID data) {
  EXPECT_TRUE(request->Flags & KSPROPERTY_TYPE_TOPOLOGY);
  *static_cast<LONG*>(data) = static_cast<LONG>(reinterpret_cast<const KSP_NODE*>(request)->NodeId) + 100;
  return Record("node get " + std::to_string(request->Id));
}

// Stepping delta 1, reserved 0, bounds -10 to 10.
KSPROPERTY_STEPPING_LONG kRange = {1, 0, {{-10, 10}}};
LONG kDefault = 3;
const KSPROPERTY_MEMBERSLIST kMembers[] = {
    {{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0}, &kRange},
    {{KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT}, &kDefault},
};
// Two member lists, a stepped range and a default value, described as a signed 32-bit general
// type.
const KSPROPERTY_VALUES kValues = {{{KSPROPTYPESETID_General, VT_I4, 0}}, 2, kMembers};
// The length of a full basic-support answer: the description, then each members header followed by
// its data.
constexpr ULONG kFullDescription = sizeof(KSPROPERTY_DESCRIPTION) + 2 * sizeof(KSPROPERTY_MEMBERSHEADER) +
                                   sizeof(KSPROPERTY_STEPPING_LONG) + sizeof(LONG);

// Relations stay empty; SerializedSize is 4 for every item.
KSPROPERTY_ITEM Item(ULONG id, PFNKSHANDLER get, ULONG min_property, ULONG min_data, PFNKSHANDLER set,
                     const KSPROPERTY_VALUES* values = nullptr, PFNKSHANDLER support = nullptr) {
  KSPROPERTY_ITEM item = {};
  item.PropertyId = id;
  item.GetPropertyHandler = get;
  item.MinProperty = min_property;
  item.MinData = min_data;
  item.SetPropertyHandler = set;
  item.Values = values;
  item.SupportHandler = support;
  item.SerializedSize = 4;
  return item;
}

// kValue is get and set with values; kRecord is get-only and needs the full video proc-amp record
// both ways; kCommand is set-only with no minimum data; kSupported has a support handler; kSized
// has no minimum data so the handler picks the length.
const KSPROPERTY_ITEM kItems[] = {
    Item(kValue, Get, sizeof(KSPROPERTY), sizeof(LONG), Set, &kValues),
    Item(kRecord, Get, sizeof(KSPROPERTY_VIDEOPROCAMP_S), sizeof(KSPROPERTY_VIDEOPROCAMP_S), nullptr),
    Item(kCommand, nullptr, sizeof(KSPROPERTY), 0, Set),
    Item(kSupported, Get, sizeof(KSPROPERTY), sizeof(LONG), nullptr, &kValues, Support),
    Item(kSized, Get, sizeof(KSPROPERTY), 0, nullptr),
};
const KSPROPERTY_ITEM kNodeItems[] = {Item(kNodeValue, NodeGet, sizeof(KSP_NODE), sizeof(LONG), nullptr)};
const KSPROPERTY_SET kSets[] = {{&kTestSet, ARRAYSIZE(kItems), kItems, 0, nullptr}};
const KSPROPERTY_SET kNodeSets[] = {{&kNodeSet, ARRAYSIZE(kNodeItems), kNodeItems, 0, nullptr}};
const KSAUTOMATION_TABLE kFilterTable = {1, sizeof(KSPROPERTY_ITEM), kSets, 0, 0, nullptr, 0, 0, nullptr};
const KSAUTOMATION_TABLE kNodeTable = {1, sizeof(KSPROPERTY_ITEM), kNodeSets, 0, 0, nullptr, 0, 0, nullptr};
// Node 0 has the node set, node 1 has no table, and any id from 2 up is past the filter's two
// nodes.
const KSNODE_DESCRIPTOR kNodes[] = {{&kNodeTable, &KSNODETYPE_DEV_SPECIFIC, nullptr},
                                    {nullptr, &KSNODETYPE_DEV_SPECIFIC, nullptr}};
const KSFILTER_DESCRIPTOR kFilterDescriptor = {
    nullptr, &kFilterTable, KSFILTER_DESCRIPTOR_VERSION, 0, &KSNAME_Filter, 0, sizeof(KSPIN_DESCRIPTOR_EX), nullptr,
    0, nullptr, ARRAYSIZE(kNodes), sizeof(KSNODE_DESCRIPTOR), kNodes, 0, nullptr, nullptr};

class PropertyTest : public KsStackTest {
 protected:
  // The descriptor must be set before AddAndStart, which starts the device with it.
  void SetUp() override {
    KsStackTest::SetUp();
    post_start_descriptor = &kFilterDescriptor;
    AddAndStart();
    ASSERT_EQ(harness::ks::OpenFilter(pdo_, u"GLOBAL", &filter_), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (filter_) {
      EXPECT_EQ(harness::ks::CloseFilter(filter_), STATUS_SUCCESS);
    }
    KsStackTest::TearDown();
  }
  FilterHandle filter_ = nullptr;
};

// --- Routing and size rules ---------------------------------------------------------------------
struct RouteCase {
  const char* name;
  GUID set;
  ULONG id;
  ULONG flags;
  ULONG property_size;
  ULONG data_size;
  NTSTATUS status;
  ULONG bytes;
  Events calls;
  ULONG node_id = 0;
};

class PropertyRouteTest : public PropertyTest, public ::testing::WithParamInterface<RouteCase> {};

// The property buffer is exactly property_size bytes with as much of a KSP_NODE header as fits, so
// a size shorter than KSPROPERTY cuts the header. A zero data size passes a null buffer.
TEST_P(PropertyRouteTest, Answers) {
  const RouteCase& c = GetParam();
  Bytes property(c.property_size);
  KSP_NODE header = {};
  header.Property.Set = c.set;
  header.Property.Id = c.id;
  header.Property.Flags = c.flags;
  header.NodeId = c.node_id;
  std::memcpy(property.data(), &header, std::min<size_t>(property.size(), sizeof(header)));
  Bytes data(c.data_size);
  auto result = harness::ks::Property(filter_, property.data(), c.property_size, data.empty() ? nullptr : data.data(),
                                      c.data_size);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.bytes, c.bytes);
  EXPECT_EQ(journal, c.calls);
}

constexpr ULONG G = KSPROPERTY_TYPE_GET, S = KSPROPERTY_TYPE_SET, T = KSPROPERTY_TYPE_TOPOLOGY;
constexpr ULONG P = sizeof(KSPROPERTY), N = sizeof(KSP_NODE), R = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
// Read as: size query with no data gives BUFFER_OVERFLOW and MinData (4) without calling the
// handler; 2 bytes is under MinData; 12 bytes succeeds but returns only 4. GET and SET together,
// or RELATIONS, are rejected before lookup. Topology requests need a KSP_NODE-sized record, a node
// with a table, and a node id below the node count (2 gives INVALID_DEVICE_REQUEST).
const RouteCase kRouteCases[] = {
    {"Get", kTestSet, kValue, G, P, 4, STATUS_SUCCESS, 4, {"get 0"}},
    {"GetSizeQuery", kTestSet, kValue, G, P, 0, STATUS_BUFFER_OVERFLOW, 4, {}},
    {"GetShortData", kTestSet, kValue, G, P, 2, STATUS_BUFFER_TOO_SMALL, 0, {}},
    {"GetLargerData", kTestSet, kValue, G, P, 12, STATUS_SUCCESS, 4, {"get 0"}},
    {"Set", kTestSet, kValue, S, P, 4, STATUS_SUCCESS, 0, {"set 0"}},
    {"SetWithoutData", kTestSet, kValue, S, P, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
    {"ShortPropertyRecord", kTestSet, kRecord, G, P, R, STATUS_BUFFER_TOO_SMALL, 0, {}},
    {"FullPropertyRecord", kTestSet, kRecord, G, R, R, STATUS_SUCCESS, R, {"get 1"}},
    {"SetOfGetOnlyItem", kTestSet, kRecord, S, R, R, STATUS_NOT_FOUND, 0, {}},
    {"GetOfSetOnlyItem", kTestSet, kCommand, G, P, 4, STATUS_NOT_FOUND, 0, {}},
    {"SetWithNoMinData", kTestSet, kCommand, S, P, 0, STATUS_SUCCESS, 0, {"set 2 without data"}},
    {"UnknownSet", kOtherSet, kValue, G, P, 4, STATUS_NOT_FOUND, 0, {}},
    {"UnknownId", kTestSet, 9, G, P, 4, STATUS_NOT_FOUND, 0, {}},
    {"GetAndSet", kTestSet, kValue, G | S, P, 4, STATUS_INVALID_PARAMETER, 0, {}},
    {"Relations", kTestSet, kValue, KSPROPERTY_TYPE_RELATIONS, P, 4, STATUS_INVALID_PARAMETER, 0, {}},
    {"RecordShorterThanKsProperty", kTestSet, kValue, G, P - 8, 4, STATUS_BUFFER_TOO_SMALL, 0, {}},
    {"SetSupport", kTestSet, 0, KSPROPERTY_TYPE_SETSUPPORT, P, 0, STATUS_SUCCESS, 0, {}},
    {"SetSupportUnknownSet", kOtherSet, 0, KSPROPERTY_TYPE_SETSUPPORT, P, 0, STATUS_NOT_FOUND, 0, {}},
    {"NodeGet", kNodeSet, kNodeValue, T | G, N, 4, STATUS_SUCCESS, 4, {"node get 5"}},
    {"NodeSetOnFilter", kNodeSet, kNodeValue, G, N, 4, STATUS_NOT_FOUND, 0, {}},
    {"FilterSetOnNode", kTestSet, kValue, T | G, N, 4, STATUS_NOT_FOUND, 0, {}},
    {"NodeWithoutTable", kNodeSet, kNodeValue, T | G, N, 4, STATUS_NOT_FOUND, 0, {}, 1},
    {"NodePastTheNodes", kNodeSet, kNodeValue, T | G, N, 4, STATUS_INVALID_DEVICE_REQUEST, 0, {}, 2},
    {"NodeRequestWithoutNodeId", kNodeSet, kNodeValue, T | G, P, 4, STATUS_BUFFER_TOO_SMALL, 0, {}},
};
INSTANTIATE_TEST_SUITE_P(Cases, PropertyRouteTest, ::testing::ValuesIn(kRouteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Data in and out -------------------------------------------------------------------------------
TEST_F(PropertyTest, GetAndSetCarryTheValue) {
  LONG value = 0;
  // The handler answers the initial stored_value of 42.
  auto got = harness::ks::GetProperty(filter_, kTestSet, kValue, 0, {}, harness::ks::DataBytes(value));
  EXPECT_EQ(got.status, STATUS_SUCCESS);
  EXPECT_EQ(value, 42);
  value = -7;
  EXPECT_EQ(harness::ks::SetProperty(filter_, kTestSet, kValue, 0, {}, harness::ks::DataBytes(value)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(stored_value, -7);
}

TEST_F(PropertyTest, HandlerSeesTheWholePropertyRecord) {
  KSPROPERTY_VIDEOPROCAMP_S in = {};
  in.Value = 21;
  KSPROPERTY_VIDEOPROCAMP_S out = {};
  // The record carries Value 21 in; the kRecord handler doubles it into the output record.
  auto got =
      harness::ks::GetProperty(filter_, kTestSet, kRecord, 0, harness::ks::PropertyBytes(in), harness::ks::DataBytes(out));
  EXPECT_EQ(got.status, STATUS_SUCCESS);
  EXPECT_EQ(out.Value, 42);
}

TEST_F(PropertyTest, NodeHandlerSeesItsNodeId) {
  LONG value = 0;
  auto got = harness::ks::GetProperty(filter_, kNodeSet, kNodeValue, KSPROPERTY_TYPE_TOPOLOGY,
                                      harness::ks::NodeProperty(0), harness::ks::DataBytes(value));
  EXPECT_EQ(got.status, STATUS_SUCCESS);
  EXPECT_EQ(value, 100);
}

TEST_F(PropertyTest, HandlerStatusAndSizeAreTheAnswer) {
  // An 8-byte buffer reused across three gets of kSized.
  Bytes data(8);
  // Makes Record, and through it the handler, fail with this status.
  results["get 4"] = STATUS_NOT_IMPLEMENTED;
  EXPECT_EQ(harness::ks::GetProperty(filter_, kTestSet, kSized, 0, {}, data).status, STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(data, Bytes(8, 0));  // a failed get returns no data
  results.clear();
  sized_information = 3;
  auto got = harness::ks::GetProperty(filter_, kTestSet, kSized, 0, {}, data);
  EXPECT_EQ(got.bytes, 3u);
  EXPECT_EQ(data, (Bytes{0xA5, 0xA5, 0xA5, 0, 0, 0, 0, 0}));  // only the bytes returned come back
  // 64 is larger than the 8-byte buffer, so only 8 bytes are reported.
  sized_information = 64;  // more than the buffer: capped
  EXPECT_EQ(harness::ks::GetProperty(filter_, kTestSet, kSized, 0, {}, data).bytes, 8u);
}

// --- Basic support ---------------------------------------------------------------------------------
struct BasicSupportAnswer {
  KSPROPERTY_DESCRIPTION description;
  KSPROPERTY_MEMBERSHEADER range_header;
  KSPROPERTY_STEPPING_LONG range;
  KSPROPERTY_MEMBERSHEADER default_header;
  LONG default_value;
};
// Checks the struct has no padding beyond what kFullDescription counts.
static_assert(offsetof(BasicSupportAnswer, default_value) + sizeof(LONG) == kFullDescription);

TEST_F(PropertyTest, BasicSupportDescribesTheValues) {
  BasicSupportAnswer answer = {};
  auto got = harness::ks::BasicSupport(filter_, kTestSet, kValue, 0, {}, harness::ks::DataBytes(answer));
  EXPECT_EQ(got.status, STATUS_SUCCESS);
  EXPECT_EQ(got.bytes, kFullDescription);
  const KSPROPERTY_DESCRIPTION& d = answer.description;
  // Both GET and SET appear because kValue has both handlers.
  EXPECT_EQ(d.AccessFlags, static_cast<ULONG>(KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET));
  EXPECT_EQ(d.DescriptionSize, kFullDescription);
  EXPECT_EQ(d.PropTypeSet.Set, KSPROPTYPESETID_General);
  EXPECT_EQ(d.PropTypeSet.Id, static_cast<ULONG>(VT_I4));
  EXPECT_EQ(d.MembersListCount, 2u);
  EXPECT_EQ(answer.range_header.MembersFlags, static_cast<ULONG>(KSPROPERTY_MEMBER_STEPPEDRANGES));
  EXPECT_EQ(answer.range.Bounds.SignedMinimum, -10);
  EXPECT_EQ(answer.range.Bounds.SignedMaximum, 10);
  EXPECT_EQ(answer.default_header.Flags, static_cast<ULONG>(KSPROPERTY_MEMBER_FLAG_DEFAULT));
  EXPECT_EQ(answer.default_value, 3);
  // Basic support for an item without a support handler is answered by the class driver alone.
  EXPECT_TRUE(journal.empty());
}

struct BasicSupportSizeCase {
  ULONG data_size;
  NTSTATUS status;
  ULONG bytes;
};

TEST_F(PropertyTest, BasicSupportAnswersByBufferSize) {
  // 0 bytes asks for the size; exactly a ULONG gets only the access flags; between a ULONG and a
  // description is too small; a description up to one byte short of the full answer gets the
  // description alone; a larger buffer still returns just the full length.
  const BasicSupportSizeCase cases[] = {
      {0, STATUS_BUFFER_OVERFLOW, kFullDescription},
      {sizeof(ULONG), STATUS_SUCCESS, sizeof(ULONG)},
      {sizeof(ULONG) + 1, STATUS_BUFFER_TOO_SMALL, 0},
      {sizeof(KSPROPERTY_DESCRIPTION), STATUS_SUCCESS, sizeof(KSPROPERTY_DESCRIPTION)},
      {kFullDescription - 1, STATUS_SUCCESS, sizeof(KSPROPERTY_DESCRIPTION)},
      {kFullDescription + 8, STATUS_SUCCESS, kFullDescription},
  };
  for (const auto& c : cases) {
    Bytes data(c.data_size);
    auto got = harness::ks::BasicSupport(filter_, kTestSet, kValue, 0, {}, data);
    EXPECT_EQ(got.status, c.status) << c.data_size;
    EXPECT_EQ(got.bytes, c.bytes) << c.data_size;
  }
  // The ULONG-sized answer is the description's AccessFlags.
  ULONG flags = 0;
  harness::ks::BasicSupport(filter_, kTestSet, kValue, 0, {}, harness::ks::DataBytes(flags));
  EXPECT_EQ(flags, static_cast<ULONG>(KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET));
}

// kCommand has no values, so the description has no type set and no member lists, and only SET
// access.
TEST_F(PropertyTest, BasicSupportWithoutValuesReportsAccessOnly) {
  KSPROPERTY_DESCRIPTION d = {};
  auto got = harness::ks::BasicSupport(filter_, kTestSet, kCommand, 0, {}, harness::ks::DataBytes(d));
  EXPECT_EQ(got.status, STATUS_SUCCESS);
  EXPECT_EQ(got.bytes, sizeof(d));
  EXPECT_EQ(d.AccessFlags, static_cast<ULONG>(KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_SET));
  EXPECT_EQ(d.DescriptionSize, sizeof(d));
  EXPECT_EQ(d.MembersListCount, 0u);
  EXPECT_EQ(d.PropTypeSet.Set, GUID_NULL);
}

// The item's support handler answers in place of the class driver's description.
TEST_F(PropertyTest, BasicSupportGoesToTheItemsSupportHandler) {
  KSPROPERTY_DESCRIPTION d = {};
  EXPECT_EQ(harness::ks::BasicSupport(filter_, kTestSet, kSupported, 0, {}, harness::ks::DataBytes(d)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(journal, Events{"support 3"});
}

// Allocations of one request: the client's IRP, then the class driver's copies of the
// property record and of the data buffer.
TEST_F(PropertyTest, RequestWithoutPoolForItsCopiesFailsAndLeavesNothing) {
  LONG value = 0;
  // Failing the second or third allocation hits the copy of the property record or of the data
  // buffer; in either case the request must fail before the handler runs.
  for (uint64_t nth = 2; nth <= 3; ++nth) {
    harness::nt::FailNthAllocation(nth);
    EXPECT_EQ(harness::ks::GetProperty(filter_, kTestSet, kValue, 0, {}, harness::ks::DataBytes(value)).status,
              STATUS_INSUFFICIENT_RESOURCES);
    harness::nt::ClearPoolFaults();
  }
  // No handler was called for either failed request, and a request after the faults are cleared
  // still succeeds.
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(harness::ks::GetProperty(filter_, kTestSet, kValue, 0, {}, harness::ks::DataBytes(value)).status,
            STATUS_SUCCESS);
}

}  // namespace
}  // namespace kstest
