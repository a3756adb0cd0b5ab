// The chip's vendor requests: register read and write, the chip id with its retries, the
// sector-table address and the ROM identity.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "started_camera.h"

namespace {

using harness::usb::TransferRecord;
using usbsim::Handshake;

constexpr uint8_t kVendorOut = 0x41;  // host-to-device, vendor, interface
constexpr uint8_t kVendorIn = 0xC1;   // device-to-host, vendor, interface
constexpr int64_t kOneMs = 10000;
constexpr int64_t kChipIdPause = 330000;

// Copies the default profile and replaces only the chip id and the sector-table address. The
// address defaults to 0x1C00 when a test does not care about it.
camera::Profile WithChip(uint8_t id, uint16_t sector_table = 0x1C00) {
  camera::Profile p = camera::DefaultProfile();
  p.chip.id = id;
  p.chip.sector_table = sector_table;
  return p;
}

// The journal is shared by every request on the bus, so each test reads it through VendorTransfers
// to skip the class and standard requests the started camera also sends.
class VendorRequests : public StartedCameraTest {
 protected:
  // The vendor requests sent since the journal was last cleared.
  std::vector<TransferRecord> VendorTransfers() {
    std::vector<TransferRecord> out;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      // Keeps only vendor-interface transfers, in the order the bus recorded them.
      if (t.function == URB_FUNCTION_VENDOR_INTERFACE) out.push_back(t);
    }
    return out;
  }
};

// Bit 0 of the first argument picks the direction. A write goes out as request 0x08 and a read
// comes in as request 0x00. wValue holds the first register and wLength the byte count. Three
// bytes written at 0x2000 land in 0x2000 through 0x2002.
TEST_F(VendorRequests, RegistersAreWrittenAndReadWithTheirOwnRequests) {
  ASSERT_NO_FATAL_FAILURE(Start());
  uint8_t out[3] = {0x11, 0x22, 0x33};
  ASSERT_EQ(camera->AsicRegisterAccess(1, 3, 0x2000, out), STATUS_SUCCESS);
  EXPECT_EQ(camera_model->ChipRegister(0x2000), 0x11);
  EXPECT_EQ(camera_model->ChipRegister(0x2002), 0x33);
  uint8_t in[3] = {};
  ASSERT_EQ(camera->AsicRegisterAccess(0, 3, 0x2000, in), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(in, in + 3), std::vector<uint8_t>(out, out + 3));
  // Only bit 0 says "write".
  uint8_t again[1] = {};
  // A value of 2 has bit 0 clear, so this is a read: one byte from 0x2001, the middle one written
  // above.
  ASSERT_EQ(camera->AsicRegisterAccess(2, 1, 0x2001, again), STATUS_SUCCESS);
  EXPECT_EQ(again[0], 0x22);

  auto sent = VendorTransfers();
  ASSERT_EQ(sent.size(), 3u);
  const uint8_t expected_type[] = {kVendorOut, kVendorIn, kVendorIn};
  const uint8_t expected_request[] = {0x08, 0x00, 0x00};
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].setup.bmRequestType, expected_type[i]);
    EXPECT_EQ(sent[i].setup.bRequest, expected_request[i]);
    EXPECT_EQ(sent[i].setup.wIndex, VENDOR_REQUEST_INDEX);
  }
  EXPECT_EQ(sent[0].setup.wValue, 0x2000);
  EXPECT_EQ(sent[0].setup.wLength, 3);
  EXPECT_EQ(sent[2].setup.wValue, 0x2001);
  EXPECT_EQ(sent[2].setup.wLength, 1);
}

// Register 0x0008 is followed by exactly one delay of kOneMs, whether it is read or written. The
// neighbouring registers 0x0007 and 0x0009 get no delay.
TEST_F(VendorRequests, OnlyRegister0008IsFollowedByAOneMillisecondPause) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    uint8_t write;
    uint16_t address;
    uint64_t pauses;
  };
  for (const Case& c : {Case{1, 0x0008, 1}, Case{0, 0x0008, 1}, Case{0, 0x0009, 0}, Case{1, 0x0007, 0}}) {
    SCOPED_TRACE(testing::Message() << "write " << int(c.write) << " register " << std::hex << c.address);
    uint8_t byte = 0;
    // The counters run for the whole test, so each case compares the values after the call with
    // those taken just before it.
    uint64_t delays = harness::nt::DelayCount();
    int64_t total = harness::nt::DelayTotal();
    ASSERT_EQ(camera->AsicRegisterAccess(c.write, 1, c.address, &byte), STATUS_SUCCESS);
    EXPECT_EQ(harness::nt::DelayCount() - delays, c.pauses);
    EXPECT_EQ(harness::nt::DelayTotal() - total, static_cast<int64_t>(c.pauses) * kOneMs);
  }
}

// A stalled transfer returns its USBD status cast to NTSTATUS after one transfer. A failed
// allocation returns STATUS_INSUFFICIENT_RESOURCES before any transfer is sent. Neither case is
// retried.
TEST_F(VendorRequests, AFailedRegisterAccessReturnsTheTransferStatusWithoutRetrying) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* what;
    bool stall;
    NTSTATUS expected;
  };
  for (const Case& c : {Case{"stall", true, static_cast<NTSTATUS>(USBD_STATUS_STALL_PID)},
                        Case{"no memory for the request", false, STATUS_INSUFFICIENT_RESOURCES}}) {
    SCOPED_TRACE(c.what);
    // Clearing the journal per case makes the transfer count belong to that case alone.
    machine->Bus().GetJournal().Clear();
    if (c.stall) {
      camera_model->AddRequestFault({.request = 0x00, .handshake = Handshake::Stall, .count = 1});
    } else {
      harness::nt::FailNthAllocation(1);
    }
    uint8_t byte = 0;
    EXPECT_EQ(camera->AsicRegisterAccess(0, 1, 0x2000, &byte), c.expected);
    EXPECT_EQ(VendorTransfers().size(), c.stall ? 1u : 0u);
    // Both kinds of fault are cleared so the next case starts on a healthy bus and pool.
    harness::nt::ClearPoolFaults();
    camera_model->ClearFaults();
  }
}

// Each read fetches one byte at 0x101F. With no failures, chip 0x32 stops after one read, while
// 0x22 is read three times in a row. Each failed read costs one kChipIdPause before the next
// attempt. When all three reads fail, the call still returns STATUS_SUCCESS and the id is not
// changed.
TEST_F(VendorRequests, ChipIdReadsStopAtAKnownChipAndPauseAfterEachFailure) {
  struct Case {
    const char* what;
    uint8_t chip;
    int32_t failing_reads;
    size_t reads;
    uint64_t pauses;
    uint8_t id;  // m_ChipID afterwards; it was 0x5A before
  };
  const Case cases[] = {
      {"known chip", 0x32, 0, 1, 0, 0x32},
      {"unknown chip: three reads at once", 0x22, 0, 3, 0, 0x22},
      {"first read fails", 0x86, 1, 2, 1, 0x86},
      {"every read fails: the id stays", 0x86, 3, 3, 3, 0x5A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Start(WithChip(c.chip)));
    if (c.failing_reads > 0) {
      // The fault matches only reads of 0x101F and stalls the first failing_reads of them.
      camera_model->AddRequestFault(
          {.request = 0x00, .value = 0x101F, .handshake = Handshake::Stall, .count = c.failing_reads});
    }
    // 0x5A is planted before the call so the all-failures case can show the id was left untouched.
    DevExt(*device)->m_ChipID = 0x5A;
    uint64_t delays = harness::nt::DelayCount();
    int64_t total = harness::nt::DelayTotal();
    EXPECT_EQ(camera->ReadChipID(), STATUS_SUCCESS);
    EXPECT_EQ(DevExt(*device)->m_ChipID, c.id);
    auto sent = VendorTransfers();
    EXPECT_EQ(sent.size(), c.reads);
    for (const auto& t : sent) {
      EXPECT_EQ(t.setup.bmRequestType, kVendorIn);
      EXPECT_EQ(t.setup.bRequest, 0x00);
      EXPECT_EQ(t.setup.wValue, 0x101F);
      EXPECT_EQ(t.setup.wLength, 1);
    }
    EXPECT_EQ(harness::nt::DelayCount() - delays, c.pauses);
    EXPECT_EQ(harness::nt::DelayTotal() - total, static_cast<int64_t>(c.pauses) * kChipIdPause);
    ASSERT_EQ(machine->Remove(*device), STATUS_SUCCESS);
  }
}

// Request 0x09 asks for three bytes, and the address is built from the first two. Here the
// profile's 0x1234 replaces the 0xFFFF placed in the output beforehand. The log shows one line on
// entry and one with the returned status.
TEST_F(VendorRequests, TheSectorTableAddressIsTheAnswersFirstTwoBytes) {
  ASSERT_NO_FATAL_FAILURE(Start(WithChip(0x32, 0x1234)));
  harness::nt::ClearDebugLines();
  USHORT address = 0xFFFF;
  EXPECT_EQ(camera->GetSectorTableAddr(&address), STATUS_SUCCESS);
  EXPECT_EQ(address, 0x1234);
  auto sent = VendorTransfers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].setup.bmRequestType, kVendorIn);
  EXPECT_EQ(sent[0].setup.bRequest, 0x09);
  EXPECT_EQ(sent[0].setup.wValue, 0);
  EXPECT_EQ(sent[0].setup.wIndex, VENDOR_REQUEST_INDEX);
  EXPECT_EQ(sent[0].setup.wLength, 3);
  EXPECT_EQ(harness::nt::DebugLines(),
            (std::vector<std::string>{"GetSectorTableAddr ==>", "GetSectorTableAddr ntStatus = 0"}));
}

// On either failure the output address is set to 0, not left at 0xFFFF. The status line carries
// the returned value in lowercase hexadecimal.
TEST_F(VendorRequests, AFailedSectorTableRequestGivesAddressZeroAndItsStatus) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* what;
    bool stall;
    NTSTATUS expected;
    const char* line;
  };
  for (const Case& c : {Case{"stall", true, static_cast<NTSTATUS>(USBD_STATUS_STALL_PID),
                             "GetSectorTableAddr ntStatus = c0000004"},
                        Case{"no memory for the request", false, STATUS_INSUFFICIENT_RESOURCES,
                             "GetSectorTableAddr ntStatus = c000009a"}}) {
    SCOPED_TRACE(c.what);
    harness::nt::ClearDebugLines();
    if (c.stall) {
      camera_model->AddRequestFault({.request = 0x09, .handshake = Handshake::Stall, .count = 1});
    } else {
      harness::nt::FailNthAllocation(1);
    }
    USHORT address = 0xFFFF;
    EXPECT_EQ(camera->GetSectorTableAddr(&address), c.expected);
    EXPECT_EQ(address, 0);
    EXPECT_TRUE(harness::nt::HasDebugLine(c.line));
    harness::nt::ClearPoolFaults();
    camera_model->ClearFaults();
  }
}

// The ROM identity is one read of eight bytes: request 0x04 with wValue 0x9FF8. The bytes come
// back in the order the profile holds them.
TEST_F(VendorRequests, TheRomIdentityIsEightBytesAt9FF8) {
  camera::Profile p = camera::DefaultProfile();
  p.chip.rom = {'V', 'V', 'M', '1', '2', 0x34, 0x56, 0x78};
  ASSERT_NO_FATAL_FAILURE(Start(p));
  uint8_t rom[8] = {};
  ASSERT_EQ(camera->ReadRomIdentity(rom), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(rom, rom + 8), std::vector<uint8_t>(p.chip.rom.begin(), p.chip.rom.end()));
  auto sent = VendorTransfers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].setup.bmRequestType, kVendorIn);
  EXPECT_EQ(sent[0].setup.bRequest, 0x04);
  EXPECT_EQ(sent[0].setup.wValue, 0x9FF8);
  EXPECT_EQ(sent[0].setup.wIndex, VENDOR_REQUEST_INDEX);
  EXPECT_EQ(sent[0].setup.wLength, 8);

  // A single stall on request 0x04 makes the call return the stall status with no retry.
  camera_model->AddRequestFault({.request = 0x04, .handshake = Handshake::Stall, .count = 1});
  EXPECT_EQ(camera->ReadRomIdentity(rom), static_cast<NTSTATUS>(USBD_STATUS_STALL_PID));
}

}  // namespace
