// A capture's .y4m file when the camera stops sending partway: the frames written whole by then
// take the place of the earlier file of the name, and the capture still fails with its error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace
}  // namespace lumacapctl
