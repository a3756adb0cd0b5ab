// Snapshots and the device worker: a still request without a still pin copies the next frame
// and writes the raw file on the frame after it (header, nominal size, pixels for YUY2 and the
// decoded picture for MJPEG), the worker announces it through SnapShotState and returns to
// streaming once the application answers; the worker's time-outs, selective suspend and stop.
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>

#include "camera/image.h"
#include "capture_pin.h"
#include "snapshot.h"
#include "streaming_support.h"

namespace {

class Snapshot : public StreamingTest {
 protected:
  // A camera whose worker runs (AutoStartEnable), streaming `fourcc` at 640 x 480.
  void StartStreaming(ULONG fourcc) {
    harness::nt::RegistrySetDword(NextDriverKey() + u"\\DefaultSettings", u"AutoStartEnable", 1);
    Start();
    PDEVICE_EXTENSION pDevExt = DevExt(*device);
    pDevExt->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;
    still_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, STILL_IMAGE_BUFFER_SIZE, LUMACAP_TAG_STILL));
    pDevExt->m_pStillImageBuffer = still_;
    header_ = Header(640, 480, fourcc, 333333);
    header_.bmiHeader.biSizeImage = fourcc == kYuy2 ? 640 * 480 * 2 : 640 * 480 * 2;
    ASSERT_EQ(Run(header_), STATUS_SUCCESS);
    camera->m_ReadSize[0] = header_.bmiHeader.biSizeImage;
    camera->m_StillSizeCode = 5;
    camera->m_StillResolutionIndex = camera->m_ResolutionIndex;
    out_.assign(header_.bmiHeader.biSizeImage, 0);
  }
  void TearDown() override {
    if (camera) {
      camera->StopStreaming(0);
      Drained();
      DevExt(*device)->m_pStillImageBuffer = nullptr;
    }
    if (still_) ExFreePoolWithTag(still_, LUMACAP_TAG_STILL);
    StreamingTest::TearDown();
  }
  // Reads one delivered frame into out_.
  bool ReadOne() {
    return RunUntil([&] {
      if (!NT_SUCCESS(camera->ReadFrame(out_.data(), &header_, 333333, FALSE))) return false;
      return true;
    });
  }
  std::filesystem::path File() const {
    return ScratchFolder("state") / "C" / std::u16string(camera->m_SnapShotFileName);
  }
  ULONG RegistryState() {
    ULONG value = 99;
    harness::nt::RegistryGetDword(std::u16string(camera->m_SettingsPath), u"SnapShotState", &value);
    return value;
  }
  std::vector<uint8_t> ReadFile() {
    std::ifstream in(File(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  KS_VIDEOINFOHEADER header_{};
  std::vector<uint8_t> out_;
  PUCHAR still_ = nullptr;
};

uint32_t Get32(const std::vector<uint8_t>& d, size_t at) {
  uint32_t v;
  std::memcpy(&v, &d[at], 4);
  return v;
}

TEST_F(Snapshot, Yuy2StillWithoutAStillPinBecomesARawFileAndTheHandshakeRuns) {
  StartStreaming(kYuy2);
  ASSERT_EQ(RegistryState(), 2u);
  ASSERT_TRUE(ReadOne());
  camera->m_bStillRequested = TRUE;
  ASSERT_TRUE(ReadOne());  // copied
  std::vector<uint8_t> copied = out_;
  EXPECT_TRUE(camera->m_bStillReady);
  EXPECT_FALSE(std::filesystem::exists(File()));
  ASSERT_TRUE(ReadOne());  // written
  EXPECT_FALSE(camera->m_bStillRequested);
  std::vector<uint8_t> file = ReadFile();
  ASSERT_EQ(file.size(), 24u + 614400u);
  EXPECT_EQ(file[0], 24);
  EXPECT_EQ(file[2], SNAPSHOT_FORMAT_YUY2);
  EXPECT_EQ(Get32(file, 4), 640u);
  EXPECT_EQ(Get32(file, 8), 480u);
  EXPECT_EQ(Get32(file, 12), 614400u);
  EXPECT_EQ(Get32(file, 16), 640u);
  EXPECT_EQ(Get32(file, 20), 480u);
  EXPECT_TRUE(std::equal(copied.begin(), copied.end(), file.begin() + 24));
  // The worker announces the file, then waits for the application's answer.
  ASSERT_TRUE(RunUntil([&] { return RegistryState() == 3u; }));
  harness::nt::RegistrySetDword(std::u16string(camera->m_SettingsPath), u"SnapShotState", 1);
  ASSERT_TRUE(RunUntil([&] { return RegistryState() == 2u; }));
  // Stop ends the handshake.
  ASSERT_EQ(camera->StopStreaming(0), STATUS_SUCCESS);
  EXPECT_EQ(RegistryState(), 0u);
}

TEST_F(Snapshot, MjpegStillIsWrittenDecodedAsBottomUpBgr) {
  StartStreaming(kMjpg);
  ASSERT_TRUE(ReadOne());
  camera->m_bStillRequested = TRUE;
  ASSERT_TRUE(ReadOne());
  ULONG jpegBytes = camera->m_DeliveredFrameSize;
  std::vector<uint8_t> jpeg(out_.begin(), out_.begin() + jpegBytes);
  // The still is the JPEG as long as it was delivered, not the pin's frame size of padding.
  EXPECT_EQ(camera->m_StillLength, jpegBytes);
  EXPECT_LT(jpegBytes, header_.bmiHeader.biSizeImage);
  ASSERT_TRUE(ReadOne());
  EXPECT_FALSE(camera->m_bStillRequested);
  std::vector<uint8_t> file = ReadFile();
  ASSERT_EQ(file.size(), 24u + 640u * 480u * 3u);
  EXPECT_EQ(file[2], SNAPSHOT_FORMAT_RGB24);
  EXPECT_EQ(Get32(file, 12), header_.bmiHeader.biSizeImage);
  // Against an independent decode of the JPEG that was buffered: bottom row first, BGR whose
  // luma is the decoded luma.
  std::optional<camera::DecodedImage> decoded = camera::DecodeJpeg(jpeg.data(), jpeg.size());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width, 640);
  double se = 0;
  int n = 0;
  for (int y = 0; y < 480; y += 7) {
    for (int x = 0; x < 640; x += 5, ++n) {
      const uint8_t* bgr = &file[24 + (static_cast<size_t>(479 - y) * 640 + x) * 3];
      double luma = 0.114 * bgr[0] + 0.587 * bgr[1] + 0.299 * bgr[2];
      double d = luma - decoded->yuy2[(static_cast<size_t>(y) * 640 + x) * 2];
      se += d * d;
    }
  }
  double mse = se / n;
  EXPECT_LT(mse, 40.0);
}

TEST_F(Snapshot, AFileThatCannotBeCreatedIsNotAnnounced) {
  StartStreaming(kYuy2);
  harness::nt::FailFileOpen(camera->m_SnapShotFileName, STATUS_ACCESS_DENIED);
  ASSERT_TRUE(ReadOne());
  camera->m_bStillRequested = TRUE;
  ASSERT_TRUE(ReadOne());
  ASSERT_TRUE(ReadOne());
  EXPECT_FALSE(camera->m_bStillRequested);
  EXPECT_FALSE(camera->m_bStillReady);
  RunUntil([] { return false; }, 500);
  EXPECT_EQ(RegistryState(), 2u);
}

}  // namespace
