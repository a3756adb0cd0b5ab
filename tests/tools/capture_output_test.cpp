// A capture's .y4m file when the camera stops sending partway: the frames written whole by then
// take the place of the earlier file of the name, and the capture still fails with its error.
// A camera that loses frames on the way: the summary's dropped figure is the frames lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "camera/image.h"
#include "camera/virtual_camera.h"
#include "session.h"
#include "video_capture.h"

namespace lumacapctl {
namespace {

constexpr size_t kFrameBytes = 640 * 480 * 2;
// Packets of the camera's 640x480 YUY2 frames before every one goes out empty: two frames and a
// part of the third.
constexpr uint32_t kPacketsBeforeTheStop = 500;

std::string ReadWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CaptureOutput, CameraThatStopsPartwayKeepsTheFramesWrittenByThen) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("lumacap-capture-output-" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::filesystem::path movie = folder / "movie.y4m";
  std::ofstream(movie) << "an earlier file\n";

  GlobalOptions options;
  options.state = folder / "state";
  options.fast = true;
  std::string error;
  CaptureResult result;
  {
    Session session(options);
    ASSERT_TRUE(session.Start(&error)) << error;
    session.Camera().AddPacketFault(camera::PacketFault::Drop, UINT32_MAX, kPacketsBeforeTheStop);
    CaptureOptions c;
    c.frames = 10;
    c.out = movie;
    Cable cable;
    LowLightWatch lowLight(session.Device());
    EXPECT_FALSE(RunCapture(session, c, cable, &result, &lowLight, &error));
  }
  EXPECT_EQ(error, "no frame came within 5 seconds; " + movie.string() + " holds the 2 frames written whole");
  ASSERT_EQ(result.delivered, 2);

  // The header, then each frame whole: "FRAME\n" and its 4:2:2 planes.
  const std::string bytes = ReadWhole(movie);
  const std::string header = "YUV4MPEG2 W640 H480 F10000000:333333 Ip A1:1 C422\n";
  ASSERT_EQ(bytes.size(), header.size() + 2 * (6 + kFrameBytes));
  EXPECT_EQ(bytes.substr(0, header.size()), header);
  for (size_t frame = 0; frame < 2; ++frame) {
    EXPECT_EQ(bytes.substr(header.size() + frame * (6 + kFrameBytes), 6), "FRAME\n") << frame;
  }
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "a temporary file is left beside " << movie;
  std::filesystem::remove_all(folder);
}

// Packets of a 640x480 YUY2 frame at the built-in camera's widest alternate setting: 3 x 1024
// bytes, 12 of them the payload header (614400 / 3060, rounded up).
constexpr uint32_t kPacketsPerFrame = 201;

// The frame numbers of a 640x480 4:2:2 .y4m file's frames, each frame checked against the
// camera's pattern of its number.
std::vector<uint32_t> PatternNumbers(const std::string& bytes, size_t header) {
  constexpr int kW = 640, kH = 480;
  std::vector<uint32_t> numbers;
  for (size_t at = header; at + 6 + kFrameBytes <= bytes.size(); at += 6 + kFrameBytes) {
    const auto* y = reinterpret_cast<const uint8_t*>(bytes.data() + at + 6);
    const camera::Bytes yuy2 = camera::PlanarToYuy2(y, y + kW * kH, y + kW * kH * 3 / 2, kW, kH, kW / 2, kH);
    const std::optional<uint32_t> number = camera::ReadFrameNumber(yuy2.data(), kW, kH);
    if (!number) {
      ADD_FAILURE() << "frame " << numbers.size() << " carries no frame number";
      break;
    }
    EXPECT_TRUE(yuy2 == camera::PatternFrame(kW, kH, *number)) << "frame " << numbers.size();
    numbers.push_back(*number);
  }
  return numbers;
}

// A camera that loses two frames on the way (packets in the middle of its fourth and eighth
// frames never come): the summary's dropped figure is exactly those two, told by the frame
// counter, and no frame counts as late on the virtual clock.
TEST(CaptureOutput, ACameraThatSkipsFramesCountsExactlyThoseDropped) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("lumacap-capture-skips-" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::filesystem::path movie = folder / "movie.y4m";

  GlobalOptions options;
  options.state = folder / "state";
  options.fast = true;
  std::string error;
  CaptureResult result;
  {
    Session session(options);
    ASSERT_TRUE(session.Start(&error)) << error;
    constexpr uint32_t kHalf = kPacketsPerFrame / 2, kLost = 20;
    session.Camera().AddPacketFault(camera::PacketFault::Drop, kLost, 3 * kPacketsPerFrame + kHalf);
    session.Camera().AddPacketFault(camera::PacketFault::Drop, kLost, 4 * kPacketsPerFrame - kLost);
    CaptureOptions c;
    c.frames = 10;
    c.out = movie;
    Cable cable;
    LowLightWatch lowLight(session.Device());
    ASSERT_TRUE(RunCapture(session, c, cable, &result, &lowLight, &error)) << error;
  }
  ASSERT_EQ(result.delivered, 10);
  const std::string bytes = ReadWhole(movie);
  const std::vector<uint32_t> numbers = PatternNumbers(bytes, bytes.find('\n') + 1);
  ASSERT_EQ(numbers.size(), 10u);
  std::vector<uint32_t> steps;
  for (size_t i = 1; i < numbers.size(); ++i) steps.push_back(numbers[i] - numbers[i - 1]);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), 2u), 2) << ::testing::PrintToString(numbers);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), 1u), 7) << ::testing::PrintToString(numbers);
  ASSERT_TRUE(result.gaps);
  EXPECT_EQ(result.gaps->CounterGaps(), std::optional<LONGLONG>(2));
  EXPECT_EQ(result.gaps->Dropped(), 2);
  EXPECT_EQ(result.gaps->Late(), 0);
  EXPECT_EQ(result.gaps->Detail(),
            "camera frame counter gaps 2, driver drop count 0; 0 came late, presentation-time gaps 2");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace lumacapctl
