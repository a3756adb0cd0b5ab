// A capture's .y4m file when the camera stops sending partway: the frames written whole by then
// take the place of the earlier file of the name, and the capture still fails with its error.
// A camera that loses frames on the way: the summary's dropped figure is the frames lost.
// The temporaries output files are written under: none takes a stale one's place or makes a
// legal name too long, and a frame folder is looked through for dead ones once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "camera/image.h"
#include "camera/virtual_camera.h"
#include "frame_folder.h"
#include "host_file.h"
#include "output_file.h"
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

// Ten frames of the built-in camera's 640x480 YUY2 captured into movie.y4m, in a folder of the
// test's own, on the virtual clock; each test sets the camera's packet faults first.
class CaptureOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("lumacap-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    movie_ = folder_ / "movie.y4m";
  }

  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Whether the capture succeeded; error_ and result_ hold what it told.
  bool Capture(const std::function<void(camera::VirtualCamera&)>& faults) {
    GlobalOptions options;
    options.state = folder_ / "state";
    options.fast = true;
    Session session(options);
    if (!session.Start(&error_)) {
      ADD_FAILURE() << error_;
      return false;
    }
    faults(session.Camera());
    CaptureOptions c;
    c.frames = 10;
    c.out = movie_;
    Cable cable;
    LowLightWatch lowLight(session.Device());
    return RunCapture(session, c, cable, &result_, &lowLight, &error_);
  }

  std::filesystem::path folder_, movie_;
  std::string error_;
  CaptureResult result_;
};

TEST_F(CaptureOutput, CameraThatStopsPartwayKeepsTheFramesWrittenByThen) {
  std::ofstream(movie_) << "an earlier file\n";
  EXPECT_FALSE(Capture([](camera::VirtualCamera& camera) {
    camera.AddPacketFault(camera::PacketFault::Drop, UINT32_MAX, kPacketsBeforeTheStop);
  }));
  EXPECT_EQ(error_, "no frame came within 5 seconds; " + movie_.string() + " holds the 2 frames written whole");
  ASSERT_EQ(result_.delivered, 2);

  // The header, then each frame whole: "FRAME\n" and its 4:2:2 planes.
  const std::string bytes = ReadWhole(movie_);
  const std::string header = "YUV4MPEG2 W640 H480 F10000000:333333 Ip A1:1 C422\n";
  ASSERT_EQ(bytes.size(), header.size() + 2 * (6 + kFrameBytes));
  EXPECT_EQ(bytes.substr(0, header.size()), header);
  for (size_t frame = 0; frame < 2; ++frame) {
    EXPECT_EQ(bytes.substr(header.size() + frame * (6 + kFrameBytes), 6), "FRAME\n") << frame;
  }
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "a temporary file is left beside " << movie_;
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
TEST_F(CaptureOutput, ACameraThatSkipsFramesCountsExactlyThoseDropped) {
  ASSERT_TRUE(Capture([](camera::VirtualCamera& camera) {
    constexpr uint32_t kHalf = kPacketsPerFrame / 2, kLost = 20;
    camera.AddPacketFault(camera::PacketFault::Drop, kLost, 3 * kPacketsPerFrame + kHalf);
    camera.AddPacketFault(camera::PacketFault::Drop, kLost, 4 * kPacketsPerFrame - kLost);
  })) << error_;
  ASSERT_EQ(result_.delivered, 10);
  const std::string bytes = ReadWhole(movie_);
  const std::vector<uint32_t> numbers = PatternNumbers(bytes, bytes.find('\n') + 1);
  ASSERT_EQ(numbers.size(), 10u);
  std::vector<uint32_t> steps;
  for (size_t i = 1; i < numbers.size(); ++i) steps.push_back(numbers[i] - numbers[i - 1]);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), 2u), 2) << ::testing::PrintToString(numbers);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), 1u), 7) << ::testing::PrintToString(numbers);
  ASSERT_TRUE(result_.gaps);
  EXPECT_EQ(result_.gaps->CounterGaps(), std::optional<LONGLONG>(2));
  EXPECT_EQ(result_.gaps->Dropped(), 2);
  EXPECT_EQ(result_.gaps->Late(), 0);
  EXPECT_EQ(result_.gaps->Detail(),
            "camera frame counter gaps 2, driver drop count 0; 0 came late, presentation-time gaps 2");
}

void WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A temporary of `name` with this process's id that it does not write: one an earlier process
// of the same id left.
std::string StaleTemporary(const std::string& name, unsigned count) {
  return hostfile::TemporaryName(name, static_cast<unsigned long>(getpid()), count);
}

// Names up to the longest a folder takes, in ASCII and in two-byte UTF-8 characters, each with
// stale temporaries at the first counts this process gives (a fresh process: its own are next).
TEST_F(CaptureOutput, AFileIsWrittenBesideStaleTemporariesOfItsNameAndUnderTheLongestNames) {
  std::string accented;
  for (int i = 0; i < 125; ++i) accented += "\xC3\xA9";
  const std::vector<std::string> names = {"pr.y4m", std::string(240, 'n') + ".y4m", std::string(251, 'n') + ".y4m",
                                          accented + ".y4m"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    for (unsigned count = 0; count < 4; ++count) WriteFile(folder_ / StaleTemporary(name, count), "stale");
    std::string error;
    ASSERT_TRUE(WriteOutputFile(folder_ / name, {'n', 'e', 'w'}, &error)) << error;
    EXPECT_EQ(ReadWhole(folder_ / name), "new");
    EXPECT_EQ(Names(folder_), std::vector<std::string>{name}) << "the stale temporaries are left";
    std::filesystem::remove(folder_ / name);
  }
}

// Two long names alike up to where their temporaries' names are cut (a .ts and the .y4m of its
// video, written at once): opening the second leaves the first one's temporary, which this
// process writes, alone.
TEST_F(CaptureOutput, AFileUnderWayIsNoStaleTemporaryOfAnotherName) {
  const std::string stem(245, 'n');
  OutputFile first(folder_ / (stem + ".ts"));
  std::string error;
  ASSERT_TRUE(first.Open(&error)) << error;
  ASSERT_TRUE(first.Write("ts", 2, &error)) << error;
  first.MarkWhole();
  ASSERT_TRUE(WriteOutputFile(folder_ / (stem + ".y4m"), {'y', '4', 'm'}, &error)) << error;
  ASSERT_TRUE(first.Close(&error)) << error;
  EXPECT_EQ(ReadWhole(folder_ / (stem + ".ts")), "ts");
  EXPECT_EQ(Names(folder_), (std::vector<std::string>{stem + ".ts", stem + ".y4m"}));
}

// The folder is read for the dead temporaries of every frame file once, with the first frame: a
// stale one of a later frame's name that turns up afterwards is not looked for again. The
// earlier capture's frame of the first frame's name is replaced, and not counted as removed.
TEST_F(CaptureOutput, AFrameFolderIsLookedThroughForDeadTemporariesOnce) {
  const std::filesystem::path frames = folder_ / "frames";
  std::filesystem::create_directories(frames);
  for (const char* name : {"frame-0001.jpg", "frame-0002.bmp", "frame-0003.jpg"}) WriteFile(frames / name, "earlier");
  const std::string alive = "frame-0004.jpg." + std::to_string(getppid()) + "-0.tmp";  // its writer runs
  WriteFile(frames / alive, "under way");
  WriteFile(frames / StaleTemporary("frame-0009.jpg", 90), "stale");
  FrameFolder folder(frames, ".jpg");
  std::string error;
  ASSERT_TRUE(folder.Add({'o', 'n', 'e'}, &error)) << error;
  EXPECT_EQ(folder.Removed(), 2);
  EXPECT_EQ(Names(frames), (std::vector<std::string>{"frame-0001.jpg", alive}));
  EXPECT_EQ(ReadWhole(frames / "frame-0001.jpg"), "one");

  const std::string later = StaleTemporary("frame-0002.jpg", 91);
  WriteFile(frames / later, "stale");
  ASSERT_TRUE(folder.Add({'t', 'w', 'o'}, &error)) << error;
  EXPECT_EQ(Names(frames), (std::vector<std::string>{"frame-0001.jpg", "frame-0002.jpg", later, alive}));
  EXPECT_EQ(folder.Removed(), 2);
}

}  // namespace
}  // namespace lumacapctl
