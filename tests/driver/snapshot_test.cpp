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
#include "shell.h"
#include "snapshot.h"
#include "snapshot_support.h"

namespace {

using Snapshot = SnapshotTest;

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

// The luma of a 640 x 480 file picture (24-bit BGR, bottom row first) as a YUY2 frame with
// neutral chroma.
std::vector<uint8_t> FileLuma(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> yuy2(640u * 480u * 2u, 128);
  for (size_t y = 0; y < 480; ++y) {
    for (size_t x = 0; x < 640; ++x) {
      const uint8_t* bgr = &file[24 + ((479 - y) * 640 + x) * 3];
      yuy2[(y * 640 + x) * 2] = static_cast<uint8_t>(0.114 * bgr[0] + 0.587 * bgr[1] + 0.299 * bgr[2] + 0.5);
    }
  }
  return yuy2;
}

// Mean squared luma difference of two 640 x 480 YUY2 frames, on a sparse grid.
double LumaMse(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  int n = 0;
  for (size_t y = 0; y < 480; y += 7) {
    for (size_t x = 0; x < 640; x += 5, ++n) {
      double d = double(a[(y * 640 + x) * 2]) - double(b[(y * 640 + x) * 2]);
      se += d * d;
    }
  }
  return se / n;
}

TEST_F(Snapshot, MjpegStillIsWrittenDecodedAsBottomUpBgr) {
  StartStreaming(kMjpg);
  ASSERT_TRUE(ReadOne());
  camera->m_bStillRequested = TRUE;
  ASSERT_TRUE(ReadOne());
  ULONG jpegBytes = camera->m_DeliveredFrameSize;
  // The still is the JPEG as long as it was delivered, not the pin's frame size of padding.
  EXPECT_EQ(camera->m_StillLength, jpegBytes);
  EXPECT_LT(jpegBytes, header_.bmiHeader.biSizeImage);
  ASSERT_TRUE(ReadOne());
  EXPECT_FALSE(camera->m_bStillRequested);
  // Nothing processes this stream: the frame delivered with the file is the camera's JPEG.
  std::vector<uint8_t> jpeg(out_.begin(), out_.begin() + camera->m_DeliveredFrameSize);
  std::vector<uint8_t> file = ReadFile();
  ASSERT_EQ(file.size(), 24u + 640u * 480u * 3u);
  EXPECT_EQ(file[2], SNAPSHOT_FORMAT_RGB24);
  EXPECT_EQ(Get32(file, 12), header_.bmiHeader.biSizeImage);
  // Against an independent decode of that JPEG: bottom row first, BGR whose luma is the
  // decoded luma.
  std::optional<camera::DecodedImage> decoded = camera::DecodeJpeg(jpeg.data(), jpeg.size());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width, 640);
  EXPECT_LT(LumaMse(FileLuma(file), decoded->yuy2), 40.0);
}

// With the stream processed (the Mirror setting on: the application is delivered the
// driver's JPEG, decoded and encoded again), the file holds the camera's whole picture as it
// came: the test pattern of the frame the file was written on, not the picture the
// application was given.
TEST_F(Snapshot, AnMjpegSnapshotIsTheCamerasPictureNotTheDriversReencode) {
  StartStreaming(kMjpg);
  DevExt(*device)->Mirror.CurrentValue = 1;
  ASSERT_TRUE(camera->IsProcessingNeeded());
  ASSERT_TRUE(ReadOne());
  camera->m_bStillRequested = TRUE;
  ASSERT_TRUE(ReadOne());
  ASSERT_TRUE(ReadOne());
  ASSERT_FALSE(camera->m_bStillRequested);
  std::vector<uint8_t> delivered(out_.begin(), out_.begin() + camera->m_DeliveredFrameSize);
  std::vector<uint8_t> file = ReadFile();
  ASSERT_EQ(file.size(), 24u + 640u * 480u * 3u);

  std::vector<uint8_t> picture = FileLuma(file);
  std::optional<uint32_t> number = camera::ReadFrameNumber(picture.data(), 640, 480);
  ASSERT_TRUE(number) << "the file's picture has no frame-number band: not the camera's whole frame";
  std::vector<uint8_t> pattern = camera::PatternFrame(640, 480, *number);
  EXPECT_LT(LumaMse(picture, pattern), 60.0);
  // The delivered frame is the driver's encode of that same camera frame.
  std::optional<camera::DecodedImage> reencoded = camera::DecodeJpeg(delivered.data(), delivered.size());
  ASSERT_TRUE(reencoded);
  EXPECT_EQ(camera::ReadFrameNumber(reencoded->yuy2.data(), 640, 480), number);
}

// The file's picture is made beside the stream: the camera's whole frame, unzoomed, bottom row
// first. The stream keeps its own geometry through it: its zoom window and output size, a zoom
// change still waiting for its frame, and its flip, as they were before the file.
TEST_F(Snapshot, AnMjpegSnapshotLeavesTheStreamsZoomSizeAndFlip) {
  StartStreaming(kMjpg);
  DevExt(*device)->Mirror.CurrentValue = 1;
  CShell* shell = camera->m_pShell;
  camera->UpdateZoomGeometry(640, 480, 40, 24, 16, FALSE, 1);
  camera->UpdateZoomGeometry(640, 480, 56, 0, 0, TRUE, 1);  // waits for the next frame
  const SCALE_CONTEXT stream = *shell->pScaleContext;
  const SHELL_CROP_SCALE_SET waiting = shell->SavedCropScale;
  const int flip = shell->bFlip;
  ASSERT_LT(stream.CropWidth, 640);
  ASSERT_EQ(stream.OutputWidth, 640);
  ASSERT_EQ(shell->bCropScalePending, 1);
  ASSERT_EQ(flip, 0);  // the file's picture is made with 1

  ASSERT_TRUE(ReadOne());
  camera->m_bStillRequested = TRUE;
  ASSERT_TRUE(ReadOne());
  ASSERT_TRUE(ReadOne());
  ASSERT_FALSE(camera->m_bStillRequested);
  ASSERT_EQ(ReadFile().size(), 24u + 640u * 480u * 3u);

  const SCALE_CONTEXT after = *shell->pScaleContext;
  EXPECT_EQ(std::memcmp(&after, &stream, sizeof(stream)), 0)
      << "window " << after.CropX << "," << after.CropY << " " << after.CropWidth << "x" << after.CropHeight << " out "
      << after.OutputWidth << "x" << after.OutputHeight;
  EXPECT_EQ(shell->bCropScalePending, 1);
  EXPECT_EQ(std::memcmp(&shell->SavedCropScale, &waiting, sizeof(waiting)), 0);
  EXPECT_EQ(shell->bFlip, flip);
  // The next frame is the camera's picture at the pin's size.
  ASSERT_TRUE(ReadOne());
  std::optional<camera::DecodedImage> next = camera::DecodeJpeg(out_.data(), camera->m_DeliveredFrameSize);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->width, 640);
  EXPECT_EQ(next->height, 480);
  EXPECT_TRUE(camera::ReadFrameNumber(next->yuy2.data(), 640, 480));
}

// The camera's frames cut short (the decode of the kept frame then reads on past the frame's
// end, into the bytes kept after it): the file is still written whole.
TEST_F(Snapshot, AnMjpegSnapshotOfAFrameCutShortIsWrittenWhole) {
  StartStreaming(kMjpg);
  DevExt(*device)->Mirror.CurrentValue = 1;
  camera_model->CutJpeg(3000, 1000);
  ASSERT_TRUE(ReadOne());
  camera->m_bStillRequested = TRUE;
  ASSERT_TRUE(ReadOne());
  ASSERT_TRUE(ReadOne());
  EXPECT_FALSE(camera->m_bStillRequested);
  EXPECT_EQ(ReadFile().size(), 24u + 640u * 480u * 3u);
}

// Without memory to keep the camera's frame aside, no file is written on that frame (not one
// of the processed picture either): the request stays, and the next frame writes it.
TEST_F(Snapshot, WithoutRoomToKeepTheCamerasFrameTheFileWaitsForTheNextFrame) {
  StartStreaming(kMjpg);
  DevExt(*device)->Mirror.CurrentValue = 1;
  ASSERT_TRUE(ReadOne());
  camera->m_bStillRequested = TRUE;
  ASSERT_TRUE(ReadOne());
  constexpr size_t kRgbBytes = 640 * 480 * 3;
  harness::nt::FailAllocationsWhere([](POOL_TYPE type, ULONG tag, size_t size) {
    return type == PagedPool && tag == LUMACAP_TAG_STILL && size != kRgbBytes;
  });
  ASSERT_TRUE(ReadOne());
  harness::nt::ClearPoolFaults();
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_TRUE(camera->m_bStillRequested);
  ASSERT_TRUE(ReadOne());
  EXPECT_FALSE(camera->m_bStillRequested);
  std::vector<uint8_t> file = ReadFile();
  ASSERT_EQ(file.size(), 24u + kRgbBytes);
  std::vector<uint8_t> picture = FileLuma(file);
  EXPECT_TRUE(camera::ReadFrameNumber(picture.data(), 640, 480)) << "not the camera's picture";
}

// A small still (size codes up to 5) is copied from whatever frame comes; a larger one waits
// for a frame of its own resolution.
TEST_F(Snapshot, OnlyAStillAboveSizeCodeFiveWaitsForAFrameOfItsResolution) {
  StartStreaming(kYuy2);
  struct Case {
    ULONG code;
    bool sameResolution;
    bool copied;
  };
  const Case cases[] = {{1, false, true}, {4, false, true}, {5, false, true},
                        {6, false, false}, {21, false, false}, {21, true, true}};
  const LONG streamIndex = camera->m_ResolutionIndex;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size code " << c.code << (c.sameResolution ? ", same resolution" : ""));
    camera->m_StillSizeCode = c.code;
    camera->m_StillResolutionIndex = c.sameResolution ? streamIndex : streamIndex + 1;
    camera->m_bStillReady = FALSE;
    camera->m_bStillRequested = TRUE;
    ASSERT_TRUE(ReadOne());
    EXPECT_EQ(camera->m_bStillReady != 0, c.copied);
    EXPECT_TRUE(camera->m_bStillRequested);  // no file yet either way
  }
  camera->m_bStillRequested = FALSE;
}

// The header's nominal size: the still's own size below a width of 640; otherwise the size
// the still's size code names, 640 x 480 for codes 1 to 6 and for codes outside the table.
TEST_F(Snapshot, TheHeaderCarriesTheNominalSizeOfTheStillSizeCode) {
  Start();
  struct Case {
    USHORT width, height;
    ULONG code;
    ULONG nominalWidth, nominalHeight;
  };
  const Case cases[] = {
      {320, 240, 21, 320, 240},     {638, 478, 12, 638, 478},     {640, 480, 0, 640, 480},
      {640, 480, 5, 640, 480},      {800, 600, 6, 640, 480},      {1024, 768, 7, 1024, 768},
      {1280, 960, 8, 1280, 960},    {1280, 1024, 9, 1280, 1024},  {1600, 1200, 10, 1600, 1200},
      {2304, 1728, 11, 2304, 1728}, {2560, 2048, 12, 2560, 2048}, {3200, 2400, 13, 3200, 2400},
      {960, 720, 14, 960, 720},     {1280, 800, 15, 1280, 800},   {2816, 2253, 16, 2816, 2253},
      {3520, 2640, 17, 3520, 2640}, {1600, 900, 18, 1600, 900},   {1280, 720, 19, 1280, 720},
      {640, 400, 20, 640, 400},     {1920, 1080, 21, 1920, 1080}, {2048, 1536, 22, 2048, 1536},
      {1920, 1080, 23, 640, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " code " << c.code);
    camera->m_StillWidth = c.width;
    camera->m_StillHeight = c.height;
    camera->m_StillSizeCode = c.code;
    camera->m_StillFourCC = kYuy2;
    camera->m_StillImageSize = 4u * c.width * c.height;
    SNAPSHOT_FILE_HEADER header;
    std::memset(&header, 0xA5, sizeof(header));
    BuildSnapshotHeader(camera, &header);
    EXPECT_EQ(header.HeaderSize, 24);
    EXPECT_EQ(header.Format, SNAPSHOT_FORMAT_YUY2);
    EXPECT_EQ(header.Reserved, 0);
    EXPECT_EQ(header.Width, c.width);
    EXPECT_EQ(header.Height, c.height);
    EXPECT_EQ(header.ImageSize, 4u * c.width * c.height);
    EXPECT_EQ(header.NominalWidth, c.nominalWidth);
    EXPECT_EQ(header.NominalHeight, c.nominalHeight);
  }
}

// The application answers the file it was told of and asks for the next snapshot at once: the
// frame copied for it before the worker read the answer is the one the next file holds, and
// that file is announced in turn.
TEST_F(Snapshot, AStillCopiedAsTheLastFileIsAnsweredIsWrittenAndAnnounced) {
  StartStreaming(kYuy2);
  ASSERT_TRUE(ReadOne());
  camera->m_bStillRequested = TRUE;
  ASSERT_TRUE(ReadOne());  // copied
  ASSERT_TRUE(ReadOne());  // written
  ASSERT_TRUE(RunUntil([&] { return RegistryState() == 3u; }));
  harness::nt::RegistrySetDword(std::u16string(camera->m_SettingsPath), u"SnapShotState", 1);
  camera->m_bStillRequested = TRUE;
  ASSERT_TRUE(ReadOne());  // copied
  const std::vector<uint8_t> copied = out_;
  ASSERT_TRUE(RunUntil([&] { return RegistryState() == 2u; }));  // the answer read
  ASSERT_TRUE(ReadOne());
  EXPECT_FALSE(camera->m_bStillRequested) << "no file written";
  const std::vector<uint8_t> file = ReadFile();
  ASSERT_EQ(file.size(), 24u + copied.size());
  EXPECT_TRUE(std::equal(copied.begin(), copied.end(), file.begin() + 24)) << "not the frame copied";
  EXPECT_TRUE(RunUntil([&] { return RegistryState() == 3u; })) << "the file is not announced";
}

// The application's answer cannot be read (the value is gone, and the driver's writes of it
// fail): the worker keeps waiting for an answer to the file it announced, rather than taking the
// answer it read to the file before for this one.
TEST_F(Snapshot, AnAnswerThatCannotBeReadLeavesTheHandshakeWaiting) {
  StartStreaming(kYuy2);
  const std::u16string settings(camera->m_SettingsPath);
  auto state = [&] { return ReadULongAcquire(&camera->m_SnapShotState); };
  auto snapshot = [&] {
    ASSERT_TRUE(ReadOne());
    camera->m_bStillRequested = TRUE;
    ASSERT_TRUE(ReadOne());  // copied
    ASSERT_TRUE(ReadOne());  // written
    ASSERT_TRUE(RunUntil([&] { return state() == SNAPSHOT_STATE_FILE_READY; }));
  };
  ASSERT_NO_FATAL_FAILURE(snapshot());
  harness::nt::RegistrySetDword(settings, u"SnapShotState", 1);
  ASSERT_TRUE(RunUntil([&] { return RegistryState() == 2u; }));
  ASSERT_TRUE(harness::nt::RegistryDeleteKey(settings));
  harness::nt::FailRegistryWrite(u"SnapShotState", STATUS_ACCESS_DENIED);
  ASSERT_NO_FATAL_FAILURE(snapshot());
  RunUntil([] { return false; }, 500);  // ten polls for the answer
  EXPECT_EQ(state(), ULONG{SNAPSHOT_STATE_FILE_READY});
  harness::nt::ClearRegistryFaults();
  harness::nt::RegistrySetDword(settings, u"SnapShotState", 1);
  EXPECT_TRUE(RunUntil([&] { return RegistryState() == 2u; })) << "the answer, once readable, is not taken";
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
