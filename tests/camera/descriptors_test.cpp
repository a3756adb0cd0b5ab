// Enumeration: the descriptors parse back as a UVC 1.1 camera, and the standard requests.
#include <gtest/gtest.h>

#include <set>

#include "camera/descriptor_builder.h"
#include "camera_test_util.h"

namespace {

using namespace camera;
using namespace camtest;

// The device descriptor's idVendor and idProduct sit at byte offsets 8 and 10, little-endian, so
// the 0x1234 and 0xABCD set in the profile must come back at exactly those places.
TEST(CameraDescriptors, DeviceDescriptorCarriesIdentity) {
  Profile p = DefaultProfile();
  p.identity.vid = 0x1234;
  p.identity.pid = 0xABCD;
  VirtualCamera cam(p);
  // wValue 0x0100 puts descriptor type 1 (device) in the high byte and index 0 in the low byte.
  // The 64-byte limit exceeds the descriptor, so all 18 bytes come back.
  const Reply d = In(cam, kStdIn, usbsim::kGetDescriptor, 0x0100, 0, 64);
  ASSERT_EQ(d.data.size(), 18u);
  EXPECT_EQ(d.data[1], uvc::kDescDevice);
  EXPECT_EQ(Le16(d.data, 2), 0x0200);  // USB 2.0
  EXPECT_EQ(d.data[4], 0xEF);          // miscellaneous class: interface association
  EXPECT_EQ(Le16(d.data, 8), 0x1234);
  EXPECT_EQ(Le16(d.data, 10), 0xABCD);
  EXPECT_EQ(d.data[17], 1);  // one configuration
}

// wValue 0x0200 asks for the configuration descriptor. A 9-byte read returns only its header, and
// that header's wTotalLength at offset 2 must equal the length of the full read.
TEST(CameraDescriptors, ShortReadsGiveThePrefix) {
  VirtualCamera cam;
  const Reply head = In(cam, kStdIn, usbsim::kGetDescriptor, 0x0200, 0, 9);
  const Reply full = In(cam, kStdIn, usbsim::kGetDescriptor, 0x0200, 0, 0xFFFF);
  ASSERT_EQ(head.data.size(), 9u);
  EXPECT_EQ(Le16(head.data, 2), full.data.size());
  EXPECT_TRUE(std::equal(head.data.begin(), head.data.end(), full.data.begin()));
  EXPECT_GT(full.data.size(), 64u);  // a host reading 64 bytes first must read again
}

// Each offset below is a field of the UVC descriptor layout: bytes[4] of the configuration is
// bNumInterfaces. For the units, bytes[3] is the unit ID.
TEST(CameraDescriptors, DefaultConfigurationIsConsistent) {
  VirtualCamera cam;
  const std::vector<Desc> all = Walk(Enumerate(cam));
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].bytes[4], 3) << "bNumInterfaces";

  // Video control: header length covers the units, which are CT 1, PU 2, XU 3.
  const auto headers = Select(all, uvc::kDescCsInterface, uvc::kVcHeader, uvc::kSubclassControl);
  ASSERT_EQ(headers.size(), 1u);
  // Sums every class-specific descriptor of the control interface, header included, because the
  // header's wTotalLength at offset 5 has to cover all of them.
  size_t vc_total = 0;
  for (const Desc& d : all) {
    if (d.type == uvc::kDescCsInterface && d.subclass == uvc::kSubclassControl) vc_total += d.bytes.size();
  }
  // bcdUVC 0x0110 is UVC 1.1, and dwClockFrequency at offset 7 is 48 MHz.
  EXPECT_EQ(Le16(headers[0].bytes, 3), 0x0110);
  EXPECT_EQ(Le16(headers[0].bytes, 5), vc_total);
  EXPECT_EQ(Le32(headers[0].bytes, 7), 48000000u);

  const auto ct = Select(all, uvc::kDescCsInterface, uvc::kVcInputTerminal, uvc::kSubclassControl);
  ASSERT_EQ(ct.size(), 1u);
  EXPECT_EQ(ct[0].bytes[3], 1);
  EXPECT_EQ(Le16(ct[0].bytes, 4), uvc::kItCamera);
  // AE mode D1, AE priority D2, exposure D3, focus D5, zoom D9, pan/tilt D11, focus auto D17.
  EXPECT_EQ(Le32(Bytes{ct[0].bytes[15], ct[0].bytes[16], ct[0].bytes[17], 0}, 0), 0x20A2Eu);

  const auto pu = Select(all, uvc::kDescCsInterface, uvc::kVcProcessingUnit, uvc::kSubclassControl);
  ASSERT_EQ(pu.size(), 1u);
  EXPECT_EQ(pu[0].bytes[3], 2);
  EXPECT_EQ(pu[0].bytes[4], 1) << "source is the camera terminal";
  // The processing unit's two-byte bmControls bitmap is at offset 8.
  EXPECT_EQ(Le16(pu[0].bytes, 8), 0x177Fu);

  const auto xu = Select(all, uvc::kDescCsInterface, uvc::kVcExtensionUnit, uvc::kSubclassControl);
  ASSERT_EQ(xu.size(), 1u);
  EXPECT_EQ(xu[0].bytes[3], 3);
  // The extension unit's 16-byte GUID starts at offset 4, so bNrInPins lands at offset 21.
  EXPECT_TRUE(std::equal(uvc::kGuidMakerXu.begin(), uvc::kGuidMakerXu.end(), xu[0].bytes.begin() + 4));
  EXPECT_EQ(xu[0].bytes[21], 1) << "one input pin";
  // Selector n maps to bit n-1, so selectors 3, 6 and 9 give 0x4+0x20+0x100 = 0x0124.
  EXPECT_EQ(Le16(xu[0].bytes, 24), 0x0124) << "selectors 3, 6 and 9";
}

TEST(CameraDescriptors, StreamingInterfacesListFormatsFramesAndAlternates) {
  VirtualCamera cam;
  const std::vector<Desc> all = Walk(Enumerate(cam));
  const auto inputs = Select(all, uvc::kDescCsInterface, uvc::kVsInputHeader, uvc::kSubclassStreaming);
  // One input header per streaming interface. Offset 3 is bNumFormats, offset 6 the IN endpoint
  // address, and offset 9 bStillCaptureMethod.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].bytes[3], 2) << "YUY2 and MJPEG";
  EXPECT_EQ(inputs[0].bytes[6], 0x81);
  EXPECT_EQ(inputs[0].bytes[9], 2) << "still method 2";
  EXPECT_EQ(inputs[1].bytes[3], 1) << "the transport stream";
  EXPECT_EQ(inputs[1].bytes[6], 0x82);
  for (const Desc& h : inputs) {
    size_t total = 0;
    for (const Desc& d : all) {
      // An input header's wTotalLength covers only the class-specific descriptors of alternate
      // setting 0 of its own interface, so descriptors of other alternates are left out of the
      // sum.
      if (d.interface == h.interface && d.type == uvc::kDescCsInterface && d.alternate == 0) total += d.bytes.size();
    }
    EXPECT_EQ(Le16(h.bytes, 4), total) << "input header of interface " << int(h.interface);
  }

  const auto yuy2 = Select(all, uvc::kDescCsInterface, uvc::kVsFormatUncompressed, uvc::kSubclassStreaming);
  const auto mjpeg = Select(all, uvc::kDescCsInterface, uvc::kVsFormatMjpeg, uvc::kSubclassStreaming);
  const auto yframes = Select(all, uvc::kDescCsInterface, uvc::kVsFrameUncompressed, uvc::kSubclassStreaming);
  const auto mframes = Select(all, uvc::kDescCsInterface, uvc::kVsFrameMjpeg, uvc::kSubclassStreaming);
  ASSERT_EQ(yuy2.size(), 1u);
  ASSERT_EQ(mjpeg.size(), 1u);
  // Offset 4 of a format descriptor is bNumFrameDescriptors, which must match the number of frames
  // found under it.
  EXPECT_EQ(yuy2[0].bytes[4], yframes.size());
  EXPECT_EQ(mjpeg[0].bytes[4], mframes.size());
  EXPECT_EQ(yuy2[0].bytes[21], 16) << "bits per pixel";
  std::set<std::pair<int, int>> mjpeg_sizes;
  for (const Desc& f : mframes) mjpeg_sizes.insert({Le16(f.bytes, 5), Le16(f.bytes, 7)});
  EXPECT_TRUE(mjpeg_sizes.count({1920, 1080}));
  EXPECT_TRUE(mjpeg_sizes.count({1280, 720}));
  for (const Desc& f : yframes) {
    EXPECT_LE(Le16(f.bytes, 5), 1280);
    // YUY2 uses two bytes per pixel, so a 320x240 frame needs a dwMaxVideoFrameBufferSize of
    // 320*240*2 = 153600. The descriptor length is 26 plus four bytes for each discrete interval
    // counted at offset 25.
    EXPECT_EQ(Le32(f.bytes, 17), uint32_t{Le16(f.bytes, 5)} * Le16(f.bytes, 7) * 2u) << "frame buffer size";
    EXPECT_EQ(f.bytes.size(), 26u + 4u * f.bytes[25]);
  }
  EXPECT_EQ(Select(all, uvc::kDescCsInterface, uvc::kVsStillImageFrame, uvc::kSubclassStreaming).size(), 2u);
  EXPECT_EQ(Select(all, uvc::kDescCsInterface, uvc::kVsFormatMpeg2Ts, uvc::kSubclassStreaming).size(), 1u);

  std::vector<std::pair<int, int>> iso;  // (interface, wMaxPacketSize)
  // Endpoints are picked by type alone. The low two bits of bmAttributes equal to 1 mark
  // isochronous ones, which are kept in the order they were walked.
  for (const Desc& d : Select(all, uvc::kDescEndpoint, 0, 0)) {
    if ((d.bytes[3] & 3) == 1) iso.emplace_back(d.interface, Le16(d.bytes, 4));
  }
  EXPECT_EQ(iso.front(), std::make_pair(1, 0x0080));
  // Bits 11 and 12 of wMaxPacketSize give extra transactions per microframe: 0x1400 is 0x1000 (two
  // extra) plus 0x400 (1024 bytes).
  EXPECT_EQ(iso[5], std::make_pair(1, 0x1400)) << "3 x 1024 bytes per microframe";
  EXPECT_EQ(iso.back(), std::make_pair(2, 0x0400));
}

TEST(CameraDescriptors, StringsAndQualifier) {
  VirtualCamera cam;
  // String index 0 returns the language table, here the single LANGID 0x0409.
  const Reply langs = In(cam, kStdIn, usbsim::kGetDescriptor, 0x0300, 0, 255);
  EXPECT_EQ(langs.data, (Bytes{4, 3, 0x09, 0x04}));
  const Reply product = In(cam, kStdIn, usbsim::kGetDescriptor, 0x0302, 0x0409, 255);
  ASSERT_TRUE(product.ok());
  std::string text;
  // Keeps the low byte of each UTF-16LE code unit after the two-byte header, which is enough only
  // for ASCII product names.
  for (size_t i = 2; i + 1 < product.data.size(); i += 2) text += static_cast<char>(product.data[i]);
  EXPECT_EQ(text, cam.profile().identity.product);
  // String index 9 is refused because no such string exists. wValue 0x0600 reads the 10-byte
  // device qualifier.
  EXPECT_FALSE(In(cam, kStdIn, usbsim::kGetDescriptor, 0x0309, 0x0409, 255).ok());
  const Reply qualifier = In(cam, kStdIn, usbsim::kGetDescriptor, 0x0600, 0, 10);
  EXPECT_EQ(qualifier.data.size(), 10u);
}

TEST(CameraStandardRequests, ConfigurationInterfaceAndFeatures) {
  VirtualCamera cam;
  // Before enumeration there is no configuration, so SetInterface fails. Configuration 2 is
  // refused because only one exists.
  EXPECT_FALSE(Transfer(cam, kStdOut, usbsim::kSetInterface, 1, 1, {}).ok()) << "not configured yet";
  EXPECT_FALSE(Transfer(cam, kStdOut, usbsim::kSetConfiguration, 2, 0, {}).ok());
  Enumerate(cam);
  EXPECT_EQ(In(cam, kStdIn, usbsim::kGetConfiguration, 0, 0, 1).data, Bytes{1});
  // SetInterface carries the alternate setting in wValue and the interface in wIndex.
  // bmRequestType 0x81 reads it back from interface 1.
  EXPECT_TRUE(Transfer(cam, kStdOut, usbsim::kSetInterface, 6, 1, {}).ok());
  EXPECT_EQ(In(cam, 0x81, usbsim::kGetInterface, 0, 1, 1).data, Bytes{6});
  EXPECT_FALSE(Transfer(cam, kStdOut, usbsim::kSetInterface, 7, 1, {}).ok()) << "no alternate setting 7";
  EXPECT_FALSE(Transfer(cam, kStdOut, usbsim::kSetInterface, 1, 5, {}).ok()) << "no interface 5";

  // Feature 0 on endpoint 0x81 (recipient endpoint, type 0x02) halts it, and GetStatus then
  // reports bit 0 set. Device feature 1 arms remote wake-up, which shows as bit 1, i.e. {2, 0}.
  EXPECT_TRUE(Transfer(cam, 0x02, usbsim::kSetFeature, 0, 0x81, {}).ok());
  EXPECT_EQ(In(cam, 0x82, usbsim::kGetStatus, 0, 0x81, 2).data, (Bytes{1, 0}));
  EXPECT_TRUE(Transfer(cam, 0x02, usbsim::kClearFeature, 0, 0x81, {}).ok());
  EXPECT_EQ(In(cam, 0x82, usbsim::kGetStatus, 0, 0x81, 2).data, (Bytes{0, 0}));
  EXPECT_TRUE(Transfer(cam, kStdOut, usbsim::kSetFeature, 1, 0, {}).ok());
  EXPECT_EQ(In(cam, kStdIn, usbsim::kGetStatus, 0, 0, 2).data, (Bytes{2, 0})) << "remote wake-up armed";
  EXPECT_FALSE(Transfer(cam, kStdOut, usbsim::kSetFeature, 7, 0, {}).ok());
}

// Finish() fills in counts the builder was not given. bNumInterfaces becomes 2 and the MJPEG
// format's frame count becomes 2. A frame with no interval list gets continuous intervals, so it
// is 38 bytes long with offset 25 set to 0.
TEST(CameraDescriptorBuilder, FixesLengthsOrKeepsThemAsGiven) {
  DescriptorBuilder b;
  b.Config().Interface(0, 0, 0, uvc::kSubclassControl).VcHeader(1000, {1});
  b.CameraTerminal(1, 0).OutputTerminal(2, 1);
  b.Interface(1, 0, 0, uvc::kSubclassStreaming).VsInputHeader(0x81, 2, 0);
  b.MjpegFormat(1).Frame(true, 1, 320, 240, {}).Frame(true, 2, 640, 480, {333333});
  b.Interface(1, 1, 1, uvc::kSubclassStreaming).Endpoint(0x81, 5, 0x0400);
  const Bytes fixed = b.Finish();
  const std::vector<Desc> all = Walk(fixed);
  EXPECT_EQ(all[0].bytes[4], 2);
  const auto mjpeg = Select(all, uvc::kDescCsInterface, uvc::kVsFormatMjpeg, uvc::kSubclassStreaming);
  ASSERT_EQ(mjpeg.size(), 1u);
  EXPECT_EQ(mjpeg[0].bytes[4], 2);
  const auto frames = Select(all, uvc::kDescCsInterface, uvc::kVsFrameMjpeg, uvc::kSubclassStreaming);
  EXPECT_EQ(frames[0].bytes.size(), 38u) << "continuous intervals";
  EXPECT_EQ(frames[0].bytes[25], 0);

  b.Raw({0x00, 0x24});  // a zero-length descriptor a driver must survive
  // Finish(false) leaves wTotalLength as Config() wrote it, which is 0, and keeps the raw
  // zero-length descriptor at the end.
  const Bytes odd = b.Finish(false);
  EXPECT_EQ(Le16(odd, 2), 0) << "lengths left as given";
  EXPECT_EQ(odd.back(), 0x24);
}

}  // namespace
