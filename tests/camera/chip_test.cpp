// The maker's chip: vendor requests, the sector table, and the extension unit's register,
// command and exposure-value selectors.
#include <gtest/gtest.h>

#include "camera_test_util.h"

namespace {

using namespace camera;
using namespace camtest;

// This unit id goes in the high byte of wIndex in every extension-unit request below.
constexpr uint8_t kXu = 3;
// This wIndex value is sent with every vendor request in these tests.
constexpr uint16_t kVendorIndex = 0x0C45;

Bytes ReadRegisters(VirtualCamera& cam, uint16_t address, uint16_t n) {
  // Only the bytes actually transferred are returned, so a stalled request gives an empty vector.
  return In(cam, kVendorIn, uvc::kVendorReadRegisters, address, kVendorIndex, n).data;
}

// The read of the register selector: an announcing SET_CUR, then GET_CUR.
Bytes XuRegisterRead(VirtualCamera& cam, uint16_t address) {
  Bytes announce(uvc::kXuRegisterLength, 0);
  announce[0] = static_cast<uint8_t>(address & 0xFF);
  announce[1] = static_cast<uint8_t>(address >> 8);
  announce[2] = 0x88;
  EXPECT_TRUE(UnitSet(cam, kXu, uvc::kXuRegister, announce).ok());
  // The 11-byte answer echoes the address in bytes 0 and 1, and the data starts at byte 3.
  return UnitGet(cam, uvc::kGetCur, kXu, uvc::kXuRegister, uvc::kXuRegisterLength).data;
}

Bytes XuCommandRead(VirtualCamera& cam, uint8_t command) {
  // The command number goes in byte 0, and the final 1 marks the record as a read request.
  EXPECT_TRUE(UnitSet(cam, kXu, uvc::kXuCommand, {command, 0, 0, 0, 0, 0, 1}).ok());
  return UnitGet(cam, uvc::kGetCur, kXu, uvc::kXuCommand, uvc::kXuCommandLength).data;
}

TEST(CameraChip, VendorRequestsFindTheCapabilityBytesThroughTheSectorTable) {
  VirtualCamera cam;
  // On the default profile, the chip id register reads 0x32 and bit 7 of the transfer-mode
  // register is set.
  EXPECT_EQ(ReadRegisters(cam, uvc::kRegChipId, 1), Bytes{0x32});
  EXPECT_EQ(ReadRegisters(cam, uvc::kRegTransferMode, 1)[0] & 0x80, 0x80) << "large transfers";

  const Reply table = In(cam, kVendorIn, uvc::kVendorSectorTable, 0, kVendorIndex, 3);
  ASSERT_EQ(table.data.size(), 3u);
  // The first two bytes of the 3-byte answer are the little-endian address of the sector table.
  const uint16_t address = Le16(table.data, 0);
  // The table begins with these four marker bytes, and its byte 8 holds the capability sector.
  EXPECT_EQ(ReadRegisters(cam, address, 4), (Bytes{'R', 'S', 'e', 'c'}));
  const uint8_t sector = ReadRegisters(cam, static_cast<uint16_t>(address + 8), 1)[0];
  // The capability address is sector + 4 in the high byte and 0 in the low byte. Sector 0x80 gives
  // 0x84, so 0x8400.
  const uint16_t caps = static_cast<uint16_t>(((sector + 4) & 0xFF) << 8);
  EXPECT_EQ(caps, 0x8400);

  const auto expected = DefaultCapabilities();
  // Four 8-byte blocks are read, at 0x8400, 0x8408, 0x8410 and 0x8418. Each answer echoes its
  // address and carries the matching slice of DefaultCapabilities from byte 3 on.
  for (uint16_t k = 0; k < 4; ++k) {
    const Bytes answer = XuRegisterRead(cam, static_cast<uint16_t>(caps + 8 * k));
    ASSERT_EQ(answer.size(), uvc::kXuRegisterLength);
    EXPECT_EQ(answer[0], 8 * k);
    EXPECT_EQ(answer[1], 0x84);
    EXPECT_TRUE(std::equal(answer.begin() + 3, answer.end(), expected.begin() + 8 * k)) << "block " << k;
  }
}

TEST(CameraChip, RegisterWritesAndRomIdentity) {
  Profile p = DefaultProfile();
  p.chip.rom = {'V', 'V', 'M', '1', '2', 0x07, 0, 0};
  VirtualCamera cam(p);
  // A vendor write of 3 bytes at 0x2000 reads back unchanged through the read request.
  EXPECT_TRUE(Transfer(cam, kVendorOut, uvc::kVendorWriteRegisters, 0x2000, kVendorIndex, {1, 2, 3}).ok());
  EXPECT_EQ(ReadRegisters(cam, 0x2000, 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(In(cam, kVendorIn, uvc::kVendorReadRom, uvc::kRomIdentityAddress, kVendorIndex, 8).data,
            (Bytes{'V', 'V', 'M', '1', '2', 0x07, 0, 0}));

  // The register selector writes too: n bytes after the address, without the read flag.
  EXPECT_TRUE(UnitSet(cam, kXu, uvc::kXuRegister, {0x10, 0x20, 0x02, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0}).ok());
  // A count of 2 stores 0xAB and 0xCD at 0x2010 and 0x2011. The zero that follows in the record is
  // not written, so 0x2012 keeps its value.
  EXPECT_EQ(cam.ChipRegister(0x2010), 0xAB);
  EXPECT_EQ(cam.ChipRegister(0x2011), 0xCD);
  EXPECT_EQ(cam.ChipRegister(0x2012), 0x00);

  // Vendor request 0x03 stalls on this chip.
  EXPECT_FALSE(In(cam, kVendorIn, 0x03, 0, kVendorIndex, 64).ok()) << "no serial-flash transfers";
  // The read request sent host-to-device stalls.
  EXPECT_FALSE(Transfer(cam, kVendorOut, uvc::kVendorReadRegisters, 0, kVendorIndex, {0}).ok()) << "wrong direction";
  EXPECT_FALSE(UnitSet(cam, kXu, uvc::kXuRegister, {0, 0, 0x89, 0, 0, 0, 0, 0, 0, 0, 0}).ok()) << "9 bytes do not fit";
}

// The capability address depends on the chip id and, for id 0x22, on the ROM's leading bytes. An
// empty ROM leaves chips 0x33, 0x90 and 0x75 at fixed addresses.
TEST(CameraChip, CapabilityAddressFollowsTheChip) {
  struct Case {
    uint8_t chip;
    std::array<uint8_t, 8> rom;
    uint16_t address;
  } const kCases[] = {
      {0x33, {}, 0x5500},
      {0x90, {}, 0xC400},
      {0x75, {}, 0xB400},
      {0x86, {}, 0x8400},  // sector table, capability sector 0x80
      {0x22, {'V', 'V', 'K', 0, 0, 0, 0, 0}, 0xE000},
      {0x22, {'V', 'V', 'M', 0, 0, 0, 0, 0}, 0x8400},
      {0x15, {}, 0x8400},
  };
  for (const Case& c : kCases) {
    Profile p = DefaultProfile();
    p.chip.id = c.chip;
    p.chip.rom = c.rom;
    VirtualCamera cam(p);
    // The second block, at address + 8, is compared with capability bytes 8 to 15, so a matching
    // answer confirms the address and not just the first block.
    const Bytes block = XuRegisterRead(cam, static_cast<uint16_t>(c.address + 8));
    EXPECT_TRUE(std::equal(block.begin() + 3, block.end(), p.chip.capabilities.begin() + 8))
        << "chip " << std::hex << int(c.chip);
  }
}

TEST(CameraChip, CommandsReadAndWriteTheUnitsControls) {
  VirtualCamera cam;
  // Reading privacy: 04 00 00 00 00 00 01, then GET_CUR answers the value in byte 2.
  EXPECT_EQ(XuCommandRead(cam, uvc::kCmdPrivacy), (Bytes{4, 0, 0, 0, 0, 0, 0}));
  // Values come back little-endian in bytes 2 and 3. White-balance blue answers 0x0100 here, and
  // auto answers 1.
  EXPECT_EQ(XuCommandRead(cam, uvc::kCmdWbcBlue), (Bytes{1, 0, 0x00, 0x01, 0, 0, 0})) << "default from c[9], c[10]";
  EXPECT_EQ(XuCommandRead(cam, uvc::kCmdWbcAuto), (Bytes{3, 0, 1, 0, 0, 0, 0}));

  // A white-balance value 0x01230456 goes out as command 1 with 56 04, command 2 with 23 01.
  EXPECT_TRUE(UnitSet(cam, kXu, uvc::kXuCommand, {1, 0, 0x56, 0x04, 0, 0, 0}).ok());
  EXPECT_TRUE(UnitSet(cam, kXu, uvc::kXuCommand, {2, 0, 0x23, 0x01, 0, 0, 0}).ok());
  // Command 1 took 56 04 as 0x0456, and command 2 took 23 01 as 0x0123. The value stored under
  // each command is read back in the same byte order.
  EXPECT_EQ(cam.ChipCommandValue(uvc::kCmdWbcBlue), 0x0456);
  EXPECT_EQ(cam.ChipCommandValue(uvc::kCmdWbcRed), 0x0123);
  EXPECT_EQ(XuCommandRead(cam, uvc::kCmdWbcRed), (Bytes{2, 0, 0x23, 0x01, 0, 0, 0}));
  EXPECT_TRUE(UnitSet(cam, kXu, uvc::kXuCommand, {4, 0, 1, 0xFF, 0, 0, 0}).ok());
  EXPECT_EQ(cam.ChipCommandValue(uvc::kCmdPrivacy), 1) << "privacy takes byte 2 only";

  // Command 6 is refused, and the error-code control reports it as out of range.
  EXPECT_FALSE(UnitSet(cam, kXu, uvc::kXuCommand, {6, 0, 0, 0, 0, 0, 0}).ok());
  EXPECT_EQ(ErrorCode(cam), uvc::kErrOutOfRange);
  // A 4-byte record is shorter than the 7-byte command length and stalls.
  EXPECT_FALSE(UnitSet(cam, kXu, uvc::kXuCommand, {1, 0, 0, 0}).ok()) << "short record";
}

TEST(CameraChip, AVvmChipKeepsItsLedModeBesideTheCapabilityBytes) {
  for (bool vvm : {true, false}) {
    Profile p = DefaultProfile();
    p.chip.id = 0x22;
    if (vvm) p.chip.rom = {'V', 'V', 'M', '0', '1', 0x10, 0, 0};
    p.chip.capabilities[1] = 0xAA;
    VirtualCamera cam(p);
    // Command 0 is the aux LED, and its bytes 01 02 become 0x0201.
    EXPECT_TRUE(UnitSet(cam, kXu, uvc::kXuCommand, {0, 0, 0x01, 0x02, 0, 0, 0}).ok());
    EXPECT_EQ(cam.ChipCommandValue(uvc::kCmdAuxLed), 0x0201);
    // The register read the driver uses on such a chip: answer bytes 4 and 5.
    const Bytes answer = XuRegisterRead(cam, 0x8400);
    ASSERT_EQ(answer.size(), uvc::kXuRegisterLength);
    // Since data starts at byte 3, bytes 4 and 5 cover address 0x8401 and 0x8402. Without the ROM
    // they hold capability byte 1 (0xAA) and capability byte 2, and with it they hold the LED
    // value's bytes.
    EXPECT_EQ(answer[4], vvm ? 0x01 : 0xAA);
    EXPECT_EQ(answer[5], vvm ? 0x02 : 0x00);
  }
}

TEST(CameraChip, ExtensionUnitLengthsAndExposureValue) {
  VirtualCamera cam;
  // GET_LEN answers little-endian lengths: 11 for the register selector (a 3-byte header plus 8
  // bytes of data), 7 for the command and 2 for the exposure value.
  EXPECT_EQ(UnitGet(cam, uvc::kGetLen, kXu, uvc::kXuRegister, 2).data, (Bytes{11, 0}));
  EXPECT_EQ(UnitGet(cam, uvc::kGetLen, kXu, uvc::kXuCommand, 2).data, (Bytes{7, 0}));
  EXPECT_EQ(UnitGet(cam, uvc::kGetLen, kXu, uvc::kXuExposureValue, 2).data, (Bytes{2, 0}));
  // Any other selector stalls, and the error code reports an invalid control.
  for (uint8_t selector : {1, 2, 4, 5, 7, 8}) {
    EXPECT_FALSE(UnitGet(cam, uvc::kGetLen, kXu, selector, 2).ok()) << int(selector);
    EXPECT_EQ(ErrorCode(cam), uvc::kErrInvalidControl);
  }
  // The exposure value starts at 8 and follows SetExposureValue. Its INFO shows get support only.
  EXPECT_EQ(UnitGet(cam, uvc::kGetCur, kXu, uvc::kXuExposureValue, 2).data, (Bytes{8, 0}));
  cam.SetExposureValue(17);
  EXPECT_EQ(UnitGet(cam, uvc::kGetCur, kXu, uvc::kXuExposureValue, 2).data, (Bytes{17, 0}));
  EXPECT_EQ(UnitGet(cam, uvc::kGetInfo, kXu, uvc::kXuExposureValue, 1).data, Bytes{uvc::kInfoGet});
}

}  // namespace
