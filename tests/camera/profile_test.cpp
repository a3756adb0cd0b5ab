// Profiles: the JSON list form, raw descriptor bytes of a real camera, and errors.
#include <gtest/gtest.h>

#include <cstdio>

#include "camera/descriptor_builder.h"
#include "camera/image.h"
#include "camera_test_util.h"

namespace {

using namespace camera;
using namespace camtest;

// Turns each byte into two lowercase hex digits and a space, so {0x09, 0x02} becomes "09 02 ". The
// tests splice this text into a profile's raw_configuration string. The trailing space is
// accepted, since the round-trip test expects the configuration back byte for byte.
std::string Hex(const Bytes& bytes) {
  std::string out;
  // Two digits, the space and snprintf's terminating NUL: four chars, so no output is ever
  // truncated.
  char two[4];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x ", b);
    out += two;
  }
  return out;
}

// List form of a profile: each unit, format and frame is spelled out rather than given as bytes.
// The vid is a hex string and the pid a plain number, to show both forms are read.
// transport_stream is null, so no transport-stream interface is built. The one control narrows
// brightness on processing unit 6 to -10..10 with default 3.
constexpr const char* kListProfile = R"({
  "identity": {"vid": "0x1D6B", "pid": 4660, "product": "Test Cam"},
  "chip": {"id": "0x86", "capability_sector": "0x20",
           "capabilities": "01 00 00 01 03 00 01 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00"},
  "descriptors": {
    "units": [{"type": "camera", "id": 5, "selectors": [4]},
              {"type": "processing", "id": 6, "selectors": [2, 3]},
              {"type": "extension", "id": 7, "guid": "{28F03370-6311-4A2E-BA2C-6890EB334016}",
               "selectors": [3, 6, 9]}],
    "video": {"still_method": 2, "packet_sizes": ["0x1400"],
              "formats": [{"type": "mjpeg", "frames": [{"width": 1280, "height": 720, "intervals": [333333]}],
                           "stills": [[1280, 720]]}]},
    "transport_stream": null
  },
  "controls": [{"unit": 6, "selector": 2, "min": -10, "max": 10, "def": 3}],
  "source": {"video": "pattern", "jpeg_quality": 60}
})";

TEST(CameraProfile, ListFormDescribesTheCamera) {
  VirtualCamera cam(ParseProfile(kListProfile));
  // Standard GET_DESCRIPTOR for the device descriptor: wValue 0x0100 is type 1, index 0, and 18
  // bytes is its full length. idVendor sits at offset 8 and idProduct at offset 10, both
  // little-endian.
  const Reply device = In(cam, kStdIn, usbsim::kGetDescriptor, 0x0100, 0, 18);
  EXPECT_EQ(Le16(device.data, 8), 0x1D6B);
  EXPECT_EQ(Le16(device.data, 10), 4660);
  // all[0] is the configuration descriptor, whose byte 4 is bNumInterfaces. It is 2, one control
  // and one streaming interface, because transport_stream is null.
  const std::vector<Desc> all = Walk(Enumerate(cam));
  EXPECT_EQ(all[0].bytes[4], 2) << "no transport-stream interface";
  // In the processing unit descriptor, byte 3 is bUnitID, byte 4 bSourceID (the camera unit 5
  // listed before it) and bytes 8-9 bmControls. The listed selectors, brightness (2) and contrast
  // (3), land in bits 0 and 1, giving 0x0003.
  const auto pu = Select(all, uvc::kDescCsInterface, uvc::kVcProcessingUnit, uvc::kSubclassControl);
  ASSERT_EQ(pu.size(), 1u);
  EXPECT_EQ(pu[0].bytes[3], 6);
  EXPECT_EQ(pu[0].bytes[4], 5);
  EXPECT_EQ(Le16(pu[0].bytes, 8), 0x0003);

  // Values come back as two-byte little-endian fields: def 3 is {3, 0} and min -10 is 0xFFF6 in
  // two's complement. Gain is not among unit 6's selectors, so that request fails.
  EXPECT_EQ(UnitGet(cam, uvc::kGetDef, 6, uvc::kPuBrightness, 2).data, (Bytes{3, 0}));
  EXPECT_EQ(UnitGet(cam, uvc::kGetMin, 6, uvc::kPuBrightness, 2).data, (Bytes{0xF6, 0xFF}));
  EXPECT_FALSE(UnitGet(cam, uvc::kGetCur, 6, uvc::kPuGain, 2).ok());
  // Vendor register read: chip.id "0x86" is what the chip-id register answers.
  EXPECT_EQ(In(cam, kVendorIn, uvc::kVendorReadRegisters, uvc::kRegChipId, 0x0C45, 1).data, Bytes{0x86});
  // capability_sector 0x20 puts the capability bytes at (0x20 + 4) * 256 = 0x2400. Byte 23 of the
  // given string is also 01, so register 0x2417 reads 1.
  EXPECT_EQ(cam.ChipRegister(0x2400), 0x01) << "capabilities at (0x20 + 4) * 256";
  EXPECT_EQ(cam.ChipRegister(0x2400 + 23), 0x01);

  // Arguments after the camera are interface, format index, frame index and interval. Offset 18 of
  // the probe structure is dwMaxVideoFrameSize: 1280 * 720 * 2 = 1843200, two bytes a pixel, even
  // for MJPEG.
  const Bytes r = ProbeCommit(cam, 1, 1, 1, 333333);
  EXPECT_EQ(Le32(r, 18), 1280u * 720u * 2u);
  // SET_INTERFACE with wValue as the alternate setting and wIndex as the interface: alternate 1 of
  // streaming interface 1.
  EXPECT_TRUE(Transfer(cam, kStdOut, usbsim::kSetInterface, 1, 1, {}).ok());
  // packet_sizes "0x1400" means 1024 bytes (bits 0-10) times 1 + 2 extra transactions (bits
  // 11-12). That gives the 3072 bytes a microframe read here.
  const Capture c = CaptureFrames(cam, 0x81, 3072, 1);
  ASSERT_EQ(c.frames.size(), 1u);
  const auto image = DecodeJpeg(c.frames[0].data.data(), c.frames[0].data.size());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1280);
  // The pattern source stamps a frame number into each picture; the first frame carries 0, and it
  // survives the JPEG round trip.
  EXPECT_EQ(ReadFrameNumber(image->yuy2.data(), 1280, 720), 0u);
}

// A configuration as a real camera might have it: MJPEG first, an H.264 frame-based format,
// a vendor extension unit besides the maker's, three transactions per microframe.
Bytes RealCameraConfiguration() {
  // A second extension unit GUID, distinct from kGuidMakerXu, standing for a vendor unit the
  // camera model has no special handling for.
  const uvc::Guid other = {0x41, 0x76, 0x9E, 0xA2, 0x04, 0xDE, 0xE3, 0x47,
                           0x8B, 0x2B, 0xF4, 0x34, 0x1A, 0xFF, 0x00, 0x3B};
  DescriptorBuilder b;
  // Control interface 0 with one endpoint. VcHeader's 30000000 is the clock frequency the probe
  // later reports as dwClockFrequency.
  b.Config(1, 0x80, 250).Iad(0, 2).Interface(0, 0, 1, uvc::kSubclassControl).VcHeader(30000000, {1}, 0x0100);
  // Camera terminal 1 feeds processing unit 3, which declares brightness and contrast (0x0003).
  // The test later finds contrast answered and gain refused.
  b.CameraTerminal(1, 0x0A).ProcessingUnit(3, 1, 0x0003);
  // Unit chain 1 -> 3 -> 4 -> 6 -> output terminal 5. Unit 4's bmControls 0x03 declares selectors
  // 1 and 2 only, so selector 3 is refused below.
  b.ExtensionUnit(4, other, 3, 0x03, 2).ExtensionUnit(6, uvc::kGuidMakerXu, 4, 0x0124, 2).OutputTerminal(5, 6);
  b.Endpoint(0x87, 0x03, 64, 8).InterruptEndpointCs(64);
  // The input header links to terminal 5; its zero fields leave the still method at 0, which the
  // still-probe refusal below relies on.
  b.Interface(1, 0, 0, uvc::kSubclassStreaming).VsInputHeader(0x81, 5, 0, 0);
  b.MjpegFormat(1).Frame(true, 1, 640, 480, {333333, 666666}).ColorMatching();
  // YUY2 is format 2 here. Frame 2 (160x120) gets an empty discrete list, and the test later
  // negotiates it as a continuous range.
  b.UncompressedFormat(2, uvc::kGuidYuy2, 16).Frame(false, 1, 640, 480, {333333}).Frame(false, 2, 160, 120, {});
  // Frame-based format descriptor built by hand, per UVC: length 28, CS_INTERFACE, subtype,
  // bFormatIndex 3, bNumFrameDescriptors, then the 16-byte H.264 GUID. After the GUID come bits
  // per pixel 16, default frame 1, aspect ratio 0:0, interlace and copy-protect flags 0, and
  // bVariableSize 1.
  Bytes h264_format = {28, 0x24, uvc::kVsFormatFrameBased, 3, 0};
  h264_format.insert(h264_format.end(), uvc::kGuidH264.begin(), uvc::kGuidH264.end());
  h264_format.insert(h264_format.end(), {16, 1, 0, 0, 0, 0, 1});
  b.Raw(h264_format);
  // Its 30-byte frame descriptor: frame 1 at 0x0280 x 0x01E0 (640x480), min and max bit rates, and
  // a default interval of 0x00051615 = 333333. Then one discrete interval of the same value;
  // bytes-per-line stays 0 as for a variable-size stream.
  b.Raw({30, 0x24, uvc::kVsFrameFrameBased, 1, 0, 0x80, 0x02, 0xE0, 0x01, 0, 0, 0, 1, 0, 0, 0, 2,
         0x15, 0x16, 0x05, 0x00, 1, 0, 0, 0, 0, 0x15, 0x16, 0x05, 0x00});
  // Alternate 1 offers a single 192-byte packet per microframe, too little for uncompressed
  // 640x480 at 30 fps.
  b.Interface(1, 1, 1, uvc::kSubclassStreaming).Endpoint(0x81, 0x05, 0x00C0);
  // 0x13C0 is 960 bytes (bits 0-10) with 2 extra transactions: 3 * 960 = 2880 bytes a microframe.
  b.Interface(1, 2, 1, uvc::kSubclassStreaming).Endpoint(0x81, 0x05, 0x13C0);
  return b.Finish();
}

TEST(CameraProfile, RawDescriptorsEnumerateNegotiateAndStream) {
  const Bytes raw = RealCameraConfiguration();
  // Only unit 4 selector 2 gets an explicit length; every other control keeps what the bytes and
  // the camera's own rules give it.
  const std::string json = R"({"descriptors": {"raw_configuration": ")" + Hex(raw) +
                           R"("}, "controls": [{"unit": 4, "selector": 2, "length": 4}]})";
  VirtualCamera cam(ParseProfile(json));
  // Raw bytes are served exactly as given, not rebuilt from a parsed model.
  EXPECT_EQ(Enumerate(cam), raw);
  // The parsed descriptor set must still split into the same number of descriptors as the input.
  ASSERT_EQ(Walk(raw).size(), Walk(cam.descriptors().configuration).size());

  // Units as the bytes declare them, lengths from the profile.
  EXPECT_EQ(UnitGet(cam, uvc::kGetLen, 4, 2, 2).data, (Bytes{4, 0}));
  // Selector 1 is declared by unit 4's bmControls but has no profile entry, and still answers a
  // two-byte length.
  EXPECT_EQ(UnitGet(cam, uvc::kGetLen, 4, 1, 2).data, (Bytes{2, 0}));
  EXPECT_FALSE(UnitGet(cam, uvc::kGetLen, 4, 3, 2).ok());
  // The maker's extension unit, here at id 6, answers its register control with an 11-byte length.
  EXPECT_EQ(UnitGet(cam, uvc::kGetLen, 6, uvc::kXuRegister, 2).data, (Bytes{11, 0}));
  EXPECT_FALSE(UnitGet(cam, uvc::kGetCur, 3, uvc::kPuGain, 2).ok());
  EXPECT_TRUE(UnitGet(cam, uvc::kGetCur, 3, uvc::kPuContrast, 2).ok());
  // VS_STILL_PROBE sits in the high byte of wValue and interface 1 in wIndex. It is refused
  // because the raw input header sets still method 0.
  EXPECT_FALSE(Transfer(cam, kClassOut, uvc::kSetCur, uvc::kVsStillProbe << 8, 1, Bytes(11, 0)).ok())
      << "still method 0: no still controls";

  // YUY2 is format 2 here; 960 x 3 bytes a microframe carry 640x480 at 30 fps.
  Bytes r = ProbeCommit(cam, 1, 2, 1, 333333);
  // Offset 22 is dwMaxPayloadTransferSize: 2880, the largest alternate's 3 * 960. Offset 26 is
  // dwClockFrequency taken from the VC header.
  EXPECT_EQ(Le32(r, 22), 2880u);
  EXPECT_EQ(Le32(r, 26), 30000000u);
  // Alternate 2 is the one whose packets carry 2880 bytes; capture reads at that size.
  EXPECT_TRUE(Transfer(cam, kStdOut, usbsim::kSetInterface, 2, 1, {}).ok());
  Capture c = CaptureFrames(cam, 0x81, 2880, 2);
  ASSERT_EQ(c.frames.size(), 2u);
  // The second captured frame must match pattern frame 1, so frame numbering counts from 0 across
  // the stream.
  EXPECT_EQ(c.frames[1].data, PatternFrame(640, 480, 1));

  // Continuous intervals: the nearest step.
  r = ProbeCommit(cam, 1, 2, 2, 700000);
  // Frame 2 of format 2 is continuous. A request of 700000 resolves to 666666, the nearest
  // interval the range allows.
  EXPECT_EQ(Le32(r, 4), 666666u);

  // The frame-based H.264 format streams access units: the first an IDR picture led by its
  // sequence parameter set.
  r = ProbeCommit(cam, 1, 3, 1, 333333);
  // Byte 2 of the probe structure is bFormatIndex, so the H.264 format was accepted as format 3.
  EXPECT_EQ(r[2], 3);
  c = CaptureFrames(cam, 0x81, 2880, 1, 90000);
  ASSERT_EQ(c.frames.size(), 1u);
  ASSERT_GE(c.frames[0].data.size(), 5u);
  // Annex B start code 00 00 00 01, then NAL header 0x67: nal_ref_idc 3, type 7, a sequence
  // parameter set.
  EXPECT_EQ(Bytes(c.frames[0].data.begin(), c.frames[0].data.begin() + 5), (Bytes{0, 0, 0, 1, 0x67}));
}

TEST(CameraProfile, MalformedProfilesAreRefused) {
  // These are, in order: truncated JSON, an unknown format type, hex with a dangling half byte, an
  // unknown unit type, too few capability bytes, a non-numeric vid and an unknown video source.
  const char* const kBad[] = {
      "{",
      R"({"descriptors": {"video": {"formats": [{"type": "h265"}]}}})",
      R"({"descriptors": {"raw_configuration": "09 02 1"}})",
      R"({"descriptors": {"units": [{"type": "selector", "id": 1}]}})",
      R"({"chip": {"capabilities": "00 01"}})",
      R"({"identity": {"vid": "zz"}})",
      R"({"source": {"video": "camera"}})",
  };
  // All are refused with std::runtime_error; the text is streamed so a failure shows which profile
  // got through.
  for (const char* text : kBad) EXPECT_THROW(ParseProfile(text), std::runtime_error) << text;
  // Frames the camera could not stream: the error names the value's place and what it must be.
  const std::string kInterval = "expected a frame interval in 1..100000000 (100 ns units), got ";
  const std::string kSide = "expected a number in 1..4096, got ";
  struct Case {
    const char* frame;
    // The parser prefixes every frame error with the frame's path, so only the tail differs from
    // case to case.
    std::string message;  // after "descriptors.video.formats[0].frames[0]."
  };
  const Case kFrames[] = {
      {R"({"width": 640, "height": 480, "intervals": [333333, 0]})", "intervals[1]: " + kInterval + "0"},
      {R"({"width": 640, "height": 480, "intervals": [-1]})", "intervals[0]: " + kInterval + "-1"},
      {R"({"width": 640, "height": 480, "intervals": [100000001]})", "intervals[0]: " + kInterval + "100000001"},
      {R"({"width": 0, "height": 480})", "width: " + kSide + "0"},
      {R"({"height": 480})", "width: " + kSide + "nothing"},
      {R"({"width": 640, "height": -2})", "height: " + kSide + "-2"},
      {R"({"width": 65536, "height": 480})", "width: " + kSide + "65536"},
      {R"({"width": 8192, "height": 480})", "width: " + kSide + "8192"},
      {R"({"width": 641, "height": 480})", "width: expected an even number (4:2:2 pixels come in pairs), got 641"},
      {R"({"width": 640, "height": 480})", "intervals: expected at least one frame interval, got nothing"},
      {R"({"width": 640, "height": 480, "intervals": []})", "intervals: expected at least one frame interval, got []"},
  };
  for (const Case& c : kFrames) {
    // Each bad frame is the only frame of a single YUY2 format, so the path is always
    // formats[0].frames[0].
    const std::string text = std::string(R"({"descriptors": {"video": {"formats": [{"type": "yuy2", "frames": [)") +
                              c.frame + "]}]}}}";
    try {
      ParseProfile(text);
      ADD_FAILURE() << "accepted " << c.frame;
    } catch (const std::runtime_error& e) {
      // An exact match: the message must carry the path, the rule and the offending value.
      EXPECT_EQ(std::string(e.what()), "descriptors.video.formats[0].frames[0]." + c.message);
    }
  }
  // A file that cannot be opened raises the same exception type as bad content.
  EXPECT_THROW(LoadProfile("/nonexistent/profile.json"), std::runtime_error);
}

TEST(CameraProfile, TransportStreamPictureSize) {
  const Profile p = ParseProfile(R"({"descriptors": {"transport_stream": {"width": 320, "height": 240}}})");
  ASSERT_TRUE(p.descriptors.transport_stream);
  EXPECT_EQ(p.descriptors.transport_stream->width, 320);
  EXPECT_EQ(p.descriptors.transport_stream->height, 240);
  // Sizes the encoder is not set up for: the error names the side.
  const char* const kBad[][2] = {{"width", "321"}, {"width", "14"}, {"height", "1922"}, {"height", "-2"}};
  for (const auto& [side, value] : kBad) {
    // Only the bad side is given; the message must still name that side, not the missing one.
    const std::string text =
        std::string(R"({"descriptors": {"transport_stream": {")") + side + "\": " + value + "}}}";
    try {
      ParseProfile(text);
      ADD_FAILURE() << "accepted " << side << " " << value;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("descriptors.transport_stream.") + side +
                                           ": expected an even number in 16..1920, got " + value);
    }
  }
}

// Refusals told whole: the key's place, what it must hold and what it holds.
void ExpectRefused(const std::string& text, const std::string& message) {
  // Either outcome is checked: acceptance is a failure, and a refusal must match the whole
  // message.
  try {
    ParseProfile(text);
    ADD_FAILURE() << "accepted " << text;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message) << text;
  }
}

// Every list the camera streams by holds at least one entry, and every packet size has room for
// a picture: otherwise the profile would load and leave a capture to fail far from its cause.
TEST(CameraProfile, ListsACameraCouldNotStreamByAreRefusedWithTheirPlace) {
  const std::string kVideo = R"({"descriptors": {"video": )";
  // A valid YUY2 format used as entry 0, so the MJPEG entry's missing frames show up at
  // formats[1].
  const char* const kYuy2 = R"({"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [333333]}]})";
  // Besides empty lists, packet sizes are checked by bits 0-10 only. 12 leaves nothing past the
  // 12-byte header, and "0x0800" has bits 0-10 all zero. A string value is quoted back as given.
  const std::pair<std::string, std::string> kCases[] = {
      {kVideo + R"({"formats": []}}})", "descriptors.video.formats: expected at least one format, got []"},
      {kVideo + R"({"formats": [{"type": "yuy2", "frames": []}]}}})",
       "descriptors.video.formats[0].frames: expected at least one frame size, got []"},
      {kVideo + R"({"formats": [)" + kYuy2 + R"(, {"type": "mjpeg"}]}}})",
       "descriptors.video.formats[1].frames: expected at least one frame size, got nothing"},
      {kVideo + R"({"packet_sizes": []}}})",
       "descriptors.video.packet_sizes: expected at least one packet size, got []"},
      {R"({"descriptors": {"transport_stream": {"packet_sizes": []}}})",
       "descriptors.transport_stream.packet_sizes: expected at least one packet size, got []"},
      {kVideo + R"({"packet_sizes": [1024, 12]}}})",
       "descriptors.video.packet_sizes[1]: expected a packet size with room past the 12-byte payload header (bits "
       "0-10 above 12), got 12"},
      {kVideo + R"({"packet_sizes": ["0x0800"]}}})",
       "descriptors.video.packet_sizes[0]: expected a packet size with room past the 12-byte payload header (bits "
       "0-10 above 12), got \"0x0800\""},
      {kVideo + R"({"formats": [{"frames": {"width": 640}}]}}})",
       "descriptors.video.formats[0].frames: expected an array, got object"},
      {kVideo + R"({"formats": [{"frames": [{"width": 640, "height": 480, "intervals": [333333]}], )" +
           R"("stills": [[640, 480, 7]]}]}}})",
       "descriptors.video.formats[0].stills[0]: expected [width, height], got array"},
  };
  for (const auto& [text, message] : kCases) ExpectRefused(text, message);
}

// Whole numbers up to the edges of a 64-bit value, as JSON numbers and as text, are read whole:
// one past an edge, or text with anything after the number, is no number at all; a number read
// whole is then held to its field (brightness: two bytes, signed), never wrapped into it.
TEST(CameraProfile, NumbersAreReadWholeAndHeldToTheirField) {
  // Unit 2 selector 2 is brightness in the default profile, a signed two-byte field, so min is
  // held to -32768..32767.
  const auto control = [](const std::string& min) {
    return R"({"controls": [{"unit": 2, "selector": 2, "min": )" + min + "}]}";
  };
  // A number, a decimal string, and a hex string with or without a minus sign are all read as the
  // same value.
  const std::pair<std::string, int64_t> kTaken[] = {
      {"-32768", -32768}, {R"("-32768")", -32768}, {R"("-0x8000")", -32768}, {R"("12")", 12}, {R"("0x0C")", 12},
  };
  for (const auto& [text, value] : kTaken) {
    SCOPED_TRACE(text);
    const Profile p = ParseProfile(control(text));
    ASSERT_EQ(p.controls.size(), 1u);
    EXPECT_EQ(p.controls[0].min, std::vector<int64_t>{value});
  }
  const std::string kField = "controls[0].min: expected a number in -32768..32767, got ";
  // Each of these parses whole as a 64-bit value; they fail only on the field's range, and the
  // message quotes the text as given.
  const char* const kHeldToTheField[] = {
      "9223372036854775807",  "-9223372036854775808",     R"("9223372036854775807")", R"("-9223372036854775808")",
      R"("0x7FFFFFFFFFFFFFFF")", R"("-0x8000000000000000")", "-32769",                  "65535",
  };
  for (const char* text : kHeldToTheField) ExpectRefused(control(text), kField + text);
  const std::string kWhole = "controls[0].min: expected a whole number, got ";
  // These go past the 64-bit edges by one or more, have trailing text, or have no digits after
  // "0x". They are a boolean or a fraction: none is a whole number at all.
  const char* const kRefused[] = {
      "9223372036854775808",       "18446744073709551615",      R"("9223372036854775808")",
      R"("-9223372036854775809")", R"("18446744073709551615")", R"("0x8000000000000000")",
      R"("12abc")",                R"("12 ")",                  R"("0x")",
      "true",                      "-1.5",
  };
  for (const char* text : kRefused) ExpectRefused(control(text), kWhole + text);
}

// A profile is checked whole: a key given twice, a value of the wrong kind, and a count or
// number beyond what its descriptor field or the driver holds are each refused with the place.
TEST(CameraProfile, EveryValueIsHeldToWhatItsFieldAndTheDriverTake) {
  const std::string kFrame = R"({"width": 640, "height": 480, "intervals": [333333]})";
  // Builds a one-frame YUY2 format; members are appended after the frames array, inside the format
  // object.
  const auto format = [&](const std::string& members) {
    return R"({"descriptors": {"video": {"formats": [{"type": "yuy2", "frames": [)" + kFrame + "]" + members + "}]}}}";
  };
  std::string eleven, sixty_three;
  // Eleven distinct intervals, 333333 to 333343, one over the driver's limit of ten.
  for (int i = 0; i < 11; ++i) eleven += (i ? ", " : "") + std::to_string(333333 + i);
  // 63 still sizes, one more than a still image frame descriptor holds.
  for (int i = 0; i < 63; ++i) sixty_three += i ? ", [640, 480]" : "[640, 480]";
  const std::pair<std::string, std::string> kCases[] = {
      // Keys given twice: a reader would take the last one.
      {R"({"chip": {}, "chip": {"id": 1}})", R"(profile: duplicate key "chip")"},
      {R"({"identity": {"vid": 1, "pid": 2, "vid": 3}})", R"(identity: duplicate key "vid")"},
      {R"({"descriptors": {"video": {"formats": [{"frames": [{"intervals": [1, 2], "width": 2}, {"width": 4, )"
       R"("width": 4}]}]}}})",
       R"(descriptors.video.formats[0].frames[1]: duplicate key "width")"},
      {R"({"controls": [{"unit": 2}, [], 5, {"unit": 2, "selector": 2, "unit": 2}]})",
       R"(controls[3]: duplicate key "unit")"},
      // Values of the wrong kind.
      {R"({"identity": {"vid": true}})", "identity.vid: expected a number in 0..65535, got true"},
      {R"({"chip": {"large_transfer": 1}})", "chip.large_transfer: expected true or false, got 1"},
      {R"({"descriptors": {"microphone": "yes"}})", R"(descriptors.microphone: expected true or false, got "yes")"},
      // Counts and numbers beyond the field or the driver.
      {format("").replace(format("").find("[333333]"), 8, "[" + eleven + "]"),
       "descriptors.video.formats[0].frames[0].intervals: expected at most 10 frame intervals (what the driver keeps "
       "of a frame), got 11"},
      {format(R"(, "stills": [)" + sixty_three + "]"),
       "descriptors.video.formats[0].stills: expected at most 62 still sizes (what one still image frame descriptor "
       "holds), got 63"},
      {format(R"(, "default_frame": 2)"), "descriptors.video.formats[0].default_frame: expected a number in 1..1, got 2"},
      {format(R"(, "default_frame": 0)"), "descriptors.video.formats[0].default_frame: expected a number in 1..1, got 0"},
      {R"({"descriptors": {"video": {"still_method": 9}}})", "descriptors.video.still_method: expected a number in 0..3, got 9"},
      {R"({"source": {"jpeg_quality": 1000}})", "source.jpeg_quality: expected a number in 1..100, got 1000"},
      {R"({"source": {"jpeg_quality": 0}})", "source.jpeg_quality: expected a number in 1..100, got 0"},
  };
  for (const auto& [text, message] : kCases) ExpectRefused(text, message);
  // The edges themselves are taken.
  const Profile p = ParseProfile(R"({"descriptors": {"video": {"still_method": 3}}, "source": {"jpeg_quality": 100}})");
  EXPECT_EQ(p.descriptors.still_method, 3);
  EXPECT_EQ(p.source.jpeg_quality, 100);
  std::string ten = "[333333";
  // Ten intervals, 333333 * 1 through 333333 * 10, exactly the driver's limit.
  for (int i = 1; i < 10; ++i) ten += ", " + std::to_string(333333 * (i + 1));
  // format("") gives the offset because the default_frame member comes after the interval list, so
  // the position is unchanged.
  const Profile most = ParseProfile(format(R"(, "default_frame": 1)").replace(format("").find("[333333]"), 8, ten + "]"));
  EXPECT_EQ(most.descriptors.formats[0].frames[0].intervals.size(), 10u);
}

// A control's values lay over a control the descriptors declare, each within what its wire
// field holds (and what the driver's LONG ranges hold), with min <= def <= max and a step above 0.
TEST(CameraProfile, ControlRangesAreHeldToTheControlsField) {
  const auto control = [](const std::string& members) { return R"({"controls": [{)" + members + "}]}"; };
  // In the default profile, units 1, 2 and 3 have controls. Brightness has default 50 and maximum
  // 100, as the messages show. min is checked against max before def, and max against def only
  // when min passes. Unit 3 selector 3 is 11 bytes and takes no numbers. Unit 1 selector 4 is held
  // to the driver's LONG, non-negative.
  const std::pair<std::string, std::string> kCases[] = {
      {control(R"("unit": 9, "selector": 2)"), "controls[0].unit: expected the id of a unit with controls (1, 2, 3), got 9"},
      {control(R"("unit": 2, "selector": 12)"),
       "controls[0].selector: expected a control selector unit 2 declares (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11), got 12"},
      {control(R"("unit": 2, "selector": 2, "max": 9223372036854775807)"),
       "controls[0].max: expected a number in -32768..32767, got 9223372036854775807"},
      {control(R"("unit": 1, "selector": 4, "max": 4294967295)"),
       "controls[0].max: expected a number in 0..2147483647, got 4294967295"},
      {control(R"("unit": 1, "selector": 13, "min": [-648000, "-0x80000001"])"),
       R"(controls[0].min[1]: expected a number in -2147483648..2147483647, got "-0x80000001")"},
      {control(R"("unit": 2, "selector": 5, "def": 256)"), "controls[0].def: expected a number in 0..255, got 256"},
      {control(R"("unit": 2, "selector": 2, "min": [1, 2])"), "controls[0].min: expected 1 value, got array"},
      {control(R"("unit": 3, "selector": 3, "min": 0)"),
       "controls[0].min: expected no value (the control's 11 bytes are not a number), got 0"},
      {control(R"("unit": 2, "selector": 2, "min": 10, "max": 5, "def": 7)"),
       "controls[0].max: expected a maximum of at least the minimum 10, got 5"},
      {control(R"("unit": 2, "selector": 2, "min": 200)"),
       "controls[0].min: expected a minimum of at most the maximum 100, got 200"},
      {control(R"("unit": 2, "selector": 2, "min": -10, "max": 10, "def": 50)"),
       "controls[0].def: expected a default in -10..10, got 50"},
      {control(R"("unit": 2, "selector": 2, "max": 40)"),
       "controls[0].max: expected a maximum of at least the default 50, got 40"},
      {control(R"("unit": 2, "selector": 2, "min": 60)"),
       "controls[0].min: expected a minimum of at most the default 50, got 60"},
      {control(R"("unit": 2, "selector": 2, "res": 0)"), "controls[0].res: expected a number in 1..32767, got 0"},
  };
  for (const auto& [text, message] : kCases) ExpectRefused(text, message);
  // The edges of each field are taken, and reach the camera's answers as given.
  VirtualCamera cam(ParseProfile(control(R"("unit": 1, "selector": 13, "min": [-2147483648, -648000], )"
                                         R"("max": [2147483647, 648000], "res": [1, 3600])")));
  // Eight bytes, two little-endian int32s: -2147483648 is 00 00 00 80, and -648000 is 0xFFF61CC0,
  // sent as C0 1C F6 FF.
  EXPECT_EQ(UnitGet(cam, uvc::kGetMin, 1, uvc::kCtPanTiltAbsolute, 8).data,
            (Bytes{0x00, 0x00, 0x00, 0x80, 0xC0, 0x1C, 0xF6, 0xFF}));
  // 2147483647 is FF FF FF 7F, and 648000 is 0x0009E340, sent as 40 E3 09 00.
  EXPECT_EQ(UnitGet(cam, uvc::kGetMax, 1, uvc::kCtPanTiltAbsolute, 8).data,
            (Bytes{0xFF, 0xFF, 0xFF, 0x7F, 0x40, 0xE3, 0x09, 0x00}));
  const Profile exposure = ParseProfile(control(R"("unit": 1, "selector": 4, "max": 2147483647)"));
  EXPECT_EQ(exposure.controls[0].max, std::vector<int64_t>{INT32_MAX});
}

// Raw descriptors of a camera whose frame lists an interval of 0: the frame is named as the
// bytes number it.
TEST(CameraProfile, RawFramesWithAnIntervalOfZeroAreRefused) {
  // A minimal configuration whose YUY2 format has a built frame 1, followed by whatever second
  // frame the caller supplies.
  const auto raw = [](const Bytes& second_frame) {
    DescriptorBuilder b;
    b.Config().Iad(0, 2).Interface(0, 0, 1, uvc::kSubclassControl).VcHeader(30000000, {1});
    b.CameraTerminal(1, 0).ProcessingUnit(2, 1, 0x0003).OutputTerminal(3, 2);
    b.Interface(1, 0, 0, uvc::kSubclassStreaming).VsInputHeader(0x81, 3, 0, 0);
    b.UncompressedFormat(1, uvc::kGuidYuy2, 16).Frame(false, 1, 640, 480, {333333}).Raw(second_frame);
    b.Interface(1, 1, 1, uvc::kSubclassStreaming).Endpoint(0x81, 0x05, 0x13C0);
    return R"({"descriptors": {"raw_configuration": ")" + Hex(b.Finish()) + R"("}})";
  };
  // 320x240, frame 2: its bitrates, buffer size and default interval, then the interval type and list.
  const Bytes head = {0x24, uvc::kVsFrameUncompressed, 2, 0, 0x40, 0x01, 0xF0, 0x00, 0, 0x80, 0x32, 0x02,
                      0, 0x80, 0x32, 0x02, 0, 0x58, 0x02, 0, 0x15, 0x16, 0x05, 0};
  const auto frame = [&](std::initializer_list<uint8_t> tail) {
    Bytes d = {0};
    d.insert(d.end(), head.begin(), head.end());
    d.insert(d.end(), tail);
    // bLength is known only once the tail is attached, so a placeholder 0 is patched with the
    // total size.
    d[0] = static_cast<uint8_t>(d.size());
    return d;
  };
  const std::string kPlace = "descriptors.raw_configuration: interface 1, format 1, frame 2 (320x240): "
                             "expected frame intervals above 0, got ";
  // Discrete type 2 listing 333333 then 0: the second entry is named by its field and position.
  ExpectRefused(raw(frame({2, 0x15, 0x16, 0x05, 0, 0, 0, 0, 0})), kPlace + "dwFrameInterval(2) 0");
  // Type 0 is continuous: min 0, max 0x001E8480 (2000000), step 333333. The zero minimum is
  // refused.
  ExpectRefused(raw(frame({0, 0, 0, 0, 0, 0x80, 0x84, 0x1E, 0, 0x15, 0x16, 0x05, 0})), kPlace + "dwMinFrameInterval 0");
  // A single discrete interval of 333333 passes, and the raw bytes are kept.
  const Profile p = ParseProfile(raw(frame({1, 0x15, 0x16, 0x05, 0})));
  EXPECT_FALSE(p.descriptors.raw_configuration.empty());
}

// A message never carries the profile's own bytes raw: a byte that is not UTF-8 text, or a
// control character, is shown as \xNN.
TEST(CameraProfile, MessagesShowOddBytesEscaped) {
  // Cases cover a Latin-1 byte, a raw DEL, a raw ESC, JSON-escaped ESC in keys (unknown and
  // duplicated), a DEL inside hex text, and ESC in a register address key.
  const std::pair<std::string, std::string> kCases[] = {
      {"{\"identity\": {\"product\": \"caf\xe9\"}}", "\\xe9"},
      {"{\"identity\": \x7f}", "\\x7f"},
      {"{\"identity\": \x1b[2J}", "identity"},
      {R"({"identity": {"\u001b[31m": 1}})", R"(identity: unknown key "\x1b[31m")"},
      {R"({"identity": {"\u001b[31m": 1, "\u001b[31m": 2}})", R"(identity: duplicate key "\x1b[31m")"},
      {"{\"descriptors\": {\"raw_configuration\": \"09 0\x7f\"}}", "bad hex character in 09 0\\x7f"},
      {R"({"chip": {"registers": {"\u001b[2J": "01"}}})", R"(chip.registers.\x1b[2J (its address): expected)"},
  };
  for (const auto& [text, shown] : kCases) {
    try {
      ParseProfile(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(shown), std::string::npos) << message;
      // Every byte of the message must be printable ASCII, whatever the profile held.
      for (const char c : message) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << int(static_cast<unsigned char>(c)) << " in " << message;
      }
    }
  }
}

// A bad value is told up to 40 characters, and cut with "..." past them.
TEST(CameraProfile, ABadValueIsShownUpToFortyCharacters) {
  // 38 letters and two quotes make exactly 40 characters, so the value is shown whole.
  const std::string forty = "\"" + std::string(38, 'a') + "\"";  // 40 characters with its quotes
  const std::string forty_one = "\"" + std::string(39, 'a') + "\"";
  const std::string place = "identity.vid: expected a number in 0..65535, got ";
  ExpectRefused(R"({"identity": {"vid": )" + forty + "}}", place + forty);
  // Forty-one characters: the first 40 are shown, then "...".
  ExpectRefused(R"({"identity": {"vid": )" + forty_one + "}}", place + forty_one.substr(0, 40) + "...");
}

// The scene's light and a transport-stream file are a profile's to give, as --scene and a .ts
// --source give them on the command line.
TEST(CameraProfile, SceneAndTransportStreamFileAreTaken) {
  const Profile p = ParseProfile(
      R"({"scene": {"light": "dark", "dark_after": 12, "bright_exposure": 3, "dark_exposure": 30},
          "source": {"ts": "stream.ts"}})");
  EXPECT_EQ(p.scene.light, SceneLight::Dark);
  EXPECT_EQ(p.scene.dark_after, 12);
  EXPECT_EQ(p.scene.bright_exposure, 3);
  EXPECT_EQ(p.scene.dark_exposure, 30);
  EXPECT_EQ(p.source.ts_path, "stream.ts");
  // An unknown key's message lists the keys the section does know.
  ExpectRefused(R"({"scene": {"lite": "dark"}})",
                R"(scene: unknown key "lite" (known: light, dark_after, bright_exposure, dark_exposure))");
  // light takes only dark, bright or chip.
  ExpectRefused(R"({"scene": {"light": "dim"}})", R"(scene.light: expected one of dark, bright, chip, got "dim")");
  // The camera starts in the scene's light: the sensor's exposure value reads dark.
  VirtualCamera cam(ParseProfile(R"({"scene": {"light": "dark", "dark_exposure": 30}})"));
  // Starting dark, the exposure value control on unit 3 answers dark_exposure, 30, as a two-byte
  // value.
  EXPECT_EQ(UnitGet(cam, uvc::kGetCur, 3, uvc::kXuExposureValue, 2).data, (Bytes{30, 0}));
}

// A camera with a built-in microphone: the audio function (interfaces 3 and 4, after the video
// function) has control and streaming subclasses of its own, and must not be taken for the
// video control interface or a video stream.
TEST(CameraProfile, AMicrophoneKeepsItsInterfacesApartFromTheVideoFunction) {
  VirtualCamera cam(ParseProfile(R"({"descriptors": {"microphone": true}})"));
  const Bytes config = Enumerate(cam);
  // bNumInterfaces goes from 3 to 5: the two audio interfaces follow the video function.
  EXPECT_EQ(config[4], 5) << "three video and two audio interfaces";
  EXPECT_TRUE(UnitGet(cam, uvc::kGetCur, 2, uvc::kPuBrightness, 2).ok());
  EXPECT_TRUE(UnitGet(cam, uvc::kGetInfo, 2, uvc::kPuBrightness, 1).ok());
  // wIndex 0x0203 puts unit 2 in the high byte and interface 3 in the low byte. Interface 3 is
  // audio control, so the video unit is not reached there.
  EXPECT_FALSE(In(cam, kClassIn, uvc::kGetCur, uvc::kPuBrightness << 8, 0x0203, 2).ok()) << "unit 2 is not on interface 3";
  // A VS_PROBE on interface 4 is refused because that interface streams audio.
  EXPECT_FALSE(Transfer(cam, kClassOut, uvc::kSetCur, uvc::kVsProbe << 8, 4, Bytes(26, 0)).ok())
      << "interface 4 streams audio";
  // Video negotiation on interface 1 is unaffected by the audio function.
  Bytes r = ProbeCommit(cam, 1, 1, 1, 333333);
  EXPECT_EQ(r[2], 1);
  ASSERT_TRUE(Transfer(cam, kStdOut, usbsim::kSetConfiguration, 1, 0, {}).ok());
  // Alternate setting 1 of audio interface 4 is selectable after SET_CONFIGURATION.
  EXPECT_TRUE(Transfer(cam, kStdOut, usbsim::kSetInterface, 1, 4, {}).ok()) << "the audio alternate setting exists";
}

TEST(CameraProfile, LoadsFromAFile) {
  TempDir dir;
  const std::string text = R"({"identity": {"serial": "XYZ"}, "chip": {"exposure_value": 20}})";
  // The profile is written to disk to exercise LoadProfile's file path, not ParseProfile on text.
  WriteFile(dir.path() / "p.json", Bytes(text.begin(), text.end()));
  const Profile p = LoadProfile((dir.path() / "p.json").string());
  EXPECT_EQ(p.identity.serial, "XYZ");
  EXPECT_EQ(p.identity.product, DefaultProfile().identity.product) << "unnamed keys keep the defaults";
  VirtualCamera cam(p);
  // chip.exposure_value 20 is what the exposure value control reads before any scene change.
  EXPECT_EQ(UnitGet(cam, uvc::kGetCur, 3, uvc::kXuExposureValue, 2).data, (Bytes{20, 0}));
}

}  // namespace
