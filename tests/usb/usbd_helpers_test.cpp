// The configuration-descriptor helpers against well-formed and hostile descriptors.
#include <gtest/gtest.h>

#include <vector>

#include <usbdlib.h>

#include "nt_harness.h"

namespace {

class UsbdHelpers : public ::testing::Test {
 protected:
  void SetUp() override { harness::nt::Reset(); }
  void TearDown() override { EXPECT_EQ(harness::nt::CheckClean(), ""); }
};

// Configuration: interface 0 (class 0x0E/1, one interrupt endpoint), interface 1 alt 0 (no
// endpoint) and alt 1 (one isochronous endpoint of 0x1400: 1024 bytes x 3).
std::vector<uint8_t> Configuration() {
  // Byte offsets: the configuration at 0, interface 0 at 9, its endpoint at 18, interface 1 alt 0
  // at 25, alt 1 at 34 and the isochronous endpoint at 43, 50 bytes in all.
  std::vector<uint8_t> c = {
      9, 2, 0, 0, 2, 1, 0, 0x80, 250,             // configuration, wTotalLength patched below
      9, 4, 0, 0, 1, 0x0E, 1, 0, 0,               // interface 0
      7, 5, 0x83, 3, 16, 0, 6,                    // interrupt IN
      9, 4, 1, 0, 0, 0x0E, 2, 0, 0,               // interface 1 alt 0
      9, 4, 1, 1, 1, 0x0E, 2, 0, 0,               // interface 1 alt 1
      7, 5, 0x81, 5, 0x00, 0x14, 1,               // isochronous IN, 3 x 1024
  };
  // This is wTotalLength's low byte; 50 fits in it, so the high byte stays 0.
  c[2] = static_cast<uint8_t>(c.size());
  return c;
}

PUSB_CONFIGURATION_DESCRIPTOR AsConfig(std::vector<uint8_t>& bytes) {
  return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

TEST(UsbRecords, SizesTheDriverBuildsWith) {
  // Record sizes the driver depends on. GET_SELECT_INTERFACE_REQUEST_SIZE(1) is 80, and each extra
  // pipe adds 24.
  EXPECT_EQ(sizeof(URB), 152u);
  EXPECT_EQ(GET_ISO_URB_SIZE(24), 440u);
  for (size_t pipes : {1u, 2u, 5u}) EXPECT_EQ(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes), 24 * pipes + 56);
  EXPECT_EQ(GET_USBD_INTERFACE_SIZE(0), 24u);
  EXPECT_EQ(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 136u);
  EXPECT_EQ(sizeof(struct _URB_PIPE_REQUEST), 40u);
  EXPECT_TRUE(USBD_SUCCESS(USBD_STATUS_SUCCESS));
  EXPECT_TRUE(USBD_PENDING(USBD_STATUS_PENDING));
  EXPECT_TRUE(USBD_ERROR(USBD_STATUS_CRC));
  EXPECT_FALSE(USBD_SUCCESS(USBD_STATUS_STALL_PID));
}

TEST_F(UsbdHelpers, ParseFindsInterfacesByEveryCriterion) {
  auto bytes = Configuration();
  auto* config = AsConfig(bytes);
  struct Case {
    LONG number, alternate, klass, subclass, protocol;
    ptrdiff_t offset;  // -1: not found
  };
  // -1 leaves a criterion open. Subclass 2 first meets interface 1 alt 0 at offset 25, and
  // alternate 1 on its own first meets offset 34; interface 2, alternate 2 and class 0x0F do not
  // exist.
  const Case cases[] = {
      {0, -1, -1, -1, -1, 9},  {1, -1, -1, -1, -1, 25}, {1, 1, -1, -1, -1, 34}, {-1, -1, -1, 2, -1, 25},
      {-1, 1, -1, -1, -1, 34}, {2, -1, -1, -1, -1, -1}, {1, 2, -1, -1, -1, -1}, {-1, -1, 0x0F, -1, -1, -1},
  };
  for (const Case& c : cases) {
    auto* found = USBD_ParseConfigurationDescriptorEx(config, config, c.number, c.alternate, c.klass, c.subclass, c.protocol);
    // Found records are turned into offsets from the start, so they can be compared with the
    // table.
    ptrdiff_t offset = found ? reinterpret_cast<uint8_t*>(found) - bytes.data() : -1;
    EXPECT_EQ(offset, c.offset) << "interface " << c.number << " alt " << c.alternate;
  }
  // Searching on from past the first match finds the next alternate setting.
  auto* alt0 = USBD_ParseConfigurationDescriptorEx(config, config, 1, -1, -1, -1, -1);
  // Starting just past alt 0's header skips it, so the next record of interface 1, alt 1, is
  // found.
  auto* alt1 = USBD_ParseConfigurationDescriptorEx(config, reinterpret_cast<uint8_t*>(alt0) + alt0->bLength, 1, -1, -1, -1, -1);
  ASSERT_NE(alt1, nullptr);
  EXPECT_EQ(alt1->bAlternateSetting, 1);
}

TEST_F(UsbdHelpers, ParseStopsAtHostileLengths) {
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
  };
  // Each case spoils one byte: 18 is the interrupt endpoint's bLength, 2 is wTotalLength, 25 is
  // the bLength of interface 1 alt 0 and 0 is the configuration's bLength. With wTotalLength 30,
  // interface 1 at offset 25 would end at 34, past the end.
  const Case cases[] = {
      {"bLength 0 before the interface", [](std::vector<uint8_t>& c) { c[18] = 0; }},
      {"bLength past wTotalLength", [](std::vector<uint8_t>& c) { c[18] = 200; }},
      {"wTotalLength cuts the interface", [](std::vector<uint8_t>& c) { c[2] = 30; }},
      {"interface shorter than its record", [](std::vector<uint8_t>& c) { c[25] = 3; }},
      {"configuration bLength 0", [](std::vector<uint8_t>& c) { c[0] = 0; }},
  };
  for (const Case& c : cases) {
    auto bytes = Configuration();
    c.spoil(bytes);
    auto* config = AsConfig(bytes);
    // The search for interface 1 alt 0 must stop at the spoiled byte and find nothing.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 1, 0, -1, -1, -1), nullptr) << c.what;
  }
  auto bytes = Configuration();
  auto* config = AsConfig(bytes);
  // A start at the end, a start one byte before the configuration, or no configuration at all
  // finds nothing.
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, bytes.data() + bytes.size(), -1, -1, -1, -1, -1), nullptr);
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, bytes.data() - 1, -1, -1, -1, -1, -1), nullptr);
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(nullptr, bytes.data(), -1, -1, -1, -1, -1), nullptr);
}

TEST_F(UsbdHelpers, CreateConfigurationRequestSizesOneRecordPerListedInterface) {
  auto bytes = Configuration();
  auto* config = AsConfig(bytes);
  // The third entry stays zero and ends the list.
  USBD_INTERFACE_LIST_ENTRY list[3] = {};
  list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, 0, -1, -1, -1, -1);
  list[1].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, 1, 1, -1, -1, -1);
  PURB urb = USBD_CreateConfigurationRequestEx(config, list);
  ASSERT_NE(urb, nullptr);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  // 40 bytes for the request itself plus one 48-byte record per listed interface: 24 for the
  // record and 24 for its one pipe.
  EXPECT_EQ(urb->UrbHeader.Length, 40 + 48 + 48);
  EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
  // The first record sits inside the URB, and the second follows 48 bytes later.
  ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(list[1].Interface) - reinterpret_cast<uint8_t*>(list[0].Interface), 48);
  EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
  EXPECT_EQ(list[1].Interface->AlternateSetting, 1);
  EXPECT_EQ(list[1].Interface->NumberOfPipes, 1u);
  // Pipes get the default maximum transfer size.
  EXPECT_EQ(list[1].Interface->Pipes[0].MaximumTransferSize, ULONG{USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE});
  auto pool = harness::nt::LivePool();
  // The URB is the only live allocation, tagged USBD; freeing it keeps TearDown's leak check
  // clean.
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(harness::nt::TagText(pool[0].tag), "USBD");
  ExFreePool(urb);
}

TEST_F(UsbdHelpers, CreateConfigurationRequestFailsCleanly) {
  auto bytes = Configuration();
  auto* config = AsConfig(bytes);
  USBD_INTERFACE_LIST_ENTRY list[2] = {};
  list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, 0, -1, -1, -1, -1);
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(nullptr, list), nullptr);
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, nullptr), nullptr);
  // The first allocation fails, so the call returns null and leaves the list's Interface unset.
  harness::nt::FailNthAllocation(1);
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, list), nullptr);
  EXPECT_EQ(list[0].Interface, nullptr);
}

}  // namespace
