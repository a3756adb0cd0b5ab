// The UVC descriptor parser: the built-in camera's tables, the frame-interval list, data
// ranges, still rows, extension units, alternate-setting tables, the still-pin switch, and
// descriptor sets that lie about their lengths and counts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../support/driver_fixture.h"
#include "camera/descriptor_builder.h"
#include "camera/virtual_camera.h"
#include "property_sets.h"
#include "uvc_descriptors.h"

namespace {

using camera::DescriptorBuilder;
namespace uvc = camera::uvc;

// Tests for the driver's UVC descriptor parser. The parser fills the device extension's format
// rows, frame-interval list, data ranges, still rows, extension-unit table, property sets and
// alternate-setting tables. Each test starts the built-in virtual camera through the fixture. It
// then reruns ParseUvcDescriptors on a descriptor set and reads the tables back. The set is either
// the camera's own or one assembled with DescriptorBuilder and the raw-byte helpers. Every parse
// rebuilds the same shared tables from empty, so a test only sees its last parse. The bounds test
// feeds one malformed set after another into that same fixture. The still-pin test plugs its own
// camera models instead.
constexpr ULONG kYuy2 = 0x32595559;
constexpr ULONG kMjpg = 0x47504A4D;
constexpr uint8_t kXuId = 3;  // the virtual camera answers GET_LEN on this unit (selectors 3, 6, 9)
// Bit k of a bmControls mask stands for selector k+1, as the 0x105 case below (selectors 1, 3 and
// 9) shows, so this mask declares selectors 3 and 6.
constexpr uint32_t kXuSelectors3And6 = (1u << 2) | (1u << 5);

// The start of every odd set: the configuration, a video-control interface with its header.
DescriptorBuilder ControlPart() {
  DescriptorBuilder b;
  // The header's clock frequency, 48000000, is what m_dwClockFrequency reads back after a parse.
  b.Config().Interface(0, 0, 0, uvc::kSubclassControl).VcHeader(48000000, {1});
  return b;
}

// A set with one video-streaming interface; `formats` adds formats and frames after its header.
std::vector<uint8_t> StreamingSet(const std::function<void(DescriptorBuilder&)>& formats, uint8_t still_method = 1) {
  DescriptorBuilder b = ControlPart();
  // still_method becomes the stream's still capture method: a reparse with the default 1 leaves
  // m_StillCaptureMethod at 1, while the built-in camera gives 2.
  b.Interface(1, 0, 0, uvc::kSubclassStreaming).VsInputHeader(0x81, 2, still_method);
  formats(b);
  return b.Finish();
}

// Builds one class descriptor by patching bLength after the body is appended, so it counts itself
// and the type byte: a 3-byte body gives bLength 5. Callers that append more bytes afterwards must
// patch byte 0 again, as the frame-based and extension-unit cases do.
std::vector<uint8_t> Descriptor(uint8_t type, std::vector<uint8_t> body) {
  std::vector<uint8_t> d{0, type};
  d.insert(d.end(), body.begin(), body.end());
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// Writes wTotalLength, the little-endian 16-bit field at bytes 2-3, without changing the buffer
// size, so a set can claim fewer bytes than it holds: total 0x123 gives bytes 0x23 and 0x01.
void SetTotalLength(std::vector<uint8_t>& config, size_t total) {
  config[2] = static_cast<uint8_t>(total);
  config[3] = static_cast<uint8_t>(total >> 8);
}

// Fixture holding the built-in camera model and its started device. It keeps direct pointers to
// the device extension and the CUsbCamera, so each test can rerun the parser and inspect its
// output.
class UvcDescriptors : public DriverTest {
 protected:
  // A started camera whose tables are then rebuilt by the parser alone, so that what later
  // start-up steps add to them does not show.
  void StartDefault() {
    ASSERT_NO_FATAL_FAILURE(PlugAndStart(default_camera, &device));
    pDevExt = DevExt(device);
    camera = Camera(device);
    ASSERT_NE(camera, nullptr);
    // Clearing the journal here means that GetLenSelectors sees only the transfers made by later
    // parses.
    machine->Bus().GetJournal().Clear();
    Parse(default_camera.descriptors().configuration);
  }

  // Teardown frees what the start built for the tables it saw: give it those tables back.
  void TearDown() override {
    // camera stays null in tests that never call StartDefault, such as the still-pin test, so the
    // reparse is skipped there.
    if (camera) Parse(default_camera.descriptors().configuration);
    DriverTest::TearDown();
  }

  // Plugs and starts a camera, with StillPin_Enable in its DefaultSettings key when given.
  void PlugAndStart(usbsim::DeviceModel& model, host::Device* d, std::optional<ULONG> still_pin = std::nullopt) {
    ASSERT_EQ(machine->Plug(model, d), STATUS_SUCCESS);
    if (still_pin) {
      // The value is written after Plug and before Start, into this device instance's driver key,
      // so it is already present when start-up runs.
      harness::nt::RegistrySetDword(host::Machine::DriverKeyPath(d->instance) + u"\\DefaultSettings",
                                    u"StillPin_Enable", *still_pin);
    }
    ASSERT_EQ(machine->Start(*d), STATUS_SUCCESS);
  }

  // Parses `config` from an exactly sized pool buffer, so that any read past it is caught.
  void Parse(const std::vector<uint8_t>& config) {
    // The buffer is freed straight after the call, so nothing the parser keeps may point into it.
    void* buffer = ExAllocatePoolWithTag(NonPagedPoolNx, config.size(), 'tsDU');
    ASSERT_NE(buffer, nullptr);
    std::memcpy(buffer, config.data(), config.size());
    camera->ParseUvcDescriptors(static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer));
    ExFreePoolWithTag(buffer, 'tsDU');
  }

  // Collects the control selector of every GET_LEN request in journal order. The selector is the
  // high byte of wValue, so 0x0300 yields 3. Repeats are kept, so a selector asked once per unit
  // shows once per unit.
  std::vector<uint16_t> GetLenSelectors() {
    std::vector<uint16_t> selectors;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      if (t.setup.bRequest == uvc::kGetLen) selectors.push_back(static_cast<uint16_t>(t.setup.wValue >> 8));
    }
    return selectors;
  }

  camera::VirtualCamera default_camera;
  host::Device device;
  // Set by StartDefault; the tables every test reads.
  PDEVICE_EXTENSION pDevExt = nullptr;
  // Null until StartDefault finds the camera; TearDown uses it to decide whether to reparse.
  CUsbCamera* camera = nullptr;
};

// Takes only the first IntervalCount entries of the row, so unused slots are not compared.
std::vector<LONGLONG> Intervals(const FORMAT_TABLE_ENTRY& row) {
  return std::vector<LONGLONG>(row.Intervals, row.Intervals + row.IntervalCount);
}

// ---------------------------------------------------------------------------------------
// The built-in camera.

TEST_F(UvcDescriptors, TheBuiltInCameraFillsItsFormatTables) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  // YUY2: 640x480 (4 intervals), five sizes of 3, 800x600 (4), 1280x720 (2); MJPEG: 9 sizes of 3.
  EXPECT_EQ(pDevExt->m_VideoRowCount, 52u);
  // One row per discrete interval: 4 + 5·3 + 4 + 2 = 25 YUY2 rows and 9·3 = 27 MJPEG rows make 52.
  // The YUY2 rows place 4·4 + 15·3 + 4·4 + 2·2 = 81 intervals.
  EXPECT_EQ(pDevExt->m_VideoRows, 52);
  const FORMAT_TABLE_ENTRY& first = pDevExt->m_VideoFormats[0];
  EXPECT_EQ(first.FormatIndex, 1);
  EXPECT_EQ(first.FrameIndex, 1);
  EXPECT_EQ(first.Width, 640);
  EXPECT_EQ(first.Height, 480);
  EXPECT_EQ(first.FourCC, kYuy2);
  EXPECT_EQ(first.FrameSize, 640u * 480 * 2);
  EXPECT_EQ(first.FormatCode, ULONG{STREAM_FORMAT_YUY2});
  EXPECT_EQ(Intervals(first), (std::vector<LONGLONG>{333333, 666666, 1000000, 2000000}));
  // Rows 1-3 are byte-identical to row 0, so the rows of one frame share its whole interval list
  // and differ in nothing else.
  for (int r = 1; r < 4; ++r) EXPECT_EQ(std::memcmp(&pDevExt->m_VideoFormats[r], &first, sizeof(first)), 0) << r;
  // Row 23 is the first row of the 1280x720 frame (frame index 8), after 4 + 15 + 4 = 23 earlier
  // rows.
  const FORMAT_TABLE_ENTRY& hd = pDevExt->m_VideoFormats[23];
  EXPECT_EQ(hd.Width, 1280);
  EXPECT_EQ(hd.FrameIndex, 8);
  EXPECT_EQ(Intervals(hd), (std::vector<LONGLONG>{1000000, 2000000}));
  // Row 25 is the first MJPEG row, right after the 25 YUY2 rows.
  const FORMAT_TABLE_ENTRY& mjpeg = pDevExt->m_VideoFormats[25];
  EXPECT_EQ(mjpeg.FormatIndex, 2);
  EXPECT_EQ(mjpeg.FrameIndex, 1);
  EXPECT_EQ(mjpeg.FourCC, kMjpg);
  EXPECT_EQ(mjpeg.FormatCode, ULONG{STREAM_FORMAT_MJPEG});
  // Row 51 is the last of the 52 rows, and row 52 past it stays zeroed.
  EXPECT_EQ(pDevExt->m_VideoFormats[51].Width, 1920);
  EXPECT_EQ(pDevExt->m_VideoFormats[52].Width, 0);

  // Eight uncompressed frames (1 + 5 + 1 + 1) are counted once each, whatever their interval
  // counts.
  EXPECT_EQ(pDevExt->m_UncompressedFrameCount, 8);
  EXPECT_EQ(pDevExt->m_DefaultFrameIndex, 1);
  EXPECT_EQ(pDevExt->m_MjpegDefaultIndex, 0);
  EXPECT_EQ(pDevExt->m_StillCaptureMethod, 2);
  EXPECT_EQ(pDevExt->m_NumInterfaces, 3);
  EXPECT_EQ(pDevExt->m_dwClockFrequency, 48000000u);
  // 25 YUY2 rows placing 81 intervals; MJPEG rows follow them but leave the length alone.
  EXPECT_EQ(pDevExt->m_FrameIntervalListLength, 81u);
}

TEST_F(UvcDescriptors, TheBuiltInCameraFillsStillRowsUnitsAndTheTransportStream) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  // Two YUY2 still patterns and three MJPEG ones give five rows.
  ASSERT_EQ(pDevExt->m_StillRowCount, 5u);
  EXPECT_EQ(pDevExt->m_StillRows, 5);
  EXPECT_EQ(pDevExt->StillPin_Enable, 1u);
  struct Still {
    uint8_t format, pattern;
    uint16_t width, height;
    ULONG fourcc, size, code;
  };
  // FrameIndex holds the pattern's 1-based position. FrameSize is width·height·2 for YUY2 and
  // width·height·3 for MJPEG, so the 640x480 MJPEG still gives 921600.
  const Still expected[] = {{1, 1, 640, 480, kYuy2, 640 * 480 * 2, 1},    {1, 2, 1280, 720, kYuy2, 1280 * 720 * 2, 1},
                            {2, 1, 640, 480, kMjpg, 640 * 480 * 3, 2},    {2, 2, 1280, 720, kMjpg, 1280 * 720 * 3, 2},
                            {2, 3, 1920, 1080, kMjpg, 1920 * 1080 * 3, 2}};
  for (int r = 0; r < 5; ++r) {
    const FORMAT_TABLE_ENTRY& row = pDevExt->m_StillFormats[r];
    SCOPED_TRACE(r);
    EXPECT_EQ(row.FormatIndex, expected[r].format);
    EXPECT_EQ(row.FrameIndex, expected[r].pattern);
    EXPECT_EQ(row.Width, expected[r].width);
    EXPECT_EQ(row.Height, expected[r].height);
    EXPECT_EQ(row.FourCC, expected[r].fourcc);
    EXPECT_EQ(row.FrameSize, expected[r].size);
    EXPECT_EQ(row.FormatCode, expected[r].code);
    // Still rows carry no frame intervals, and their data range's SampleSize equals the row's
    // FrameSize.
    EXPECT_EQ(row.IntervalCount, 0);
    EXPECT_EQ(pDevExt->m_StillDataRanges[r].DataRange.SampleSize, expected[r].size);
  }

  EXPECT_EQ(pDevExt->m_CameraTerminalId, 1);
  EXPECT_EQ(pDevExt->m_ProcessingUnitId, 2);
  // The camera terminal declares three control bytes: the fourth byte read is not its own.
  const auto& config = default_camera.descriptors().configuration;
  // Walks the raw set by bLength to find the camera terminal, a class-interface descriptor with
  // the input-terminal subtype. The loop runs only while length, type and subtype bytes remain.
  for (size_t at = 0; at + 2 < config.size(); at += config[at]) {
    if (config[at + 1] != uvc::kDescCsInterface || config[at + 2] != uvc::kVcInputTerminal) continue;
    EXPECT_EQ(config[at], 18);
    // Bytes 15-17 are the terminal's three control bytes, assembled little-endian. With bLength
    // 18, a fourth byte would belong to the next descriptor.
    EXPECT_EQ(pDevExt->m_CameraTerminalControls, config[at + 15] | config[at + 16] << 8 | config[at + 17] << 16);
  }
  EXPECT_NE(pDevExt->m_ProcessingUnitControls, 0u);

  const EXTENSION_UNIT_TABLE& xu = pDevExt->m_ExtensionUnits;
  ASSERT_EQ(xu.Count, 1);
  EXPECT_EQ(xu.UnitId[0], kXuId);
  EXPECT_EQ(xu.Guid[0], GUID_DEFAULT_XU);
  // ControlLength is indexed by selector minus one: [2] is selector 3 and [5] is selector 6.
  EXPECT_EQ(xu.ControlLength[0][2], uvc::kXuRegisterLength);
  EXPECT_EQ(xu.ControlLength[0][5], uvc::kXuCommandLength);
  EXPECT_EQ(xu.ControlLength[0][8 - 1], 0);  // selector 9 lies beyond bits 0-7
  EXPECT_TRUE(camera->m_bLowLightProbe);
  // The unit's property set is appended at index PROPERTY_SET_COUNT, just past the fixed sets. Its
  // Set pointer points at the GUID stored in the unit table.
  const KSPROPERTY_SET& set = pDevExt->m_PropertySets[PROPERTY_SET_COUNT];
  EXPECT_EQ(set.Set, &xu.Guid[0]);
  ASSERT_EQ(set.PropertiesCount, 2u);
  // One item for each selector whose GET_LEN answered, 3 and 6, in selector order.
  EXPECT_EQ(set.PropertyItem[0].PropertyId, 3u);
  EXPECT_EQ(set.PropertyItem[1].PropertyId, 6u);
  for (ULONG i = 0; i < 2; ++i) {
    EXPECT_EQ(set.PropertyItem[i].MinProperty, 24u);
    EXPECT_EQ(set.PropertyItem[i].MinData, 0u);
    EXPECT_EQ(set.PropertyItem[i].SerializedSize, 4u);
    EXPECT_EQ(set.PropertyItem[i].GetPropertyHandler, &FilterPropertyGet);
    EXPECT_EQ(set.PropertyItem[i].SetPropertyHandler, &FilterPropertySet);
  }
  // The node's property set is a byte-for-byte copy of the filter's set.
  EXPECT_EQ(std::memcmp(&pDevExt->m_NodePropertySets[0], &set, sizeof(set)), 0);

  // The camera's transport-stream format fills its own data range, separate from the video rows.
  EXPECT_TRUE(pDevExt->m_bTsFormatPresent);
  const KS_DATARANGE_VIDEO& ts = pDevExt->m_TsDataRange;
  EXPECT_EQ(ts.DataRange.FormatSize, 64u);
  EXPECT_EQ(ts.DataRange.SampleSize, 0x10000000u);
  EXPECT_EQ(ts.DataRange.MajorFormat, KSDATAFORMAT_TYPE_STREAM);
  EXPECT_EQ(ts.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT);
  EXPECT_EQ(ts.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_NONE);
  EXPECT_EQ(ts.VideoInfoHeader.bmiHeader.biCompression, 0x34363248u);  // "H264"
}

TEST_F(UvcDescriptors, TheBuiltInCameraFillsItsAlternateSettingTablesAndCounts) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  struct Alt {
    uint8_t setting;
    ULONG packet;
    uint8_t transactions;
  };
  // wMaxPacketSize 0x80, 0x200, 0x400, 0xB00, 0xC00, 0x1400 after an empty setting 0.
  const Alt video[] = {{0, 0, 0}, {1, 0x80, 1}, {2, 0x200, 1}, {3, 0x400, 1}, {4, 0x300, 2}, {5, 0x400, 2}, {6, 0x400, 3}};
  // Each wMaxPacketSize splits into a packet size (bits 0-10) and extra transactions (bits 11-12).
  // 0xB00 gives 0x300 with one extra, so 2 transactions; 0x1400 gives 0x400 with two extra, so 3.
  // Setting 0 has no endpoint and counts 0.
  ASSERT_EQ(g_VideoAltSettingCount, 7u);
  for (int k = 0; k < 7; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(g_VideoAltSettings[k].AlternateSetting, video[k].setting);
    EXPECT_EQ(g_VideoAltSettings[k].PacketSize, video[k].packet);
    EXPECT_EQ(g_VideoAltSettings[k].Transactions, video[k].transactions);
  }
  // The entry after the last setting stays empty.
  EXPECT_EQ(g_VideoAltSettings[7].Transactions, 0);
  // Interface 2's settings fill the transport-stream table the same way, and its entry 3 stays
  // empty.
  EXPECT_EQ(g_TsAltSettings[1].PacketSize, 0x200u);
  EXPECT_EQ(g_TsAltSettings[2].PacketSize, 0x400u);
  EXPECT_EQ(g_TsAltSettings[3].Transactions, 0);
  // The interrupt endpoint of the video-control interface belongs to no table.
  EXPECT_EQ(g_VideoAltSettings[0].PacketSize, 0u);

  // Still pin and transport stream both present: two pins until the format switches add the third.
  EXPECT_EQ(pDevExt->m_FilterDescriptor.PinDescriptorsCount, 2u);
  // One property set beyond the fixed ones, for the camera's single extension unit.
  EXPECT_EQ(pDevExt->m_FilterAutomation.PropertySetsCount, ULONG{PROPERTY_SET_COUNT} + 1);
}

TEST_F(UvcDescriptors, VideoDataRangesDescribeEachRowAndInterval) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  const KS_DATARANGE_VIDEO& r0 = pDevExt->m_VideoDataRanges[0];
  EXPECT_EQ(r0.DataRange.FormatSize, 296u);
  EXPECT_EQ(r0.DataRange.Flags, 0u);
  EXPECT_EQ(r0.DataRange.SampleSize, 640u * 480 * 2);
  EXPECT_EQ(r0.DataRange.MajorFormat, KSDATAFORMAT_TYPE_VIDEO);
  EXPECT_EQ(r0.DataRange.SubFormat, MEDIASUBTYPE_YUY2);
  EXPECT_EQ(r0.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO);
  EXPECT_EQ(r0.bFixedSizeSamples, 1);
  EXPECT_EQ(r0.bTemporalCompression, 0);
  EXPECT_EQ(r0.StreamDescriptionFlags, ULONG{KS_VIDEOSTREAM_CAPTURE});
  EXPECT_EQ(r0.ConfigCaps.guid, KSDATAFORMAT_SPECIFIER_VIDEOINFO);
  EXPECT_EQ(r0.ConfigCaps.InputSize.cx, 640);
  EXPECT_EQ(r0.ConfigCaps.MaxOutputSize.cy, 480);
  EXPECT_EQ(r0.ConfigCaps.OutputGranularityX, 1);
  // The frame-interval bounds span the frame's shortest and longest interval.
  EXPECT_EQ(r0.ConfigCaps.MinFrameInterval, 333333);
  EXPECT_EQ(r0.ConfigCaps.MaxFrameInterval, 2000000);
  // Bit rate = bytes per frame · 8 · 10^7 / interval, in 100-ns units, computed in 64 bits because
  // the product exceeds 32 bits. 614400·8·10^7 / 333333 gives the maximum; dividing by 2000000
  // gives the minimum.
  const ULONG maxBitRate = static_cast<ULONG>(uint64_t{640 * 480 * 2} * 8 * 10000000 / 333333);
  const ULONG minBitRate = static_cast<ULONG>(uint64_t{640 * 480 * 2} * 8 * 10000000 / 2000000);
  EXPECT_EQ(r0.ConfigCaps.MinBitsPerSecond, static_cast<LONG>(minBitRate));
  EXPECT_EQ(r0.ConfigCaps.MaxBitsPerSecond, static_cast<LONG>(maxBitRate));
  EXPECT_EQ(r0.VideoInfoHeader.dwBitRate, maxBitRate);
  const KS_BITMAPINFOHEADER& bmi = r0.VideoInfoHeader.bmiHeader;
  EXPECT_EQ(bmi.biSize, 40u);
  EXPECT_EQ(bmi.biWidth, 640);
  EXPECT_EQ(bmi.biHeight, 480);
  EXPECT_EQ(bmi.biPlanes, 1);
  EXPECT_EQ(bmi.biBitCount, 16);
  EXPECT_EQ(bmi.biCompression, kYuy2);
  EXPECT_EQ(bmi.biSizeImage, 640u * 480 * 2);
  // The four rows of one frame differ only in AvgTimePerFrame.
  const LONGLONG expected[] = {333333, 666666, 1000000, 2000000};
  // Each row's range is copied, row 0's AvgTimePerFrame is put back, and the bytes are compared,
  // so any other difference fails.
  for (int r = 0; r < 4; ++r) {
    KS_DATARANGE_VIDEO copy = pDevExt->m_VideoDataRanges[r];
    EXPECT_EQ(copy.VideoInfoHeader.AvgTimePerFrame, expected[r]);
    copy.VideoInfoHeader.AvgTimePerFrame = r0.VideoInfoHeader.AvgTimePerFrame;
    EXPECT_EQ(std::memcmp(&copy, &r0, sizeof(copy)), 0) << r;
  }
  const KS_DATARANGE_VIDEO& mjpeg = pDevExt->m_VideoDataRanges[25];
  EXPECT_EQ(mjpeg.DataRange.SubFormat, MEDIASUBTYPE_MJPG);
  EXPECT_EQ(mjpeg.bFixedSizeSamples, 0);
  EXPECT_EQ(mjpeg.VideoInfoHeader.bmiHeader.biBitCount, 24);
  EXPECT_EQ(mjpeg.VideoInfoHeader.bmiHeader.biCompression, kMjpg);
  // For MJPEG, dwBitRate is the sum of the minimum and maximum bits per second, whereas for YUY2
  // it equals the maximum.
  EXPECT_EQ(mjpeg.VideoInfoHeader.dwBitRate,
            static_cast<ULONG>(mjpeg.ConfigCaps.MinBitsPerSecond) + static_cast<ULONG>(mjpeg.ConfigCaps.MaxBitsPerSecond));

  const KS_DATARANGE_VIDEO& still = pDevExt->m_StillDataRanges[4];  // MJPEG 1920x1080
  EXPECT_EQ(still.DataRange.SubFormat, MEDIASUBTYPE_MJPG);
  // Still ranges are fixed-size even for MJPEG and carry no stream-description flags or interval
  // bounds.
  EXPECT_EQ(still.bFixedSizeSamples, 1);
  EXPECT_EQ(still.StreamDescriptionFlags, 0u);
  EXPECT_EQ(still.ConfigCaps.MinOutputSize.cx, 1920);
  EXPECT_EQ(still.ConfigCaps.MinFrameInterval, 0);
  EXPECT_EQ(still.ConfigCaps.MaxBitsPerSecond, 0);
  // The still bit rate uses 16 bits per pixel although the MJPEG still's header says 24.
  // AvgTimePerFrame is 10000000, one second in 100-ns units.
  EXPECT_EQ(still.VideoInfoHeader.dwBitRate, 1920u * 1080 * 16);
  EXPECT_EQ(still.VideoInfoHeader.AvgTimePerFrame, 10000000);
  EXPECT_EQ(still.VideoInfoHeader.bmiHeader.biBitCount, 24);
  EXPECT_EQ(still.VideoInfoHeader.bmiHeader.biSizeImage, 1920u * 1080 * 3);
  // A YUY2 still keeps 16 bits per pixel.
  EXPECT_EQ(pDevExt->m_StillDataRanges[0].VideoInfoHeader.bmiHeader.biBitCount, 16);
}

// ---------------------------------------------------------------------------------------
// Odd sets that the parser must read as they are.

TEST_F(UvcDescriptors, FramesGiveOneRowPerDiscreteIntervalAndTheListPutsTheDefaultFirst) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  // Frames 1-3 give 2 + 3 + 1 = 6 YUY2 rows, frame 4 gives none, and the MJPEG frame gives one: 7
  // rows.
  Parse(StreamingSet([](DescriptorBuilder& b) {
    b.UncompressedFormat(1, uvc::kGuidYuy2, 16, 1);
    b.Frame(false, 1, 320, 240, {333333, 666666});
    b.Frame(false, 2, 640, 480, {333333, 666666, 1000000});
    b.Frame(false, 3, 160, 120, {2000000});
    b.Frame(false, 4, 800, 600, {});  // continuous intervals: no row
    b.MjpegFormat(2, 1);
    b.Frame(true, 1, 640, 480, {500000});
  }));
  ASSERT_EQ(pDevExt->m_VideoRowCount, 7u);
  EXPECT_EQ(Intervals(pDevExt->m_VideoFormats[0]), (std::vector<LONGLONG>{333333, 666666}));
  EXPECT_EQ(std::memcmp(&pDevExt->m_VideoFormats[0], &pDevExt->m_VideoFormats[1], sizeof(FORMAT_TABLE_ENTRY)), 0);
  EXPECT_EQ(pDevExt->m_VideoFormats[2].Width, 640);
  // Row 5 is frame 3, after frame 1's 2 rows and frame 2's 3.
  EXPECT_EQ(pDevExt->m_VideoFormats[5].Width, 160);
  EXPECT_EQ(pDevExt->m_VideoFormats[6].FourCC, kMjpg);

  // Row 0 waits; row 1 (the default index) goes first and row 0 follows it; later rows append.
  const LONGLONG a0 = 333333, a1 = 666666, b2 = 1000000;
  // Reads 19 entries: the 15 placed (4 + 9 + 1 + 1) and four more to show that the rest stays 0.
  const std::vector<LONGLONG> list(pDevExt->m_FrameIntervalList, pDevExt->m_FrameIntervalList + 19);
  EXPECT_EQ(list, (std::vector<LONGLONG>{a0, a1, a0, a1,              // rows 1, 0
                                         a0, a1, b2, a0, a1, b2, a0, a1, b2,  // rows 2-4
                                         2000000,                     // row 5
                                         500000,                      // row 6 (MJPEG)
                                         0, 0, 0, 0}));
  // After the leading 0, each entry is the list position reached once one more row is placed: 2,
  // 4, then +3 three times, then +1 and +1.
  const std::vector<int> ends(pDevExt->m_FrameIntervalEnd, pDevExt->m_FrameIntervalEnd + 9);
  EXPECT_EQ(ends, (std::vector<int>{0, 2, 4, 7, 10, 13, 14, 15, 0}));
  EXPECT_EQ(pDevExt->m_FrameIntervalListLength, 14u);  // MJPEG rows do not count
}

// A camera with only MJPEG: its format's own default frame index says which row's intervals
// lead the list (compared with the global row number), whatever that index is.
TEST_F(UvcDescriptors, AnMjpegOnlyCameraPutsItsOwnDefaultFrameFirst) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  struct Case {
    uint8_t defaultFrame;
    std::vector<LONGLONG> list;
  };
  // Whichever frame is the default, its row's interval leads, and the other rows follow in frame
  // order.
  const Case cases[] = {
      {1, {500000, 333333, 1000000}},
      {2, {333333, 500000, 1000000}},
      {3, {1000000, 500000, 333333}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.defaultFrame));
    Parse(StreamingSet([&](DescriptorBuilder& b) {
      b.MjpegFormat(1, c.defaultFrame);
      b.Frame(true, 1, 640, 480, {500000});
      b.Frame(true, 2, 1280, 720, {333333});
      b.Frame(true, 3, 320, 240, {1000000});
    }));
    ASSERT_EQ(pDevExt->m_VideoRowCount, 3u);
    EXPECT_EQ(pDevExt->m_VideoFormats[0].Width, 640);  // the rows stay in frame order
    EXPECT_EQ(pDevExt->m_VideoFormats[1].Width, 1280);
    EXPECT_EQ(pDevExt->m_VideoFormats[2].Width, 320);
    std::vector<LONGLONG> list(pDevExt->m_FrameIntervalList, pDevExt->m_FrameIntervalList + 4);
    std::vector<LONGLONG> expected = c.list;
    expected.push_back(0);
    EXPECT_EQ(list, expected);
    const std::vector<int> ends(pDevExt->m_FrameIntervalEnd, pDevExt->m_FrameIntervalEnd + 5);
    // Each row has one interval, so the ends climb by 1.
    EXPECT_EQ(ends, (std::vector<int>{0, 1, 2, 3, 0}));
    EXPECT_EQ(pDevExt->m_FrameIntervalListLength, 0u);  // no uncompressed row
  }
}

TEST_F(UvcDescriptors, OnlyOtherFormatsGiveNoRows) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  // A frame-based H.264 format with one frame: skipped whole.
  std::vector<uint8_t> format = Descriptor(uvc::kDescCsInterface, {uvc::kVsFormatFrameBased, 1, 1});
  format.insert(format.end(), uvc::kGuidH264.begin(), uvc::kGuidH264.end());
  format.insert(format.end(), {16, 1, 0, 0, 0, 0, 1});
  format[0] = static_cast<uint8_t>(format.size());
  // A frame-based frame with index 1 and size 640x480 (0x0280 by 0x01E0, little-endian), padding,
  // one interval count, and a four-byte interval.
  std::vector<uint8_t> frame = Descriptor(uvc::kDescCsInterface, {uvc::kVsFrameFrameBased, 1, 0, 0x80, 2, 0xE0, 1});
  frame.insert(frame.end(), 17, 0);
  frame.push_back(1);
  frame.insert(frame.end(), {0x15, 0x16, 0x05, 0x00});
  frame[0] = static_cast<uint8_t>(frame.size());
  Parse(StreamingSet([&](DescriptorBuilder& b) { b.Raw(format).Raw(frame); }));
  EXPECT_EQ(pDevExt->m_VideoRowCount, 0u);
  EXPECT_EQ(pDevExt->m_StillRowCount, 0u);
  EXPECT_EQ(pDevExt->m_FrameIntervalListLength, 0u);
  // The pin count drops from the built-in camera's 2 to 1.
  EXPECT_EQ(pDevExt->m_FilterDescriptor.PinDescriptorsCount, 1u);
}

TEST_F(UvcDescriptors, ExtensionUnitsAskTheLengthOfEachDeclaredControl) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  const uvc::Guid other = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Clears the journal again so that only this parse's GET_LEN requests are collected.
  machine->Bus().GetJournal().Clear();
  Parse(ControlPart()
            .ExtensionUnit(kXuId, uvc::kGuidMakerXu, 2, 0x105)             // selectors 1, 3 and 9
            .ExtensionUnit(7, other, 2, 0x01)                              // selector 1 only: never answers
            .ExtensionUnit(kXuId, other, 2, kXuSelectors3And6, 4)          // four control bytes
            .Finish());
  // GET_LEN goes out per declared selector, unit by unit: 1 and 3 for the first (selector 9 is not
  // asked), 1 for the second, 3 and 6 for the third.
  EXPECT_EQ(GetLenSelectors(), (std::vector<uint16_t>{1, 3, 1, 3, 6}));
  EXPECT_TRUE(camera->m_bLowLightProbe);
  const EXTENSION_UNIT_TABLE& xu = pDevExt->m_ExtensionUnits;
  ASSERT_EQ(xu.Count, 2);
  // Only the low three bytes are compared.
  EXPECT_EQ(xu.Controls[0] & 0xFFFFFF, 0x105u);
  EXPECT_EQ(xu.ControlLength[0][0], 4);  // failed: length 4, no item
  EXPECT_EQ(xu.ControlLength[0][2], uvc::kXuRegisterLength);
  EXPECT_EQ(pDevExt->m_PropertySets[PROPERTY_SET_COUNT].PropertiesCount, 1u);
  EXPECT_EQ(pDevExt->m_PropertySets[PROPERTY_SET_COUNT].PropertyItem[0].PropertyId, 3u);
  // The unit that answered nothing was not kept: the third one took its entry.
  EXPECT_EQ(xu.Guid[1], *reinterpret_cast<const GUID*>(other.data()));
  // The third unit's four control bytes give its whole mask. Selector 1 is not declared there, so
  // its length stays 0, unlike the failed request on unit 0, which records 4.
  EXPECT_EQ(xu.Controls[1], kXuSelectors3And6);
  EXPECT_EQ(xu.ControlLength[1][0], 0);
  const KSPROPERTY_SET& second = pDevExt->m_PropertySets[PROPERTY_SET_COUNT + 1];
  EXPECT_EQ(second.Set, &xu.Guid[1]);
  ASSERT_EQ(second.PropertiesCount, 2u);
  EXPECT_EQ(second.PropertyItem[1].PropertyId, 6u);
  // The node's set shares the filter set's item array, compared by pointer.
  EXPECT_EQ(pDevExt->m_NodePropertySets[1].PropertyItem, second.PropertyItem);
  EXPECT_EQ(pDevExt->m_FilterAutomation.PropertySetsCount, ULONG{PROPERTY_SET_COUNT} + 2);

  // Without selector 9 the maker's unit does not offer the low-light probe.
  Parse(ControlPart().ExtensionUnit(kXuId, uvc::kGuidMakerXu, 2, kXuSelectors3And6).Finish());
  EXPECT_FALSE(camera->m_bLowLightProbe);
}

TEST_F(UvcDescriptors, EndpointsOfOneSettingAddTheirTransactions) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  DescriptorBuilder b = ControlPart();
  b.Endpoint(0x83, 0x03, 16);  // the control interface's own interrupt endpoint
  b.Interface(1, 0, 0, uvc::kSubclassStreaming);
  // Endpoints 0x81 and 0x82 share one size, so that size is kept.
  b.Interface(1, 1, 3, uvc::kSubclassStreaming)
      .Endpoint(0x81, 0x05, 1024)
      .Endpoint(0x82, 0x05, 1024)
      .Endpoint(0x84, 0x05, 512)   // another size: ignored
      .Endpoint(0x85, 0x02, 1024); // bulk: ignored
  b.Interface(3, 1, 1, uvc::kSubclassStreaming).Endpoint(0x86, 0x05, 0x1400);  // no table for interface 3
  b.Interface(2, 0, 0, uvc::kSubclassStreaming);
  b.Interface(2, 1, 1, uvc::kSubclassStreaming).Endpoint(0x87, 0x05, 0x1200);
  Parse(b.Finish());
  ASSERT_EQ(g_VideoAltSettingCount, 2u);
  EXPECT_EQ(g_VideoAltSettings[0].Transactions, 0);
  EXPECT_EQ(g_VideoAltSettings[1].AlternateSetting, 1);
  EXPECT_EQ(g_VideoAltSettings[1].PacketSize, 1024u);
  // Two isochronous 1024-byte endpoints in one setting add up to 2 transactions.
  EXPECT_EQ(g_VideoAltSettings[1].Transactions, 2);
  EXPECT_EQ(g_VideoAltSettings[2].Transactions, 0);
  // Interface 2 feeds the transport-stream table: 0x1200 splits into a packet size of 0x200 and
  // two extra transactions, 3 in all.
  EXPECT_EQ(g_TsAltSettings[1].PacketSize, 0x200u);
  EXPECT_EQ(g_TsAltSettings[1].Transactions, 3);
}

TEST_F(UvcDescriptors, AReparseStartsFromEmptyTables) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  Parse(StreamingSet([](DescriptorBuilder& b) {
    b.UncompressedFormat(1, uvc::kGuidYuy2, 16, 1);
    b.Frame(false, 1, 320, 240, {333333});
  }));
  // Everything the built-in camera filled before is reset, so only this one-row set shows.
  EXPECT_EQ(pDevExt->m_VideoRowCount, 1u);
  EXPECT_EQ(pDevExt->m_VideoFormats[1].Width, 0);
  EXPECT_EQ(pDevExt->m_VideoDataRanges[1].DataRange.FormatSize, 0u);
  EXPECT_EQ(pDevExt->m_FrameIntervalList[1], 0);
  EXPECT_EQ(pDevExt->m_FrameIntervalListLength, 1u);
  EXPECT_EQ(pDevExt->m_StillRowCount, 0u);
  EXPECT_EQ(pDevExt->m_StillFormats[0].Width, 0);
  // With no still descriptor and no registry value, the still pin stays off.
  EXPECT_EQ(pDevExt->StillPin_Enable, 0u);
  EXPECT_EQ(pDevExt->m_ExtensionUnits.Count, 0);
  EXPECT_EQ(pDevExt->m_ExtensionUnits.UnitId[0], 0);
  EXPECT_EQ(pDevExt->m_PropertySets[PROPERTY_SET_COUNT].Set, nullptr);
  EXPECT_EQ(pDevExt->m_FilterAutomation.PropertySetsCount, ULONG{PROPERTY_SET_COUNT});
  EXPECT_FALSE(camera->m_bLowLightProbe);
  EXPECT_FALSE(pDevExt->m_bTsFormatPresent);
  EXPECT_FALSE(camera->m_bTsMuxOn);
  EXPECT_EQ(pDevExt->m_TsDataRange.DataRange.FormatSize, 0u);
  EXPECT_EQ(pDevExt->m_CameraTerminalId, 0);
  // The still method is back to StreamingSet's default of 1.
  EXPECT_EQ(pDevExt->m_StillCaptureMethod, 1);
  // One alternate setting: interface 1, setting 0, with no endpoint.
  EXPECT_EQ(g_VideoAltSettingCount, 1u);
  EXPECT_EQ(g_VideoAltSettings[1].PacketSize, 0u);
  EXPECT_EQ(g_TsAltSettings[1].PacketSize, 0u);
  EXPECT_EQ(pDevExt->m_FilterDescriptor.PinDescriptorsCount, 1u);
}

// Sets that lie: each is parsed from an exactly sized buffer and gives the bounded result.
TEST_F(UvcDescriptors, LyingLengthsAndCountsAreBounded) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  const auto yuy2 = [](DescriptorBuilder& b) { b.UncompressedFormat(1, uvc::kGuidYuy2, 16, 1); };
  // Ten intervals, 1 through 10, in 100-ns units.
  const std::vector<uint32_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    std::string name;
    std::vector<uint8_t> config;
    std::function<void(PDEVICE_EXTENSION)> check;
  };
  std::vector<Case> cases;

  {  // bLength 0 ends the walk: the frame after it is not read.
    // {0, 0x24, 5} has a zero bLength, which stops the walk. The control header before it was
    // already read, so the clock frequency is still set.
    auto config = StreamingSet([&](DescriptorBuilder& b) { yuy2(b); b.Raw({0, 0x24, 5}); b.Frame(false, 1, 320, 240, {333333}); });
    cases.push_back({"bLength 0", config, [](PDEVICE_EXTENSION e) {
                       EXPECT_EQ(e->m_VideoRowCount, 0u);
                       EXPECT_EQ(e->m_dwClockFrequency, 48000000u);
                     }});
  }
  {  // bLength 1 cannot even hold its type.
    // A lone byte 1 stands where a descriptor should start.
    auto config = StreamingSet([&](DescriptorBuilder& b) { yuy2(b); b.Raw({1}); b.Frame(false, 1, 320, 240, {333333}); });
    cases.push_back({"bLength 1", config, [](PDEVICE_EXTENSION e) { EXPECT_EQ(e->m_VideoRowCount, 0u); }});
  }
  {  // The last frame runs past wTotalLength (the buffer ends there too).
    auto config = StreamingSet([&](DescriptorBuilder& b) {
      yuy2(b);
      b.Frame(false, 1, 320, 240, {333333});
      b.Frame(false, 2, 640, 480, {333333, 666666});
    });
    // Cuts 3 bytes off the second frame and sets wTotalLength to the new size. That frame's
    // bLength now reaches past both, so only the first frame gives a row.
    config.resize(config.size() - 3);
    SetTotalLength(config, config.size());
    cases.push_back({"past wTotalLength", config, [](PDEVICE_EXTENSION e) {
                       EXPECT_EQ(e->m_VideoRowCount, 1u);
                       EXPECT_EQ(e->m_VideoFormats[0].Width, 320);
                     }});
  }
  {  // wTotalLength shorter than the bytes given: nothing past it is read.
    auto config = StreamingSet([&](DescriptorBuilder& b) { yuy2(b); b.Frame(false, 1, 320, 240, {333333}); });
    // Claims one byte fewer than the set holds, so the frame's last byte lies past wTotalLength
    // and the frame is dropped.
    SetTotalLength(config, config.size() - 1);
    cases.push_back({"wTotalLength short", config, [](PDEVICE_EXTENSION e) { EXPECT_EQ(e->m_VideoRowCount, 0u); }});
  }
  {  // 12 intervals: the first 10 are taken, in 10 rows.
    std::vector<uint32_t> twelve = ten;
    twelve.push_back(11);
    twelve.push_back(12);
    auto config = StreamingSet([&](DescriptorBuilder& b) { yuy2(b); b.Frame(false, 1, 320, 240, twelve); });
    cases.push_back({"12 intervals", config, [](PDEVICE_EXTENSION e) {
                       ASSERT_EQ(e->m_VideoRowCount, 10u);
                       EXPECT_EQ(e->m_VideoFormats[9].IntervalCount, 10);
                       EXPECT_EQ(e->m_VideoFormats[9].Intervals[9], 10);
                       // The tenth row uses interval 10 both as the maximum and as its own
                       // AvgTimePerFrame.
                       EXPECT_EQ(e->m_VideoDataRanges[9].ConfigCaps.MaxFrameInterval, 10);
                       EXPECT_EQ(e->m_VideoDataRanges[9].VideoInfoHeader.AvgTimePerFrame, 10);
                     }});
  }
  {  // 7 frames of 10 intervals: 60 rows; the list takes what fits in 240 entries.
    // 7 frames · 10 intervals offer 70 rows. The table keeps 60, so the last row kept belongs to
    // frame 6.
    auto config = StreamingSet([&](DescriptorBuilder& b) {
      yuy2(b);
      for (uint8_t f = 1; f <= 7; ++f) b.Frame(false, f, 320, 240, ten);
    });
    cases.push_back({"70 rows", config, [](PDEVICE_EXTENSION e) {
                       EXPECT_EQ(e->m_VideoRowCount, 60u);
                       EXPECT_EQ(e->m_VideoRows, 60);
                       EXPECT_EQ(e->m_VideoFormats[59].FrameIndex, 6);
                       // 24 rows of 10 reach 240 entries, so ends[24] is 240 and ends[25] is never
                       // written.
                       EXPECT_EQ(e->m_FrameIntervalListLength, 240u);
                       EXPECT_EQ(e->m_FrameIntervalEnd[24], 240);
                       EXPECT_EQ(e->m_FrameIntervalEnd[25], 0);
                     }});
  }
  {  // A frame that claims 3 intervals but holds 1; one that ends before bFrameIntervalType.
    auto config = StreamingSet([&](DescriptorBuilder& b) {
      yuy2(b);
      std::vector<uint8_t> frame;
      DescriptorBuilder f;
      f.Frame(false, 1, 320, 240, {333333, 666666, 1000000});
      frame = f.Finish(false);
      // At 30 bytes, bLength leaves room for one interval after the 26-byte frame header, while
      // the count byte still says 3.
      frame.resize(30);
      frame[0] = 30;
      b.Raw(frame);
      // A 20-byte copy with frame index 2 ends before bFrameIntervalType and gives no row.
      frame.resize(20);
      frame[0] = 20;
      frame[3] = 2;
      b.Raw(frame);
    });
    cases.push_back({"short frames", config, [](PDEVICE_EXTENSION e) {
                       ASSERT_EQ(e->m_VideoRowCount, 1u);
                       EXPECT_EQ(Intervals(e->m_VideoFormats[0]), (std::vector<LONGLONG>{333333}));
                     }});
  }
  {  // 62 still patterns in one descriptor: 60 still rows.
    std::vector<std::pair<uint16_t, uint16_t>> sizes;
    // Widths run 16, 32 … 992. The still table keeps 60, the last being 16·60 = 960.
    for (uint16_t i = 1; i <= 62; ++i) sizes.push_back({static_cast<uint16_t>(16 * i), 16});
    auto config = StreamingSet([&](DescriptorBuilder& b) { yuy2(b); b.StillFrame(sizes); });
    cases.push_back({"62 still patterns", config, [](PDEVICE_EXTENSION e) {
                       EXPECT_EQ(e->m_StillRowCount, 60u);
                       EXPECT_EQ(e->m_StillRows, 60);
                       EXPECT_EQ(e->m_StillFormats[59].Width, 960);
                       EXPECT_EQ(e->StillPin_Enable, 1u);
                     }});
  }
  {  // A still descriptor whose count exceeds the patterns it holds.
    auto config = StreamingSet([&](DescriptorBuilder& b) {
      yuy2(b);
      // Declares 40 patterns but holds a single 640x480 pair, so the count is bounded by bLength.
      b.Raw(Descriptor(uvc::kDescCsInterface, {uvc::kVsStillImageFrame, 0, 40, 0x80, 0x02, 0xE0, 0x01}));
    });
    cases.push_back({"still count past bLength", config, [](PDEVICE_EXTENSION e) {
                       ASSERT_EQ(e->m_StillRowCount, 1u);
                       EXPECT_EQ(e->m_StillFormats[0].Width, 640);
                       EXPECT_EQ(e->m_StillFormats[0].Height, 480);
                     }});
  }
  {  // Ten extension units that all answer: eight are kept.
    DescriptorBuilder b = ControlPart();
    // Each unit declares selector 3 (bit 2) on the unit id that answers GET_LEN.
    for (int i = 0; i < 10; ++i) b.ExtensionUnit(kXuId, uvc::kGuidMakerXu, 2, 1u << 2);
    cases.push_back({"10 extension units", b.Finish(), [](PDEVICE_EXTENSION e) {
                       EXPECT_EQ(e->m_ExtensionUnits.Count, 8);
                       EXPECT_EQ(e->m_FilterAutomation.PropertySetsCount, ULONG{PROPERTY_SET_COUNT} + 8);
                       EXPECT_EQ(e->m_PropertySets[PROPERTY_SET_COUNT + 7].PropertiesCount, 1u);
                     }});
  }
  {  // An extension unit cut before its bmControls declares nothing.
    // Unit id and GUID, then four more bytes ending before bmControls; with no selectors declared,
    // the unit is not kept.
    std::vector<uint8_t> unit = Descriptor(uvc::kDescCsInterface, {uvc::kVcExtensionUnit, kXuId});
    unit.insert(unit.end(), uvc::kGuidMakerXu.begin(), uvc::kGuidMakerXu.end());
    unit.insert(unit.end(), {2, 1, 2, 3});
    unit[0] = static_cast<uint8_t>(unit.size());
    cases.push_back({"extension unit without bmControls", ControlPart().Raw(unit).Finish(),
                     [](PDEVICE_EXTENSION e) { EXPECT_EQ(e->m_ExtensionUnits.Count, 0); }});
  }
  {  // 25 alternate settings of interface 1: 20 rows.
    DescriptorBuilder b = ControlPart();
    // Each setting's endpoint has its own size, 0x80 + alt, so the last row kept can be
    // identified.
    for (uint8_t alt = 0; alt < 25; ++alt) b.Interface(1, alt, 1, uvc::kSubclassStreaming).Endpoint(0x81, 0x05, 0x80 + alt);
    cases.push_back({"25 alternate settings", b.Finish(), [](PDEVICE_EXTENSION) {
                       EXPECT_EQ(g_VideoAltSettingCount, 20u);
                       EXPECT_EQ(g_VideoAltSettings[19].AlternateSetting, 19);
                       EXPECT_EQ(g_VideoAltSettings[19].PacketSize, 0x80u + 19);
                       EXPECT_EQ(g_VideoAltSettings[19].Transactions, 1);
                     }});
  }
  {  // A processing unit and a camera terminal cut short: their missing bytes read as 0.
    // Each unit keeps only one control byte: 0xFF and 0x0A are the whole values read back.
    auto pu = Descriptor(uvc::kDescCsInterface, {uvc::kVcProcessingUnit, 5, 1, 0, 0, 2, 0xFF});
    auto ct = Descriptor(uvc::kDescCsInterface, {uvc::kVcInputTerminal, 4, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x0A});
    cases.push_back({"short units", ControlPart().Raw(pu).Raw(ct).Finish(), [](PDEVICE_EXTENSION e) {
                       EXPECT_EQ(e->m_ProcessingUnitId, 5);
                       EXPECT_EQ(e->m_ProcessingUnitControls, 0xFFu);
                       EXPECT_EQ(e->m_CameraTerminalId, 4);
                       EXPECT_EQ(e->m_CameraTerminalControls, 0x0Au);
                     }});
  }

  // The cases run in order on one fixture. Each parse starts from empty tables, so no case depends
  // on the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parse(c.config);
    c.check(pDevExt);
  }
}

// ---------------------------------------------------------------------------------------
// The still-pin switch.

camera::Profile WithoutStills() {
  // The default profile with every format's still list emptied.
  camera::Profile p = camera::DefaultProfile();
  for (auto& f : p.descriptors.formats) f.stills.clear();
  return p;
}

TEST_F(UvcDescriptors, TheStillPinFollowsTheRegistryWhenTheCameraDeclaresNoStills) {
  struct Case {
    const char* name;
    bool stills;
    std::optional<ULONG> registry;
    ULONG expected;
  };
  // A still descriptor forces 1 even over a registry 0. Without stills, the registry value is
  // taken as it stands, and an absent value gives 0.
  const Case cases[] = {
      {"no value, no stills", false, std::nullopt, 0},
      {"value 0, no stills", false, 0, 0},
      {"value 3, no stills", false, 3, 3},
      {"value 0, stills", true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    camera::VirtualCamera model(c.stills ? camera::DefaultProfile() : WithoutStills());
    host::Device d;
    ASSERT_NO_FATAL_FAILURE(PlugAndStart(model, &d, c.registry));
    EXPECT_EQ(DevExt(d)->StillPin_Enable, c.expected);
    // Removed so that the next case plugs a fresh device.
    EXPECT_EQ(machine->Remove(d), STATUS_SUCCESS);
  }
}

}  // namespace
