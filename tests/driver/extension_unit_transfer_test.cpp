// The maker's extension-unit transfer routines: a read is announced with SET_CUR and fetched
// with GET_CUR; a write is one SET_CUR. Failures, memory shortage and refused lengths.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "xu_test_support.h"

namespace {

using bytes = std::vector<uint8_t>;
using usbsim::Handshake;
using xutest::ExtensionUnitTest;

// Calls Get_ExUnit_Control_Value and Set_ExUnit_Control_Value directly against the simulated
// camera and checks each request in the bus journal. A read first sends SET_CUR with a marker byte
// set, then GET_CUR to fetch the answer into the caller's buffer, while a write is a single
// SET_CUR. The tests also check the debug lines the routines log, what a stall or a failed
// allocation returns and leaves in the output, and which lengths are refused before anything is
// sent. Reset clears the journal between cases.
TEST_F(ExtensionUnitTest, ACommandReadAnnouncesItselfThenFetchesTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  harness::nt::ClearDebugLines();
  const uint16_t privacy = camera_model->ChipCommandValue(4);
  bytes out(7, 0xEE);
  ASSERT_EQ(Get_ExUnit_Control_Value(camera, UVC_GET_CUR, 6, unit, 7, 0, 4, out.data()), STATUS_SUCCESS);

  auto sent = UnitTransfers();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].setup.bmRequestType, xutest::kClassOut);
  EXPECT_EQ(sent[0].setup.bRequest, UVC_SET_CUR);
  // Selector 6 is a command read: the announce holds the command in byte 0 and a 1 in its last
  // byte, with the rest zero.
  EXPECT_EQ(sent[0].data, (bytes{0x04, 0, 0, 0, 0, 0, 0x01}));
  EXPECT_EQ(sent[1].setup.bmRequestType, xutest::kClassIn);
  EXPECT_EQ(sent[1].setup.bRequest, UVC_GET_CUR);
  for (const auto& t : sent) {
    EXPECT_EQ(t.setup.wValue, 0x0600);
    EXPECT_EQ(t.setup.wIndex, unit << 8);
    EXPECT_EQ(t.setup.wLength, 7);
  }
  // The buffer handed to the GET_CUR goes out with the command still in byte 0 and the marker
  // cleared.
  EXPECT_EQ(OutgoingBuffers()[1], (bytes{0x04, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(out[0], 0x04);
  EXPECT_EQ(out[2], privacy & 0xFF);
  EXPECT_EQ(out, sent[1].data);
  EXPECT_TRUE(harness::nt::HasDebugLine("set ExUnit dummy request ok "));
  EXPECT_TRUE(harness::nt::HasDebugLine("get ExUnit request ok"));
  // The routine logs every answer byte as Data[i]=hex on one line, and the expected line is
  // rebuilt the same way here.
  std::string dump;
  for (size_t i = 0; i < out.size(); ++i) {
    char item[40];
    std::snprintf(item, sizeof(item), "Data[%zu]=%x ", i, out[i]);
    dump += item;
  }
  EXPECT_TRUE(harness::nt::HasDebugLine(dump)) << dump;
}

TEST_F(ExtensionUnitTest, ARegisterReadNamesAddressAndCountAndAnswersFromByte3) {
  camera::Profile profile = camera::DefaultProfile();
  profile.chip.registers = {{0x8408, {1, 2, 3, 4, 5, 6, 7, 8}}};
  ASSERT_NO_FATAL_FAILURE(Start(profile));
  bytes out(11, 0xEE);
  // Register 0x8408: low byte as the command, high byte as the argument.
  ASSERT_EQ(Get_ExUnit_Control_Value(camera, UVC_GET_CUR, 3, unit, 11, 0x84, 0x08, out.data()), STATUS_SUCCESS);
  auto sent = UnitTransfers();
  ASSERT_EQ(sent.size(), 2u);
  // The eight register bytes are expected at offset 3 of the 11-byte answer, after the three bytes
  // the announce uses.
  EXPECT_EQ(sent[0].data, (bytes{0x08, 0x84, 0x88, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(OutgoingBuffers()[1], (bytes{0x08, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The GET_CUR goes to selector 3, so wValue is 0x0300.
  EXPECT_EQ(sent[1].setup.wValue, 0x0300);
  EXPECT_EQ(bytes(out.begin() + 3, out.end()), (bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(ExtensionUnitTest, AWriteSendsThePayloadUnderItsCommandWithTheReadFlagClear) {
  ASSERT_NO_FATAL_FAILURE(Start());
  harness::nt::ClearDebugLines();
  bytes payload{0xAA, 0xBB, 0x23, 0x01, 0, 0, 0x01};
  ASSERT_EQ(Set_ExUnit_Control_Value(camera, UVC_SET_CUR, 6, unit, 7, 0, 5, payload.data()), STATUS_SUCCESS);
  auto sent = UnitTransfers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].setup.bmRequestType, xutest::kClassOut);
  EXPECT_EQ(sent[0].setup.bRequest, UVC_SET_CUR);
  EXPECT_EQ(sent[0].setup.wValue, 0x0600);
  EXPECT_EQ(sent[0].setup.wIndex, unit << 8);
  // Bytes 0 and 1 are replaced by the command and argument, and the last byte is zeroed. Bytes 2
  // and 3 keep 0x23 and 0x01, which the chip holds as 0x0123.
  EXPECT_EQ(sent[0].data, (bytes{0x05, 0x00, 0x23, 0x01, 0, 0, 0}));
  EXPECT_EQ(camera_model->ChipCommandValue(5), 0x0123);
  EXPECT_EQ(payload, (bytes{0xAA, 0xBB, 0x23, 0x01, 0, 0, 0x01}));  // the caller's bytes stay
  EXPECT_TRUE(harness::nt::HasDebugLine("set ExUnit request ok "));
}

TEST_F(ExtensionUnitTest, AFailedReadReportsUnsuccessfulAndLeavesTheOutput) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* what;
    uint8_t stalled_request;  // 0: none
    uint64_t failing_allocation;  // 0: none; 1: the request buffer, 2: the announce's URB
    NTSTATUS expected;
    size_t transfers;
    const char* line;
  };
  // The stalls fail at the bus, and the log shows the status of the failing step. A failed URB
  // allocation fails before any transfer. A missing request buffer returns success and sends
  // nothing.
  const Case cases[] = {
      {"announce stalls", UVC_SET_CUR, 0, STATUS_UNSUCCESSFUL, 1, "set ExUnit dummy request fail = c0000004"},
      {"read stalls", UVC_GET_CUR, 0, STATUS_UNSUCCESSFUL, 2, "get ExUnit request fail = c0000004"},
      {"no URB for the announce", 0, 2, STATUS_UNSUCCESSFUL, 0, "set ExUnit dummy request fail = c000009a"},
      {"no request buffer: success, nothing sent", 0, 1, STATUS_SUCCESS, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    if (c.stalled_request) {
      camera_model->AddRequestFault({.request = c.stalled_request, .handshake = Handshake::Stall, .count = 1});
    }
    if (c.failing_allocation) harness::nt::FailNthAllocation(c.failing_allocation);
    bytes out(7, 0xEE);
    EXPECT_EQ(Get_ExUnit_Control_Value(camera, UVC_GET_CUR, 6, unit, 7, 0, 4, out.data()), c.expected);
    harness::nt::ClearPoolFaults();
    // In every case the caller's buffer keeps its 0xEE bytes, so no partial answer is copied out.
    EXPECT_EQ(out, bytes(7, 0xEE));
    EXPECT_EQ(UnitTransfers().size(), c.transfers);
    if (c.line) {
      EXPECT_TRUE(harness::nt::HasDebugLine(c.line));
    }
    // None of the cases may reach the successful fetch.
    EXPECT_EQ(harness::nt::CountDebugLines("get ExUnit request ok"), 0u);
  }
}

TEST_F(ExtensionUnitTest, AFailedWriteReportsUnsuccessfulAndAMissingBufferSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const uint16_t before = camera_model->ChipCommandValue(5);
  bytes payload{0, 0, 0x77, 0x00, 0, 0, 0};

  Reset();
  camera_model->AddRequestFault({.request = UVC_SET_CUR, .handshake = Handshake::Stall, .count = 1});
  // A stalled write reports STATUS_UNSUCCESSFUL and logs the request's failing status.
  EXPECT_EQ(Set_ExUnit_Control_Value(camera, UVC_SET_CUR, 6, unit, 7, 0, 5, payload.data()), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(harness::nt::HasDebugLine("set ExUnit request fail = c0000004"));

  Reset();
  // When the first allocation fails, the write still reports success but sends nothing, so the
  // chip value stays as it was.
  harness::nt::FailNthAllocation(1);
  EXPECT_EQ(Set_ExUnit_Control_Value(camera, UVC_SET_CUR, 6, unit, 7, 0, 5, payload.data()), STATUS_SUCCESS);
  harness::nt::ClearPoolFaults();
  EXPECT_TRUE(UnitTransfers().empty());
  EXPECT_EQ(camera_model->ChipCommandValue(5), before);
}

TEST_F(ExtensionUnitTest, LengthsTooShortForTheRequestBytesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* what;
    bool write;
    uint8_t selector;
    ULONG length;
  };
  // Each kind of request has its own minimum length: 7 bytes for command reads and writes, 3 for
  // register reads and 2 for other selectors. Anything shorter, including 0, is refused.
  const Case cases[] = {
      {"command read shorter than 7", false, 6, 6},
      {"register read shorter than 3", false, 3, 2},
      {"other selector shorter than 2", false, 9, 1},
      {"write shorter than 7", true, 6, 6},
      {"empty", false, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    bytes data(8, 0xEE);
    NTSTATUS status = c.write ? Set_ExUnit_Control_Value(camera, UVC_SET_CUR, c.selector, unit, c.length, 0, 1,
                                                         data.data())
                              : Get_ExUnit_Control_Value(camera, UVC_GET_CUR, c.selector, unit, c.length, 0, 1,
                                                         data.data());
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    // The refusal happens before the caller's buffer is touched or any transfer starts.
    EXPECT_EQ(data, bytes(8, 0xEE));
    EXPECT_TRUE(UnitTransfers().empty());
  }
}

}  // namespace
