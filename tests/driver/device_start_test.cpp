// Device start and teardown: the camera object, chip probing, defaults and saved values,
// offered formats, instance entries, and what start/stop cycles leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../support/driver_fixture.h"
#include "../support/kernel_fixture.h"
#include "camera/descriptor_builder.h"
#include "camera/uvc.h"
#include "camera/virtual_camera.h"
#include "property_sets.h"

namespace {

using harness::nt::RegistryGetDword;

const char16_t kPrivateKey[] = u"\\Registry\\MACHINE\\SOFTWARE\\Kelvor\\VIDPOD\\lumacap";

camera::Profile ProfileWith(const std::string& json) { return camera::ParseProfile(json); }

// A number in decimal, zero-padded to at least `width` digits.
std::u16string ZeroPadded(ULONG value, size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return std::u16string(digits.begin(), digits.end());
}

// A small camera: YUY2 640x480 and 1280x720, MJPEG 640x480; no transport stream.
const char kSmallCamera[] = R"({
  "descriptors": {
    "video": {"still_method": 1, "formats": [
      {"type": "yuy2", "default_frame": 1, "frames": [
        {"width": 640, "height": 480, "intervals": [333333]},
        {"width": 1280, "height": 720, "intervals": [1000000]}]},
      {"type": "mjpeg", "default_frame": 1, "frames": [
        {"width": 640, "height": 480, "intervals": [333333]}]}]},
    "transport_stream": null}})";

class DeviceStart : public DriverTest {
 protected:
  // Builds the registry path of one instance's subkey (for example "Settings" or
  // "DefaultSettings") under that instance's driver key, so each test reads and seeds values for
  // its own device only.
  std::u16string Key(int instance, const char16_t* sub) {
    return host::Machine::DriverKeyPath(instance) + u"\\" + sub;
  }
  // Plugs and starts in one step; tests that must seed registry values before the start call Plug
  // and Start separately instead.
  NTSTATUS StartCamera(camera::VirtualCamera& model, host::Device* device) {
    return machine->PlugAndStart(model, device);
  }
};

// Uses the camera model's built-in profile, so every value checked here comes from the default
// chip and descriptors.
TEST_F(DeviceStart, TheBuiltInCameraStartsWithItsTablesAndSettings) {
  camera::VirtualCamera model;
  host::Device device;
  ASSERT_EQ(StartCamera(model, &device), STATUS_SUCCESS);
  PDEVICE_EXTENSION pDevExt = DevExt(device);
  CUsbCamera* camera = Camera(device);
  EXPECT_EQ(pDevExt->m_ChipID, 0x32);
  EXPECT_EQ(camera->m_bLargeTransfer, 1);
  EXPECT_EQ(pDevExt->m_ExtensionUnits.Guid[pDevExt->m_DefXUID], GUID_DEFAULT_XU);
  EXPECT_NE(camera->m_pShell, nullptr);
  EXPECT_TRUE(pDevExt->m_bStartDone);
  EXPECT_TRUE(pDevExt->m_pCaptureDevice->m_bInitialized);
  // The video pin offers exactly the video rows, and its data range pointers refer to the device
  // extension's own range table rather than to a copy.
  EXPECT_EQ(pDevExt->m_Pins[0].PinDescriptor.DataRangesCount, pDevExt->m_VideoRowCount);
  EXPECT_EQ(pDevExt->m_Pins[0].PinDescriptor.DataRanges[0], &pDevExt->m_VideoDataRanges[0].DataRange);
  // The start wrote the instance entries and the Settings values of the catalogue.
  ULONG value = 0;
  ASSERT_TRUE(RegistryGetDword(Key(device.instance, u"Settings"), u"USBActive", &value));
  EXPECT_EQ(value, 1u);
  harness::nt::RegistryValue name;
  ASSERT_TRUE(harness::nt::RegistryGet(Key(device.instance, u"Settings"), u"SnapShotFileName", &name));
  EXPECT_EQ(name.type, static_cast<ULONG>(REG_SZ));
  // The snapshot name is stored as a fixed 64-byte REG_SZ, so the string is read up to its first
  // NUL below.
  EXPECT_EQ(name.data.size(), 64u);
  // The instance number is the driver-wide count of starts: 1 for the first in a process.
  const ULONG instance = pDevExt->m_pCaptureDevice->m_InstanceIndex;
  ASSERT_GE(instance, 1u);
  // With instance 1 this expects "img2-001.raw"; ZeroPadded widens beyond three digits rather than
  // truncating, so instance 1234 gives "img2-1234.raw".
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name.data.data())),
            u"img2-" + ZeroPadded(instance, 3) + u".raw");
  ASSERT_TRUE(RegistryGetDword(kPrivateKey, u"InstanceIndex", &value));
  EXPECT_EQ(value, instance);
  EXPECT_TRUE(harness::nt::HasDebugLine("InitializeDevice::CurrentSettings!!"));
  // One start registers one device interface and enables it.
  EXPECT_EQ(harness::nt::DeviceInterfaces().size(), 1u);
  EXPECT_TRUE(harness::nt::DeviceInterfaces()[0].enabled);
}

// Either transfer mode's buffers hold 24 packets of the largest size a pipe can declare
// (3 x 1024), plus 64 bytes.
TEST_F(DeviceStart, TransferBuffersHoldTheLargestPacketsInEitherTransferMode) {
  struct Case {
    bool large;
    size_t buffer;
  };
  // 24 packets of 3 x 1024 bytes are 73728 bytes, plus 64 gives 73792, the same in both modes.
  for (const Case& c : {Case{true, 73792}, Case{false, 73792}}) {
    SCOPED_TRACE(c.large);
    camera::Profile profile = ProfileWith(kSmallCamera);
    profile.chip.large_transfer = c.large;
    camera::VirtualCamera model(profile);
    host::Device device;
    ASSERT_EQ(StartCamera(model, &device), STATUS_SUCCESS);
    CUsbCamera* camera = Camera(device);
    size_t buffers = 0;
    // Only live blocks of exactly the buffer size carrying the USB tag count, so other allocations
    // of the start are ignored.
    for (const auto& block : harness::nt::LivePool()) {
      if (block.size == c.buffer && block.tag == static_cast<ULONG>(LUMACAP_TAG_USB)) ++buffers;
    }
    EXPECT_EQ(buffers, 8u);  // no transport stream: the video set only
    // Slot 8, the first after the eight video transfers, has no request because the profile
    // declares no transport stream.
    EXPECT_EQ(camera->m_IsoContext[8].Irp, nullptr);
    // Each case removes its device so the next case's pool count sees only its own buffers.
    machine->Remove(device);
  }
}

TEST_F(DeviceStart, PinIndexesFollowStillPinEnable) {
  for (ULONG still : {0u, 1u}) {
    SCOPED_TRACE(still);
    // The profile's still_method is 0, so only the registry switch written below decides whether
    // the still pin exists.
    camera::VirtualCamera model(ProfileWith(R"({"descriptors": {"video": {"still_method": 0, "formats": [
      {"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [333333]}]}]}}})"));
    host::Device device;
    ASSERT_EQ(machine->Plug(model, &device), STATUS_SUCCESS);
    // Written between Plug and Start, so the start reads it; pin 0 is video, the still pin takes 1
    // when enabled, and the transport-stream pin follows.
    harness::nt::RegistrySetDword(Key(device.instance, u"DefaultSettings"), u"StillPin_Enable", still);
    ASSERT_EQ(machine->Start(device), STATUS_SUCCESS);
    PDEVICE_EXTENSION pDevExt = DevExt(device);
    EXPECT_EQ(pDevExt->m_StillPinIndex, still ? 1 : -1);
    EXPECT_EQ(pDevExt->m_TsPinIndex, still ? 2 : 1);
    EXPECT_EQ(pDevExt->m_FilterDescriptor.PinDescriptorsCount, still ? 3u : 2u);
    EXPECT_EQ(pDevExt->m_Pins[pDevExt->m_TsPinIndex].PinDescriptor.DataRangesCount, 1u);
    machine->Remove(device);
  }
}

// The camera's own rows are 0 (YUY2 640x480), 1 (YUY2 1280x720) and 2 (MJPEG 640x480); converted
// rows are appended after them, code 3 from rows 0 and 1, code 4 from rows 0 and 2.
TEST_F(DeviceStart, ConvertedFormatsFollowTheSwitches) {
  struct Case {
    const char* what;
    ULONG no_rgb24, no_i420;
    std::vector<std::pair<ULONG, int>> made;  // (format code, source row)
  };
  const std::vector<Case> cases = {
      {"all made", 0, 0, {{3, 0}, {3, 1}, {4, 0}, {4, 2}}},
      {"no RGB24", 1, 0, {{4, 0}, {4, 2}}},
      {"none", 1, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    camera::VirtualCamera model(ProfileWith(kSmallCamera));
    host::Device device;
    ASSERT_EQ(machine->Plug(model, &device), STATUS_SUCCESS);
    harness::nt::RegistrySetDword(Key(device.instance, u"DefaultSettings"), u"Disable_RGB24", c.no_rgb24);
    harness::nt::RegistrySetDword(Key(device.instance, u"DefaultSettings"), u"Disable_I420", c.no_i420);
    ASSERT_EQ(machine->Start(device), STATUS_SUCCESS);
    PDEVICE_EXTENSION pDevExt = DevExt(device);
    // Three camera rows plus one row per converted format, e.g. 3 + 4 = 7 with both switches off.
    ASSERT_EQ(pDevExt->m_VideoRowCount, 3 + c.made.size());
    EXPECT_EQ(pDevExt->m_Pins[0].PinDescriptor.DataRangesCount, 3 + c.made.size());
    for (size_t i = 0; i < c.made.size(); ++i) {
      const FORMAT_TABLE_ENTRY& row = pDevExt->m_VideoFormats[3 + i];
      const FORMAT_TABLE_ENTRY& source = pDevExt->m_VideoFormats[c.made[i].second];
      const KS_BITMAPINFOHEADER& bitmap = pDevExt->m_VideoDataRanges[3 + i].VideoInfoHeader.bmiHeader;
      EXPECT_EQ(row.FormatCode, c.made[i].first);
      EXPECT_EQ(row.Width, source.Width);
      EXPECT_EQ(row.FormatIndex, source.FormatIndex);
      ULONG pixels = ULONG(bitmap.biWidth) * ULONG(bitmap.biHeight);
      // Code 3 rows take 3 bytes a pixel and code 4 rows 1.5; at 640x480 that is 921600 and 460800
      // bytes.
      EXPECT_EQ(bitmap.biSizeImage, row.FormatCode == 3 ? pixels * 3 : pixels * 3 / 2);
      EXPECT_EQ(bitmap.biBitCount, row.FormatCode == 3 ? 24 : 12);
    }
    machine->Remove(device);
  }
}

// The frame sizes are the camera's own 16-bit values: an RGB24 copy is offered only while its
// image size fits 32 bits (65535 x 21845 x 3 does, 65535 x 21846 x 3 does not).
TEST_F(DeviceStart, ConvertedRgb24SizesMustFitTheImageSize) {
  camera::Profile profile = ProfileWith(R"({"descriptors": {"video": {"formats": [
      {"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [333333]},
                                  {"width": 1280, "height": 720, "intervals": [333333]},
                                  {"width": 1280, "height": 960, "intervals": [333333]}]}]},
    "transport_stream": null}})");
  // Builds the raw configuration bytes so frame sizes can be patched beyond what the profile's
  // JSON would be given.
  std::vector<uint8_t> configuration = camera::BuildConfiguration(profile);
  const uint16_t heights[] = {21845, 21846};
  int patched = 0;
  bool streaming = false;
  // Walks the descriptors by their length byte; a zero length or fewer than nine bytes left ends
  // the walk, which also keeps the frame fields at offsets 5 to 8 within the buffer.
  for (size_t at = 0; at + 9 <= configuration.size() && configuration[at] != 0; at += configuration[at]) {
    if (configuration[at + 1] == camera::uvc::kDescInterface) {
      // Offset 6 of an interface descriptor is its subclass; class descriptors that follow are
      // treated as frames only while the last interface was a streaming one.
      streaming = configuration[at + 6] == camera::uvc::kSubclassStreaming;
    }
    const bool frame = streaming && configuration[at + 1] == camera::uvc::kDescCsInterface &&
                       configuration[at + 2] == camera::uvc::kVsFrameUncompressed;
    // Offset 3 is the frame index, so index 1 (640x480) is kept and frames 2 and 3 are patched.
    if (!frame || configuration[at + 3] == 1) continue;  // the 640x480 frame stays
    configuration[at + 5] = 0xFF;  // wWidth 65535
    configuration[at + 6] = 0xFF;
    // wHeight is little-endian at offsets 7 and 8: the low byte first, then the high byte.
    configuration[at + 7] = static_cast<uint8_t>(heights[patched]);
    configuration[at + 8] = static_cast<uint8_t>(heights[patched] >> 8);
    ++patched;
  }
  // Both larger frames must have been found, or the expectations below would test the unpatched
  // sizes.
  ASSERT_EQ(patched, 2);
  profile.descriptors.raw_configuration = configuration;
  camera::VirtualCamera model(profile);
  host::Device device;
  ASSERT_EQ(StartCamera(model, &device), STATUS_SUCCESS);
  PDEVICE_EXTENSION pDevExt = DevExt(device);
  std::vector<std::pair<LONG, DWORD>> rgb24;  // (height, image size) of each RGB24 row
  for (ULONG i = 0; i < pDevExt->m_VideoRowCount; ++i) {
    const KS_BITMAPINFOHEADER& bitmap = pDevExt->m_VideoDataRanges[i].VideoInfoHeader.bmiHeader;
    if (pDevExt->m_VideoFormats[i].FormatCode == STREAM_FORMAT_RGB24) rgb24.emplace_back(bitmap.biHeight, bitmap.biSizeImage);
  }
  // 65535 x 21845 x 3 = 4294836225 fits in 32 bits; 65535 x 21846 x 3 = 4295032830 does not, so
  // that frame gets no RGB24 row.
  const std::vector<std::pair<LONG, DWORD>> expected = {{480, 640u * 480u * 3u}, {21845, 65535u * 21845u * 3u}};
  EXPECT_EQ(rgb24, expected);
  // The camera's own rows are all offered.
  EXPECT_EQ(std::count_if(pDevExt->m_VideoFormats, pDevExt->m_VideoFormats + pDevExt->m_VideoRowCount,
                          [](const FORMAT_TABLE_ENTRY& row) { return row.FormatCode == STREAM_FORMAT_YUY2; }),
            3);
  machine->Remove(device);
}

TEST_F(DeviceStart, AMissingMjpegSwitchStopsTheStartOnlyWithLargeTransfers) {
  for (bool large : {true, false}) {
    SCOPED_TRACE(large);
    camera::Profile profile = ProfileWith(kSmallCamera);
    profile.chip.large_transfer = large;
    camera::VirtualCamera model(profile);
    host::Device device;
    ASSERT_EQ(machine->Plug(model, &device), STATUS_SUCCESS);
    // Deleting the key leaves only the value written next, so every other default, the MJPEG
    // switch included, is absent at the start.
    harness::nt::RegistryDeleteKey(Key(device.instance, u"DefaultSettings"));
    harness::nt::RegistrySetDword(Key(device.instance, u"DefaultSettings"), u"Disable_RGB24", 0);
    // With large transfers the missing switch fails the start; without them the same registry
    // state starts normally.
    EXPECT_EQ(machine->Start(device), large ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS);
    // A failed start keeps its camera object for the teardown, which saves nothing.
    EXPECT_EQ(DevExt(device)->m_pCaptureDevice->m_bInitialized, large ? 0 : 1);
    // Remove still runs after a failed start, exercising the teardown of a half-started device.
    machine->Remove(device);
  }
}

TEST_F(DeviceStart, DefaultsFromTheRegistryReplaceTheCamerasOwn) {
  camera::VirtualCamera model(ProfileWith(kSmallCamera));
  host::Device device;
  ASSERT_EQ(machine->Plug(model, &device), STATUS_SUCCESS);
  std::u16string defaults = Key(device.instance, u"DefaultSettings");
  harness::nt::RegistrySetDword(defaults, u"Brightness", 40);
  harness::nt::RegistrySetDword(defaults, u"AEPriorityControl", 1);
  harness::nt::RegistrySetDword(defaults, u"CIFViewAngle", 0x100);
  harness::nt::RegistrySetDword(defaults, u"SnapshotControl", 3);
  harness::nt::RegistrySetDword(defaults, u"DeNoiseMode", 5);
  ASSERT_EQ(machine->Start(device), STATUS_SUCCESS);
  PDEVICE_EXTENSION pDevExt = DevExt(device);
  // Brightness lands in slot 0 of the control defaults.
  EXPECT_EQ(pDevExt->m_ControlDefaults[0], 40);
  // The AE priority value replaces both the camera default and the control default, and both
  // fields of its control structure.
  EXPECT_EQ(pDevExt->m_CameraDefault[CONTROL_INDEX_AE_PRIORITY], 1);
  EXPECT_EQ(pDevExt->m_ControlDefaults[CONTROL_INDEX_AE_PRIORITY], 1);
  EXPECT_EQ(pDevExt->AEPriorityControl.DefaultValue, 1);
  EXPECT_EQ(pDevExt->AEPriorityControl.DeviceDefault, 1);
  EXPECT_EQ(Camera(device)->m_bCifViewAngle, 0);
  EXPECT_EQ(pDevExt->SnapshotControl.DefaultValue, 3);
  EXPECT_EQ(pDevExt->DeNoiseMode.DefaultValue, 5);
  EXPECT_EQ(pDevExt->PropertyPageControl, 0x2Fu);
}

TEST_F(DeviceStart, SavedValuesComeBackAtTheNextStart) {
  camera::VirtualCamera model(ProfileWith(kSmallCamera));
  host::Device device;
  ASSERT_EQ(StartCamera(model, &device), STATUS_SUCCESS);
  // Changing the values in memory before Stop makes the stop save these values rather than the
  // defaults.
  DevExt(device)->m_CurrentValue[0] = 77;
  DevExt(device)->Mirror.CurrentValue = 1;
  ASSERT_EQ(machine->Stop(device), STATUS_SUCCESS);  // saves
  ULONG value = 0;
  ASSERT_TRUE(RegistryGetDword(Key(device.instance, u"Settings"), u"Brightness", &value));
  EXPECT_EQ(value, 77u);
  // Clearing them in memory means that only a reload from the registry can bring 77 and 1 back.
  DevExt(device)->m_CurrentValue[0] = 0;
  DevExt(device)->Mirror.CurrentValue = 0;
  // ReinstallDriver is set to 0 before the start that is expected to load the saved values.
  harness::nt::RegistrySetDword(Key(device.instance, u"Settings"), u"ReinstallDriver", 0);
  ASSERT_EQ(machine->Start(device), STATUS_SUCCESS);  // loads
  EXPECT_EQ(DevExt(device)->m_CurrentValue[0], 77);
  EXPECT_EQ(DevExt(device)->Mirror.CurrentValue, 1);
}

// One chip profile and what its start must show: the flag, a debug line that must appear and one
// that must not.
struct ChipCase {
  const char* what;
  std::string chip_json;
  // Compared with byte 1 of a SET_CUR with control selector 3, the high byte of the register
  // address.
  UCHAR capability_high;  // where the capability bytes were read
  ULONG q9d4;
  const char* line;       // a debug line the start prints, or nullptr
  const char* absent;     // a debug line the start must not print, or nullptr
};

TEST_F(DeviceStart, ChipProbingFindsTheCapabilityRegisters) {
  const std::vector<ChipCase> cases = {
      {"0x22, VVM rom", R"("id": "0x22", "rom": "56 56 4D 30 31 32 00 00")", 0x84, 1, "pData[5]=32",
       "This is Q7A0 or Q7AR chip"},
      {"0x22, VVK rom", R"("id": "0x22", "rom": "56 56 4B 30 31 32 00 00")", 0xE0, 0,
       "This is Q7A0 or Q7AR chip", nullptr},
      // The ROM is read and printed, but names neither model.
      {"0x22, other rom", R"("id": "0x22", "rom": "41 42 43 44 45 46 00 00")", 0x84, 0, "pData[5]=46",
       "This is Q7A0 or Q7AR chip"},
      {"0x33", R"("id": "0x33")", 0x55, 0, nullptr, "pDevExt->m_ChipID == 0x22"},
      {"0x75", R"("id": "0x75")", 0xB4, 0, nullptr, "pDevExt->m_ChipID == 0x22"},
      {"0x32 with a sector table", R"("id": "0x32", "capability_sector": "0x40")", 0x44, 0, nullptr, nullptr},
      {"0x86 uses the sector table without checking it", R"("id": "0x86", "capability_sector": "0x20")", 0x24, 0,
       nullptr, nullptr},
  };
  for (const ChipCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the debug lines and, below, the bus journal makes the checks see only this case's
    // start.
    harness::nt::ClearDebugLines();
    // Wraps the case's fields into {"chip": {...}} so the rest of the profile keeps its defaults.
    camera::Profile profile = ProfileWith(std::string(R"({"chip": {)") + c.chip_json + "}}");
    camera::VirtualCamera model(profile);
    host::Device device;
    machine->Bus().GetJournal().Clear();
    ASSERT_EQ(StartCamera(model, &device), STATUS_SUCCESS);
    EXPECT_EQ(DevExt(device)->m_isQ9D4, c.q9d4);
    if (c.line) {
      EXPECT_TRUE(harness::nt::HasDebugLine(c.line)) << c.line;
    }
    if (c.absent) {
      EXPECT_FALSE(harness::nt::HasDebugLine(c.absent)) << c.absent;
    }
    // The capability reads announce the register address through the extension unit.
    bool announced = false;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      // The high byte of wValue is the control selector; a transfer with selector 3, at least
      // three data bytes and the expected high address byte counts as the announcement.
      if (t.setup.bRequest == UVC_SET_CUR && (t.setup.wValue >> 8) == 3 && t.data.size() >= 3 &&
          t.data[1] == c.capability_high) {
        announced = true;
      }
    }
    EXPECT_TRUE(announced);
    machine->Remove(device);
  }
}

TEST_F(DeviceStart, AChip15WithoutSerialFlashSetsEveryFeatureFlag) {
  camera::VirtualCamera model(ProfileWith(R"({"chip": {"id": "0x15"}})"));
  host::Device device;
  ASSERT_EQ(StartCamera(model, &device), STATUS_SUCCESS);
  PDEVICE_EXTENSION pDevExt = DevExt(device);
  EXPECT_TRUE(harness::nt::HasDebugLine("Serial flash doesn't exist!!"));
  // Every capability byte reads 0xFF, and each feature flag below follows from that.
  for (UCHAR b : pDevExt->m_CapabilityBytes) EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(pDevExt->m_NoXuAuxLed, 1);
  EXPECT_EQ(pDevExt->m_NoXuWbComponent, 1);
  EXPECT_EQ(pDevExt->m_NoXuWbComponentAuto, 1);
  EXPECT_EQ(pDevExt->m_NoXuPrivacy, 1);
  EXPECT_EQ(pDevExt->m_CapabilityBit2, 4);
}

// The instance counter lives as long as the driver, so the numbers are taken relative to the
// first start here: earlier starts in the same process have used some already.
TEST_F(DeviceStart, InstanceNumbersAreNeverReusedAndTheLastStopClearsTheIndex) {
  camera::VirtualCamera first_model, second_model, third_model;
  host::Device first, second, third;
  ASSERT_EQ(StartCamera(first_model, &first), STATUS_SUCCESS);
  ASSERT_EQ(StartCamera(second_model, &second), STATUS_SUCCESS);
  // Later numbers are compared with base, so the test holds however many starts ran before it in
  // the process.
  const ULONG base = DevExt(first)->m_pCaptureDevice->m_InstanceIndex;
  ASSERT_GE(base, 1u);
  EXPECT_EQ(DevExt(second)->m_pCaptureDevice->m_InstanceIndex, base + 1);
  // Each started instance has a value named "ii" plus four digits, e.g. base 7 gives "ii0007".
  auto entry = [](ULONG instance) { return u"ii" + ZeroPadded(instance, 4); };
  auto names = harness::nt::RegistryValueNames(kPrivateKey);
  EXPECT_NE(std::find(names.begin(), names.end(), entry(base)), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), entry(base + 1)), names.end());
  ASSERT_EQ(machine->Remove(first), STATUS_SUCCESS);
  names = harness::nt::RegistryValueNames(kPrivateKey);
  // Removing one device deletes its own entry, while the shared InstanceIndex stays as long as
  // another device lives.
  EXPECT_EQ(std::find(names.begin(), names.end(), entry(base)), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), u"InstanceIndex"), names.end());
  ASSERT_EQ(StartCamera(third_model, &third), STATUS_SUCCESS);
  // The third start gets base + 2, not the freed base.
  EXPECT_EQ(DevExt(third)->m_pCaptureDevice->m_InstanceIndex, base + 2);
  ASSERT_EQ(machine->Remove(second), STATUS_SUCCESS);
  ASSERT_EQ(machine->Remove(third), STATUS_SUCCESS);
  names = harness::nt::RegistryValueNames(kPrivateKey);
  // Once the last device is removed the key holds no values at all, InstanceIndex included.
  EXPECT_TRUE(names.empty());
}

TEST_F(DeviceStart, StartStopCyclesLeaveNothingBehind) {
  camera::VirtualCamera model;
  host::Device device;
  ASSERT_EQ(StartCamera(model, &device), STATUS_SUCCESS);
  // Taken after the first start, so restarts must allocate exactly as many live blocks as they
  // free.
  size_t blocks_after_first_start = harness::nt::LivePool().size();
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_EQ(machine->Stop(device), STATUS_SUCCESS);
    // Starting at 1 means a read that leaves it untouched fails the check for 0.
    ULONG active = 1;
    ASSERT_TRUE(RegistryGetDword(Key(device.instance, u"Settings"), u"USBActive", &active));
    EXPECT_EQ(active, 0u);
    ASSERT_EQ(machine->Start(device), STATUS_SUCCESS);
    EXPECT_EQ(harness::nt::LivePool().size(), blocks_after_first_start);
  }
  // Restarting does not register another device interface.
  EXPECT_EQ(harness::nt::DeviceInterfaces().size(), 1u);
}

TEST_F(DeviceStart, EveryFailingAllocationAtStartIsCleanedUp) {
  RecycledPool recycled;
  // Count the allocations of one start, then fail each in turn.
  uint64_t allocations = 0;
  {
    camera::VirtualCamera model;
    host::Device device;
    ASSERT_EQ(machine->Plug(model, &device), STATUS_SUCCESS);
    uint64_t before = harness::nt::PoolAllocationCount();
    ASSERT_EQ(machine->Start(device), STATUS_SUCCESS);
    // The difference counts only the start's allocations, not those made by Plug.
    allocations = harness::nt::PoolAllocationCount() - before;
    machine->Remove(device);
  }
  // Guards against a count so small that the loop below would test little.
  ASSERT_GT(allocations, 10u);
  // The bus keeps each unplugged device object until it goes itself: count the rest.
  auto live = [] {
    size_t n = 0;
    for (const auto& block : harness::nt::LivePool()) n += block.tag != 'oveD';
    return n;
  };
  // Taken after the counting run, so each faulted start must return the pool to the same state.
  size_t baseline = live();
  for (uint64_t nth = 1; nth <= allocations; ++nth) {
    SCOPED_TRACE(nth);
    camera::VirtualCamera model;
    host::Device device;
    ASSERT_EQ(machine->Plug(model, &device), STATUS_SUCCESS);
    // Only the nth allocation fails; earlier ones succeed, so each run fails at a different step
    // of the start.
    harness::nt::FailNthAllocation(nth);
    NTSTATUS status = machine->Start(device);
    // Faults are cleared before Remove so the teardown's own allocations do not fail.
    harness::nt::ClearPoolFaults();
    // A start may get past a failed allocation and succeed; any status other than these two fails
    // the case.
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES) << std::hex << status;
    machine->Remove(device);
    EXPECT_EQ(live(), baseline);
  }
}

TEST_F(DeviceStart, EveryFailingRequestAtStartIsCleanedUp) {
  RecycledPool recycled;
  // Count the USB requests of one start, then fail each in turn, stalled by the camera.
  uint64_t requests = 0;
  {
    camera::VirtualCamera model;
    host::Device device;
    ASSERT_EQ(machine->Plug(model, &device), STATUS_SUCCESS);
    // The journal's length before Start is subtracted, so the count covers the start's requests
    // only.
    uint64_t before = machine->Bus().GetJournal().Transfers().size();
    ASSERT_EQ(machine->Start(device), STATUS_SUCCESS);
    requests = machine->Bus().GetJournal().Transfers().size() - before;
    machine->Remove(device);
  }
  ASSERT_GT(requests, 10u);
  auto live = [] {
    size_t n = 0;
    for (const auto& block : harness::nt::LivePool()) n += block.tag != 'oveD';
    return n;
  };
  size_t baseline = live();
  for (uint64_t nth = 1; nth <= requests; ++nth) {
    SCOPED_TRACE(nth);
    camera::VirtualCamera model;
    host::Device device;
    ASSERT_EQ(machine->Plug(model, &device), STATUS_SUCCESS);
    // The nth USB request is answered with a stall, giving one run for each request of the start.
    machine->Bus().FailNthUrb(nth, USBD_STATUS_STALL_PID);
    NTSTATUS status = machine->Start(device);
    // Cleared before Remove so the teardown's requests reach the camera normally.
    machine->Bus().ClearFaults();
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES) << std::hex << status;
    machine->Remove(device);
    EXPECT_EQ(live(), baseline);
  }
}

}  // namespace

// A camera with a built-in microphone: the bus gives the driver only the video function, and
// the camera answers the driver's control requests on its video control interface.
TEST_F(DeviceStart, ACameraWithAMicrophoneAnswersItsControls) {
  camera::VirtualCamera model(ProfileWith(R"({"descriptors": {"microphone": true}})"));
  host::Device device;
  ASSERT_EQ(StartCamera(model, &device), STATUS_SUCCESS);
  CUsbCamera* camera = Camera(device);
  // The microphone's interfaces are not counted; the driver sees only the three video-side
  // interfaces.
  EXPECT_EQ(camera->m_InterfaceCount, 3) << "video control, video and transport-stream streaming";
  // Selector 2 in the high byte of wValue and wIndex 0x0200, which places entity 2 in the high
  // byte and interface 0 in the low byte.
  for (UCHAR request : {UVC_GET_CUR, UVC_GET_MIN, UVC_GET_MAX, UVC_GET_DEF}) {
    // Starts at -1 so the request must write the buffer for every value read.
    SHORT value = -1;
    EXPECT_EQ(camera->UvcControlRequest(request, 0x02 << 8, 0x0200, &value, sizeof(value), TRUE), STATUS_SUCCESS)
        << "brightness, request " << int{request};
  }
  KS_VIDEOINFOHEADER header{};
  // 333333 units of 100 ns, a frame about every 33.3 ms, matching the 640x480 frame's interval.
  header.AvgTimePerFrame = 333333;
  header.bmiHeader.biWidth = 640;
  header.bmiHeader.biHeight = 480;
  header.bmiHeader.biCompression = 0x32595559;
  // The driver must find this size and interval among the camera's formats and select it.
  EXPECT_EQ(camera->SelectVideoFormat(&header), STATUS_SUCCESS);
  machine->Remove(device);
}
