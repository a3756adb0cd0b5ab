// An application captures from the virtual camera through the kernel-streaming client: the
// camera sends frames from files the test wrote, and every delivered buffer must be one of
// them byte for byte, with picture numbers counting and no drops.
#include <filesystem>
#include <fstream>

#include "camera/image.h"
#include "capture_pin_support.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr size_t kSourceFrames = 5;
constexpr size_t kCaptured = 12;

// Source frame `index` as YUY2: a gradient moved by the index, so every frame differs.
std::vector<uint8_t> SourceYuy2(size_t index) {
  std::vector<uint8_t> yuy2(static_cast<size_t>(kWidth) * kHeight * 2);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; x += 2) {
      uint8_t* p = &yuy2[(static_cast<size_t>(y) * kWidth + x) * 2];
      p[0] = static_cast<uint8_t>(x + y + 37 * index);
      p[1] = static_cast<uint8_t>(64 + 11 * index + y / 4);
      p[2] = static_cast<uint8_t>(x + 1 + y + 37 * index);
      p[3] = static_cast<uint8_t>(192 - 13 * index - x / 8);
    }
  }
  return yuy2;
}

// A 4:2:2 .y4m holding the source frames.
void WriteY4m(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << kWidth << " H" << kHeight << " F30:1 Ip A1:1 C422\n";
  for (size_t f = 0; f < kSourceFrames; ++f) {
    std::vector<uint8_t> yuy2 = SourceYuy2(f), y, u, v;
    for (size_t i = 0; i < yuy2.size(); i += 4) {
      y.push_back(yuy2[i]);
      u.push_back(yuy2[i + 1]);
      y.push_back(yuy2[i + 2]);
      v.push_back(yuy2[i + 3]);
    }
    out << "FRAME\n";
    out.write(reinterpret_cast<const char*>(y.data()), static_cast<std::streamsize>(y.size()));
    out.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
  }
}

std::vector<std::vector<uint8_t>> WriteJpegFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::vector<std::vector<uint8_t>> jpegs;
  for (size_t f = 0; f < kSourceFrames; ++f) {
    std::vector<uint8_t> jpeg = camera::EncodeJpeg(SourceYuy2(f).data(), kWidth, kHeight, 85);
    std::ofstream(folder / ("frame-" + std::to_string(f) + ".jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    jpegs.push_back(std::move(jpeg));
  }
  return jpegs;
}

class CaptureEndToEnd : public CapturePinTest {
 protected:
  std::filesystem::path Folder() const {
    return ScratchFolder("source");
  }

  // Index of the source frame that `data` is byte for byte, or -1.
  static long SourceIndex(const std::vector<std::vector<uint8_t>>& sources, const std::vector<uint8_t>& data) {
    for (size_t k = 0; k < sources.size(); ++k) {
      if (data == sources[k]) return static_cast<long>(k);
    }
    return -1;
  }

  // Captures and checks each buffer against `sources`: exactly the bytes of one source frame
  // (a truncated, padded or joined frame fails), a new frame each time, picture numbers
  // counting from 0, no drops, presentation times from the pin's clock rising.
  void CaptureAndCompare(ULONG fourcc, const std::vector<std::vector<uint8_t>>& sources) {
    ULONG size = 0;
    harness::ks::PinHandle pin = OpenVideoPin(fourcc, kWidth, kHeight, &size);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<harness::ks::Frame> frames = Collect(pin, size, kCaptured);
    ASSERT_EQ(frames.size(), kCaptured);
    ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);

    long previous = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
      const harness::ks::Frame& frame = frames[i];
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_EQ(frame.status, STATUS_SUCCESS);
      EXPECT_NE(frame.header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT, 0u);
      EXPECT_NE(frame.header.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID, 0u);
      EXPECT_EQ(frame.data.size(), frame.header.DataUsed);
      long index = SourceIndex(sources, frame.data);
      EXPECT_GE(index, 0) << "not a source frame (" << frame.data.size() << " bytes)";
      EXPECT_NE(index, previous) << "the same frame twice";
      previous = index;
      ASSERT_TRUE(frame.has_frame_info);
      EXPECT_EQ(frame.frame_info.PictureNumber, static_cast<LONGLONG>(i));
      EXPECT_EQ(frame.frame_info.DropCount, 0);
      if (i > 0) {
        EXPECT_GT(frame.header.PresentationTime.Time, frames[i - 1].header.PresentationTime.Time);
      }
    }
  }
};

TEST_F(CaptureEndToEnd, Yuy2FromA422FileArrivesByteForByte) {
  std::filesystem::create_directories(Folder());
  WriteY4m(Folder() / "source.y4m");
  StartWithSource(camera::VideoSourceKind::Y4m, Folder() / "source.y4m");
  std::vector<std::vector<uint8_t>> sources;
  for (size_t f = 0; f < kSourceFrames; ++f) sources.push_back(SourceYuy2(f));
  CaptureAndCompare(kYuy2, sources);
}

// Compressed frames differ in length, so a frame cut short, one with the next frame's first
// packets joined to it, or one left over from an earlier, longer frame shows here.
TEST_F(CaptureEndToEnd, MjpegFromAJpegFolderArrivesByteForByte) {
  std::vector<std::vector<uint8_t>> jpegs = WriteJpegFolder(Folder());
  StartWithSource(camera::VideoSourceKind::JpegFolder, Folder());
  CaptureAndCompare(kMjpg, jpegs);
}

// Streams the pattern and stops it, or pulls the camera out, while frames are flowing: no request
// stays with the bus and, once the application has closed, nothing is left (the fixture checks
// pool, threads and handles).
TEST_F(CaptureEndToEnd, StopOrRemovalWhileStreamingLeavesNothingPending) {
  for (bool surprise : {false, true}) {
    SCOPED_TRACE(surprise ? "surprise removal" : "stop");
    Start();
    DevExt(*device)->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;
    ULONG size = 0;
    harness::ks::PinHandle pin = OpenVideoPin(kYuy2, kWidth, kHeight, &size);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(Collect(pin, size, 3).size(), 3u);
    if (surprise) {
      ASSERT_EQ(machine->SurpriseRemove(*device), STATUS_SUCCESS);
      // The application notices its buffers failing, then stops and closes.
      harness::ks::Frame frame;
      while (harness::ks::WaitFrame(pin, 50000000, &frame) == STATUS_SUCCESS && frame.header.DataUsed) {
        harness::ks::QueueBuffer(pin, size);
      }
    }
    harness::ks::SetPinState(pin, KSSTATE_STOP);
    EXPECT_TRUE(RunUntil([&] { return Camera(*device)->GetOutstandingIsoCount() == 0; }));
    EXPECT_EQ(machine->Bus().PendingUrbs(device->pdo), 0u);
    CloseAll();
    if (surprise) {
      EXPECT_EQ(machine->Remove(*device), STATUS_SUCCESS);
    }
  }
}

}  // namespace
