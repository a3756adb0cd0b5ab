// The readers and writers of the maker's extension unit: the command each one sends, the
// bytes of its answer it takes, and what a failure or a missing buffer leaves.
#include <gtest/gtest.h>

#include <cstdio>

#include "extension_unit.h"
#include "xu_test_support.h"

namespace {

using bytes = std::vector<uint8_t>;
using xutest::ExtensionUnitTest;

using Reader = NTSTATUS (*)(CCaptureDevice*, PLONG);

// Drives the extension-unit reader and writer wrappers against a simulated camera and uses the
// transfer journal to check which command bytes each one sends and which answer bytes become its
// LONG result. A value is first stored with Set_ExUnit_Control_Value, so each reader has a known
// answer, and Reset clears the journal between steps so each check sees only its own transfers.
// The cases cover the split component value, the LED bounds taken from the chip's capabilities,
// failures that leave the output untouched, and a chip flag that turns the LED read into a
// register read.
TEST_F(ExtensionUnitTest, ReadersAnnounceTheirCommandAndTakeTheirBytes) {
  camera::Profile profile = camera::DefaultProfile();
  ASSERT_NO_FATAL_FAILURE(Start(profile));
  CCaptureDevice* device = DevExt(*this->device)->m_pCaptureDevice;
  struct Case {
    const char* what;
    Reader read;
    uint8_t command;
    uint16_t chip_value;
    LONG expected;
  };
  // Privacy stores 0x0101 but reads back 0x01 because only byte 2 is taken, whereas green and LED
  // take bytes 2 and 3 together as a 16-bit value.
  const Case cases[] = {
      {"privacy: byte 2", Get_Cur_Privacy_Value, 4, 0x0101, 0x01},
      {"component auto: byte 2", Get_Cur_WBC_Auto_Value, 3, 0x0001, 1},
      {"green: bytes 2 and 3", Get_Cur_WBC_Green_Value, 5, 0x0234, 0x0234},
      {"LED: bytes 2 and 3", Get_Cur_AUXLED_Value, 0, 0x0201, 0x0201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    // The stored answer puts the chip value little-endian in bytes 2 and 3 after the command byte,
    // so 0x0234 becomes 0x34, 0x02.
    bytes set{c.command, 0, uint8_t(c.chip_value & 0xFF), uint8_t(c.chip_value >> 8), 0, 0, 0};
    ASSERT_EQ(Set_ExUnit_Control_Value(camera, UVC_SET_CUR, 6, unit, 7, 0, c.command, set.data()), STATUS_SUCCESS);
    Reset();
    LONG value = -1;
    ASSERT_EQ(c.read(device, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, c.expected);
    auto sent = UnitTransfers();
    ASSERT_EQ(sent.size(), 2u);
    // The announce carries the command and a 1 in its last byte. The buffer of the following
    // GET_CUR goes out with the same command and that byte cleared.
    EXPECT_EQ(sent[0].data, (bytes{c.command, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(OutgoingBuffers()[1], (bytes{c.command, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sent[1].setup.bRequest, UVC_GET_CUR);
  }
}

TEST_F(ExtensionUnitTest, TheComponentValueIsBlueLowAndRedHigh) {
  ASSERT_NO_FATAL_FAILURE(Start());
  CCaptureDevice* device = DevExt(*this->device)->m_pCaptureDevice;
  // 0x01230456 splits into two writes: the low 16 bits, 0x0456, under command 1 and the high 16
  // bits, 0x0123, under command 2, each little-endian in bytes 2 and 3.
  ASSERT_EQ(Set_Cur_WBC_Value(device, 0x01230456), STATUS_SUCCESS);
  auto sent = UnitTransfers();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data, (bytes{1, 0, 0x56, 0x04, 0, 0, 0}));
  EXPECT_EQ(sent[1].data, (bytes{2, 0, 0x23, 0x01, 0, 0, 0}));
  EXPECT_TRUE(harness::nt::HasDebugLine("Set_Cur_WBC_Value"));
  Reset();
  LONG value = 0;
  ASSERT_EQ(Get_Cur_WBC_Value(device, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0x01230456);
  EXPECT_EQ(UnitTransfers().size(), 4u);  // both halves, each announced
  // A failed first read leaves the caller's low half; the status is the second read's.
  Reset();
  // With a count of 1 only the first GET_CUR stalls, so the low half is never written. The
  // caller's 0 stays there, and the high half, 0x0123, lands above it.
  camera_model->AddRequestFault({.request = UVC_GET_CUR, .handshake = usbsim::Handshake::Stall, .count = 1});
  value = 0;
  EXPECT_EQ(Get_Cur_WBC_Value(device, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0x01230000);
}

TEST_F(ExtensionUnitTest, WritersSendTheirCommandsAndTheLedStaysWithinItsBounds) {
  camera::Profile profile = camera::DefaultProfile();
  // These bounds are compared with the brightness in the value's second byte. So 0x0300
  // (brightness 3) and 0x0001 (brightness 0) send nothing, yet the write still returns success.
  profile.chip.capabilities[5] = 1;  // LED brightness minimum
  profile.chip.capabilities[4] = 2;  // maximum
  ASSERT_NO_FATAL_FAILURE(Start(profile));
  CCaptureDevice* device = DevExt(*this->device)->m_pCaptureDevice;
  struct Case {
    const char* what;
    NTSTATUS (*write)(CCaptureDevice*, LONG);
    LONG value;
    std::vector<bytes> sent;
  };
  const Case cases[] = {
      {"LED brightness 3 above the maximum: nothing", Set_Cur_AUXLED_Value, 0x0300, {}},
      {"LED brightness 0 below the minimum: nothing", Set_Cur_AUXLED_Value, 0x0001, {}},
      {"LED brightness 2", Set_Cur_AUXLED_Value, 0x0201, {{0, 0, 0x01, 0x02, 0, 0, 0}}},
      {"component auto: byte 2 only", Set_Cur_WBC_Auto_Value, 0x0101, {{3, 0, 0x01, 0, 0, 0, 0}}},
      {"green", Set_Cur_WBC_Green_Value, 0x0321, {{5, 0, 0x21, 0x03, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    EXPECT_EQ(c.write(device, c.value), STATUS_SUCCESS);
    std::vector<bytes> sent;
    for (const auto& t : UnitTransfers()) sent.push_back(t.data);
    EXPECT_EQ(sent, c.sent);
    // Every LED write logs the bounds and the brightness, refused ones included, so this check
    // holds for all three LED cases.
    if (c.write == Set_Cur_AUXLED_Value) {
      char line[80];
      std::snprintf(line, sizeof(line), "Set_Cur_AUXLED_Value min_value=1, max_value=2 bright=%x",
                    unsigned(c.value >> 8));
      EXPECT_TRUE(harness::nt::HasDebugLine(line));
    }
  }
}

TEST_F(ExtensionUnitTest, AReaderWithoutItsBufferOrAnswerLeavesTheOutput) {
  ASSERT_NO_FATAL_FAILURE(Start());
  CCaptureDevice* device = DevExt(*this->device)->m_pCaptureDevice;
  for (Reader read : {Get_Cur_Privacy_Value, Get_Cur_WBC_Auto_Value, Get_Cur_WBC_Green_Value, Get_Cur_AUXLED_Value}) {
    Reset();
    LONG value = 0x5A5A;
    // Failing the first allocation takes away the request buffer. The reader still reports success
    // but writes nothing into the output.
    harness::nt::FailNthAllocation(1);
    EXPECT_EQ(read(device, &value), STATUS_SUCCESS);
    harness::nt::ClearPoolFaults();
    EXPECT_EQ(value, 0x5A5A);
    // A stalled GET_CUR makes the reader return STATUS_UNSUCCESSFUL and again leaves 0x5A5A in
    // place.
    camera_model->AddRequestFault({.request = UVC_GET_CUR, .handshake = usbsim::Handshake::Stall});
    EXPECT_EQ(read(device, &value), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(value, 0x5A5A);
  }
}

// An answer replaces the caller's value whole: bits above the answer's width do not survive,
// even when the answer equals the value's low bits.
TEST_F(ExtensionUnitTest, AnAnswerReplacesAPresetValueWhole) {
  ASSERT_NO_FATAL_FAILURE(Start());
  CCaptureDevice* device = DevExt(*this->device)->m_pCaptureDevice;
  ASSERT_EQ(Set_Cur_WBC_Value(device, 0x01230456), STATUS_SUCCESS);
  ASSERT_EQ(Set_Cur_WBC_Green_Value(device, 0x0234), STATUS_SUCCESS);
  ASSERT_EQ(Set_Cur_WBC_Auto_Value(device, 1), STATUS_SUCCESS);
  bytes privacy{4, 0, 0x01, 0, 0, 0, 0};
  ASSERT_EQ(Set_ExUnit_Control_Value(camera, UVC_SET_CUR, 6, unit, 7, 0, 4, privacy.data()), STATUS_SUCCESS);
  bytes led{0, 0, 0x01, 0x02, 0, 0, 0};
  ASSERT_EQ(Set_ExUnit_Control_Value(camera, UVC_SET_CUR, 6, unit, 7, 0, 0, led.data()), STATUS_SUCCESS);
  struct Case {
    const char* what;
    Reader read;
    LONG preset;  // the answer in its low bits, something else above them
    LONG expected;
  };
  // Each preset matches the expected answer in its low bits but carries other bits above them. For
  // example, 0x00010234 must become 0x0234 rather than keep the upper 1.
  const Case cases[] = {
      {"privacy", Get_Cur_Privacy_Value, 0x0101, 0x01},
      {"component auto", Get_Cur_WBC_Auto_Value, 0x7F01, 0x01},
      {"green", Get_Cur_WBC_Green_Value, 0x00010234, 0x0234},
      {"LED", Get_Cur_AUXLED_Value, 0x00050201, 0x0201},
      {"components", Get_Cur_WBC_Value, 0x7FFF0456, 0x01230456},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LONG value = c.preset;
    ASSERT_EQ(c.read(device, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, c.expected);
  }
}

TEST_F(ExtensionUnitTest, TheLedOfOneChipIsARegisterRead) {
  camera::Profile profile = camera::DefaultProfile();
  profile.chip.registers = {{0x8400, {0x11, 0x22, 0x33, 0x44}}};
  ASSERT_NO_FATAL_FAILURE(Start(profile));
  // The flag is set on the device extension after start, so only this read takes the register
  // path.
  DevExt(*this->device)->m_isQ9D4 = 1;
  LONG value = 0x10003322;  // the answer replaces the value whole
  ASSERT_EQ(Get_Cur_AUXLED_Value(DevExt(*this->device)->m_pCaptureDevice, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0x3322);  // answer bytes 4 and 5: registers 0x8401 and 0x8402
  auto sent = UnitTransfers();
  ASSERT_EQ(sent.size(), 2u);
  // The register read announces low address byte 0x00, then high byte 0x84, then 0x88, in an
  // 11-byte request.
  EXPECT_EQ(sent[0].data, (bytes{0x00, 0x84, 0x88, 0, 0, 0, 0, 0, 0, 0, 0}));
  bool announced = false;  // the message has no line end of its own
  for (const std::string& line : harness::nt::DebugLines()) {
    announced |= line.starts_with("Get_Cur_AUXLED_Value =====> m_isQ9D4 is TRUE =====>");
  }
  EXPECT_TRUE(announced);
}

}  // namespace
