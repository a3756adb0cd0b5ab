// Frames from files reach the host byte for byte; the pattern survives JPEG.
#include <gtest/gtest.h>

#include "camera/image.h"
#include "camera_test_util.h"

namespace {

using namespace camera;
using namespace camtest;

// Every source frame here is 320x240, the size that frame 4 selects in both formats in Stream320.
constexpr int kW = 320, kH = 240;

// Planes of a frame whose every byte depends on its position and the frame number.
Bytes Planes(int frame, int chroma_w, int chroma_h) {
  // Each byte is a function of its index and the frame number, so an expected frame can be rebuilt
  // at any time without keeping the file.
  Bytes out;
  // Luma plane of kW*kH bytes: byte i of frame f is i*7 + f*31 cut to 8 bits, e.g. frame 1, i = 2
  // gives 14 + 31 = 45.
  for (int i = 0; i < kW * kH; ++i) out.push_back(static_cast<uint8_t>(i * 7 + frame * 31));
  // The Cb and Cr planes follow back to back, 2*chroma_w*chroma_h bytes in all, on their own
  // formula with a +1 offset, so chroma bytes do not simply repeat the luma values.
  for (int i = 0; i < 2 * chroma_w * chroma_h; ++i) out.push_back(static_cast<uint8_t>(i * 13 + frame * 5 + 1));
  return out;
}

// Builds a whole .y4m file in memory: one header line with the size, 30:1 rate, progressive scan,
// square pixels and the caller's colour tag, then "FRAME\n" and the planes for each frame;
// chroma_w and chroma_h must match the colour tag.
Bytes Y4m(const std::string& colour, int frames, int chroma_w, int chroma_h) {
  const std::string header = "YUV4MPEG2 W" + std::to_string(kW) + " H" + std::to_string(kH) + " F30:1 Ip A1:1 C" +
                             colour + "\n";
  Bytes file(header.begin(), header.end());
  for (int f = 0; f < frames; ++f) {
    const std::string tag = "FRAME\n";
    file.insert(file.end(), tag.begin(), tag.end());
    // Frame f takes its planes from Planes(f, ...), so each frame in the clip differs from the
    // others.
    const Bytes p = Planes(f, chroma_w, chroma_h);
    file.insert(file.end(), p.begin(), p.end());
  }
  return file;
}

// The YUY2 frame a 4:2:2 or 4:2:0 frame of Planes() becomes (4:2:0 rows of chroma repeat).
Bytes ExpectedYuy2(int frame, bool is420) {
  // Chroma is always half width; 4:2:0 also halves the rows, e.g. 160x120 for 4:2:0 against
  // 160x240 for 4:2:2.
  const int cw = kW / 2, ch = is420 ? kH / 2 : kH;
  const Bytes p = Planes(frame, cw, ch);
  // Cb starts right after the kW*kH luma bytes, and Cr starts one chroma plane (cw*ch bytes)
  // later.
  const uint8_t* cb = p.data() + kW * kH;
  const uint8_t* cr = cb + cw * ch;
  Bytes out;
  for (int y = 0; y < kH; ++y) {
    // In 4:2:0 two output rows share a chroma row: rows 2 and 3 both read chroma row 1.
    const int cy = is420 ? y / 2 : y;
    for (int x = 0; x < kW; x += 2) {
      // YUY2 packs a pixel pair as Y0 Cb Y1 Cr, and pixels x and x+1 share chroma column x/2, e.g.
      // x = 4 reads column 2.
      out.insert(out.end(), {p[y * kW + x], cb[cy * cw + x / 2], p[y * kW + x + 1], cr[cy * cw + x / 2]});
    }
  }
  return out;
}

// Enumerates the camera and commits frame 4 of the given format at interval 333333. It then sets
// alternate setting 6 of interface 1 and collects the frames from endpoint 0x81 in packets of 3072
// bytes.
Capture Stream320(VirtualCamera& cam, uint8_t format, size_t frames) {
  Enumerate(cam);
  ProbeCommit(cam, 1, format, 4, 333333);  // frame 4 of both formats is 320x240
  EXPECT_TRUE(Transfer(cam, kStdOut, usbsim::kSetInterface, 6, 1, {}).ok());
  return CaptureFrames(cam, 0x81, 3072, frames);
}

TEST(CameraSources, Y4mFramesArriveAsYuy2) {
  for (const bool is420 : {false, true}) {
    SCOPED_TRACE(is420 ? "4:2:0" : "4:2:2");
    TempDir dir;
    const auto path = dir.path() / "clip.y4m";
    // The colour tag and the chroma plane sizes passed with it have to agree, or the camera would
    // read planes of the wrong length.
    WriteFile(path, is420 ? Y4m("420jpeg", 2, kW / 2, kH / 2) : Y4m("422", 2, kW / 2, kH));
    Profile p = DefaultProfile();
    p.source.video = VideoSourceKind::Y4m;
    p.source.path = path.string();
    VirtualCamera cam(p);
    // Three frames are taken from a two-frame clip, so the last one shows what comes after the end
    // of the clip.
    const Capture c = Stream320(cam, 1, 3);
    ASSERT_EQ(c.frames.size(), 3u);
    EXPECT_EQ(c.frames[0].data, ExpectedYuy2(0, is420));
    EXPECT_EQ(c.frames[1].data, ExpectedYuy2(1, is420));
    EXPECT_EQ(c.frames[2].data, ExpectedYuy2(0, is420)) << "the clip loops";
  }
}

// A folder of .jpg files is sent unchanged on format 2 and decoded to YUY2 on format 1.
TEST(CameraSources, JpegFolderIsSentByteForByteAndDecodedForYuy2) {
  TempDir dir;
  std::vector<Bytes> files;
  for (uint32_t i = 0; i < 2; ++i) {
    // Pattern frames numbered 100 and 101, encoded at quality 90 and kept so the captured bytes
    // can be compared.
    files.push_back(EncodeJpeg(PatternFrame(kW, kH, 100 + i).data(), kW, kH, 90));
    WriteFile(dir.path() / ("f" + std::to_string(i) + ".jpg"), files.back());
  }
  // A file that is not a .jpg also sits in the folder.
  WriteFile(dir.path() / "notes.txt", {'x'});
  Profile p = DefaultProfile();
  p.source.video = VideoSourceKind::JpegFolder;
  p.source.path = dir.path().string();
  {
    // The first camera lives in its own block and is destroyed before the second is built from the
    // same profile.
    VirtualCamera cam(p);
    const Capture c = Stream320(cam, 2, 2);
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[0].data, files[0]);
    EXPECT_EQ(c.frames[1].data, files[1]);
  }
  VirtualCamera cam(p);
  const Capture c = Stream320(cam, 1, 1);
  ASSERT_EQ(c.frames.size(), 1u);
  // The expected bytes are the decoder's output rather than PatternFrame(…, 100), since the JPEG
  // round trip changes the pixels.
  EXPECT_EQ(c.frames[0].data, DecodeJpeg(files[0].data(), files[0].size())->yuy2);
  EXPECT_EQ(ReadFrameNumber(c.frames[0].data.data(), kW, kH), 100u);
}

// A .jpg of another size is scaled and encoded again at the streamed size, never sent as it is;
// so is one a single column wider (its decoded picture is the same even width).
TEST(CameraSources, JpegFilesOfAnotherSizeAreScaledToTheStreamedSize) {
  TempDir dir;
  // 640x480 pattern numbered 7 and a 322-wide pattern numbered 8, both YUY2 at 2 bytes per pixel.
  const Bytes big = PatternFrame(640, 480, 7);
  const Bytes wider = PatternFrame(kW + 2, kH, 8);
  WriteFile(dir.path() / "a.jpg", EncodeJpeg(big.data(), 640, 480, 90));
  // 321 x 240: the encoder reads the first 321 columns of a 322-wide frame's rows.
  Bytes odd;
  // Each source row is (kW + 2) * 2 = 644 bytes, so row y starts at byte y*644.
  for (int y = 0; y < kH; ++y) odd.insert(odd.end(), wider.begin() + y * (kW + 2) * 2, wider.begin() + (y + 1) * (kW + 2) * 2);
  WriteFile(dir.path() / "b.jpg", EncodeJpeg(odd.data(), kW + 1, kH, 90));
  Profile p = DefaultProfile();
  p.source.video = VideoSourceKind::JpegFolder;
  p.source.path = dir.path().string();
  VirtualCamera cam(p);
  // Format 2 sends JPEG, so any frame that was not rescaled would decode at its file size here.
  const Capture c = Stream320(cam, 2, 2);
  ASSERT_EQ(c.frames.size(), 2u);
  for (const auto& frame : c.frames) {
    const auto decoded = DecodeJpeg(frame.data.data(), frame.data.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->jpeg_width, kW);
    EXPECT_EQ(decoded->height, kH);
  }
  // The first frame comes from a.jpg, and its number 7 still reads after it is scaled down from
  // 640x480.
  EXPECT_EQ(ReadFrameNumber(DecodeJpeg(c.frames[0].data.data(), c.frames[0].data.size())->yuy2.data(), kW, kH), 7u);
}

TEST(CameraSources, MissingFilesAreReported) {
  Profile p = DefaultProfile();
  p.source.video = VideoSourceKind::Y4m;
  p.source.path = "/nonexistent/clip.y4m";
  // A missing .y4m makes the VirtualCamera constructor throw, before any streaming starts.
  EXPECT_THROW(VirtualCamera{p}, std::runtime_error);
  TempDir empty;
  p.source.video = VideoSourceKind::JpegFolder;
  p.source.path = empty.path().string();
  // A folder with no .jpg files is refused the same way.
  EXPECT_THROW(VirtualCamera{p}, std::runtime_error);
}

TEST(CameraPattern, FrameNumberSurvivesJpeg) {
  struct Case {
    int w, h, quality;
    uint32_t number;
  } const kCases[] = {{160, 120, 50, 1}, {320, 240, 70, 0xABCDE}, {640, 480, 85, 0x00FFFF},
                      {1280, 720, 60, 123456}, {1920, 1080, 30, 0xFFFFFF}};
  for (const Case& c : kCases) {
    const Bytes frame = PatternFrame(c.w, c.h, c.number);
    // The number is read from the raw pattern first, so a later failure can only come from the
    // JPEG round trip.
    ASSERT_EQ(ReadFrameNumber(frame.data(), c.w, c.h), c.number);
    const Bytes jpeg = EncodeJpeg(frame.data(), c.w, c.h, c.quality);
    const auto decoded = DecodeJpeg(jpeg.data(), jpeg.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(ReadFrameNumber(decoded->yuy2.data(), c.w, c.h), c.number) << c.w << "x" << c.h << " q" << c.quality;
  }
  EXPECT_NE(PatternFrame(320, 240, 1), PatternFrame(320, 240, 2)) << "the block moves";
  // A flat frame where every byte is 0x80 carries no pattern.
  const Bytes grey(320 * 240 * 2, 0x80);
  EXPECT_FALSE(ReadFrameNumber(grey.data(), 320, 240)) << "no band, no number";
  // Raw grey bytes are not a JPEG, so the decoder returns nothing.
  EXPECT_FALSE(DecodeJpeg(grey.data(), grey.size()));
}

TEST(CameraSources, H264FileFeedsTheTransportInterfaceUnitByUnit) {
  TempDir dir;
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E};
  const Bytes idr = {0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  const Bytes slice = {0, 0, 1, 0x41, 0x9A, 0x11};
  const Bytes second_slice = {0, 0, 1, 0x41, 0x12, 0x22};  // first_mb_in_slice != 0: same picture
  // The file ends with a lone slice, so the fourth capture has to wrap to the start of the file.
  std::vector<Bytes> units = {aud, sps, idr, slice, second_slice, slice};
  Bytes file;
  for (const Bytes& u : units) file.insert(file.end(), u.begin(), u.end());
  WriteFile(dir.path() / "clip.264", file);
  // Expected access units: [aud sps idr] [slice second_slice] [slice].
  Bytes au0 = aud;
  au0.insert(au0.end(), sps.begin(), sps.end());
  au0.insert(au0.end(), idr.begin(), idr.end());
  Bytes au1 = slice;
  au1.insert(au1.end(), second_slice.begin(), second_slice.end());

  Profile p = DefaultProfile();
  // The transport stream interface is switched to carry H.264 read from h264_path.
  p.descriptors.transport_stream->payload = TsPayload::H264;
  p.source.h264_path = (dir.path() / "clip.264").string();
  VirtualCamera cam(p);
  Enumerate(cam);
  // Interface 2 carries the transport stream; format 1 with frame 0 and interval 0 is committed
  // there.
  ProbeCommit(cam, 2, 1, 0, 0);
  // Alternate setting 1 of interface 2 starts the stream, which is read from endpoint 0x82 in
  // 512-byte packets.
  EXPECT_TRUE(Transfer(cam, kStdOut, usbsim::kSetInterface, 1, 2, {}).ok());
  const Capture c = CaptureFrames(cam, 0x82, 512, 4);
  ASSERT_EQ(c.frames.size(), 4u);
  EXPECT_EQ(c.frames[0].data, au0);
  EXPECT_EQ(c.frames[1].data, au1);
  // The last unit in the file is an access unit by itself.
  EXPECT_EQ(c.frames[2].data, slice);
  // After the end of the file the stream starts again from the first access unit.
  EXPECT_EQ(c.frames[3].data, au0);
}

}  // namespace
