// Device properties, device interfaces and the WDM version.
#include <gtest/gtest.h>

#include <string>

#include "../support/kernel_fixture.h"

using namespace harness::nt;

namespace {

// The braced, lowercase text form of this GUID appears inside the expected interface links below.
constexpr GUID kCaptureCategory = {0x65e8773d, 0x8f56, 0x11d0, {0xa3, 0xb9, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};

// Both device objects start zeroed. Only pdo_ is given properties, and other_pdo_ is left without
// any.
class Devices : public KernelTest {
 protected:
  DEVICE_OBJECT pdo_ = {};
  DEVICE_OBJECT other_pdo_ = {};
};

// The returned length counts the terminator and is in bytes. The key name has 43 characters, so
// (43 + 1) * 2 = 88.
TEST_F(Devices, PropertiesAreZeroTerminatedTextWithTheirSize) {
  SetDeviceProperty(&pdo_, DevicePropertyDriverKeyName, u"{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0001");
  WCHAR buffer[256];
  ULONG length = 0;
  ASSERT_EQ(IoGetDeviceProperty(&pdo_, DevicePropertyDriverKeyName, sizeof(buffer), buffer, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, (43u + 1) * 2);
  EXPECT_EQ(std::u16string(buffer), u"{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0001");

  // The '#' is a sentinel. An 86-byte buffer, one character short, fails with the needed 88 and
  // leaves the buffer untouched. A null buffer of size 0 also reports 88.
  buffer[0] = u'#';
  EXPECT_EQ(IoGetDeviceProperty(&pdo_, DevicePropertyDriverKeyName, 86, buffer, &length), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 88u);
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(IoGetDeviceProperty(&pdo_, DevicePropertyDriverKeyName, 0, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 88u);

  // A property that was never set, or a device object with no properties at all, gives
  // STATUS_OBJECT_NAME_NOT_FOUND.
  EXPECT_EQ(IoGetDeviceProperty(&pdo_, DevicePropertyFriendlyName, sizeof(buffer), buffer, &length),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(IoGetDeviceProperty(&other_pdo_, DevicePropertyDriverKeyName, sizeof(buffer), buffer, &length),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // One past DevicePropertyPhysicalDeviceObjectName is refused as an invalid parameter. So is a
  // null result-length pointer.
  EXPECT_EQ(IoGetDeviceProperty(&pdo_, DEVICE_REGISTRY_PROPERTY(DevicePropertyPhysicalDeviceObjectName + 1), sizeof(buffer), buffer, &length),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IoGetDeviceProperty(&pdo_, DevicePropertyDriverKeyName, sizeof(buffer), buffer, nullptr),
            STATUS_INVALID_PARAMETER);
}

TEST_F(Devices, InterfaceLinksNameTheDeviceClassAndReference) {
  SetDeviceProperty(&pdo_, DevicePropertyPhysicalDeviceObjectName, u"\\USB\\VID_0C45&PID_6366\\5&1a2b&0&1");
  UNICODE_STRING reference, link = {}, again = {}, plain = {};
  RtlInitUnicodeString(&reference, u"GLOBAL");
  ASSERT_EQ(IoRegisterDeviceInterface(&pdo_, &kCaptureCategory, &reference, &link), STATUS_SUCCESS);
  const std::u16string expected = u"\\??\\USB#VID_0C45&PID_6366#5&1a2b&0&1#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\GLOBAL";
  EXPECT_EQ(std::u16string(link.Buffer, link.Length / 2), expected);
  EXPECT_EQ(link.Buffer[link.Length / 2], 0);
  // Registering the same device, category and reference again returns an equal link without adding
  // an entry, which is why only two interfaces are listed.
  ASSERT_EQ(IoRegisterDeviceInterface(&pdo_, &kCaptureCategory, &reference, &again), STATUS_SUCCESS);
  EXPECT_TRUE(RtlEqualUnicodeString(&link, &again, FALSE));
  // other_pdo_ has no name property yet still gets a link. With a null reference the link ends at
  // the GUID.
  ASSERT_EQ(IoRegisterDeviceInterface(&other_pdo_, &kCaptureCategory, nullptr, &plain), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(plain.Buffer, plain.Length / 2),
            u"\\??\\USB#LUMACAP#1#{65e8773d-8f56-11d0-a3b9-00a0c9223196}");

  EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  // Interfaces are listed in registration order. A new one starts disabled, and only
  // IoSetDeviceInterfaceState changes that.
  auto interfaces = DeviceInterfaces();
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_EQ(interfaces[0].pdo, &pdo_);
  EXPECT_EQ(interfaces[0].guid, kCaptureCategory);
  EXPECT_EQ(interfaces[0].reference, u"GLOBAL");
  EXPECT_EQ(interfaces[0].link, expected);
  EXPECT_TRUE(interfaces[0].enabled);
  EXPECT_FALSE(interfaces[1].enabled);
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
  EXPECT_FALSE(DeviceInterfaces()[0].enabled);

  // The links are freed with RtlFreeUnicodeString, because the caller owns them. A link that was
  // never registered cannot be enabled.
  RtlFreeUnicodeString(&link);
  RtlFreeUnicodeString(&again);
  RtlFreeUnicodeString(&plain);
  UNICODE_STRING unknown;
  RtlInitUnicodeString(&unknown, u"\\??\\nothing");
  EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
}

// A refused registration returns STATUS_INVALID_DEVICE_REQUEST, leaves the link's buffer null and
// records nothing. A failure of the first allocation turns into STATUS_INSUFFICIENT_RESOURCES.
TEST_F(Devices, RegistrationFailuresLeaveTheLinkAlone) {
  FailDeviceInterfaceRegistration(true);
  UNICODE_STRING link = {};
  EXPECT_EQ(IoRegisterDeviceInterface(&pdo_, &kCaptureCategory, nullptr, &link), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(link.Buffer, nullptr);
  EXPECT_TRUE(DeviceInterfaces().empty());
  FailDeviceInterfaceRegistration(false);
  FailNthAllocation(1);
  EXPECT_EQ(IoRegisterDeviceInterface(&pdo_, &kCaptureCategory, nullptr, &link), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(Devices, WdmVersionDefaultsToWindows8) {
  struct Case {
    UCHAR major, minor;
    bool available;
  } cases[] = {{1, 0, true}, {6, 0, true}, {6, 2, true}, {6, 3, false}, {7, 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IoIsWdmVersionAvailable(c.major, c.minor), c.available) << int(c.major) << "." << int(c.minor);
  }
  // After the version is lowered to 1.0x30, 6.0 is refused and 1.0x10 is accepted, so the major
  // number is compared first.
  SetWdmVersion(1, 0x30);  // an older system
  EXPECT_FALSE(IoIsWdmVersionAvailable(6, 0));
  EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x10));
}

}  // namespace
