// The streaming path per frame, in four figures for each size (CPU times, so a busy machine
// does not inflate them):
//  - memcpy: one copy of the frame's bytes, for scale;
//  - two_copies: the driver's two copies alone, through four frame-sized buffers as a frame
//    passes them (packets, two alternating slots, client buffer);
//  - driver: the driver's own work for one frame on one thread, with nothing of the machine
//    between its steps: the frame's isochronous payloads (prepared once; between frames only
//    their frame identifier bit flips, outside the timing) through the payload parser the
//    completion routine hands each packet to (parse_us), then the capture pin's process
//    routine reading the frame into the one client buffer, which is reused (process_us). The
//    bus holds the pin's isochronous requests, so the camera sends nothing meanwhile. The CPU
//    clock's own cost inside each timing (clock_us, measured back to back) is taken off.
//    Counters: x_memcpy and x_two_copies, the driver's figure over memcpy's and over the two
//    copies'; lowlight_us, the share of the low-light check's two control reads (a bus round
//    trip each); x_memcpy_rest, the rest over memcpy's;
//  - whole: the whole path, the camera sending prepared frames (a .y4m file for YUY2, a
//    folder of .jpg files for MJPEG) on the virtual clock through the bus, the completion
//    routine, frame slots and the pin's worker into reused client buffers, in elapsed time.
//    Counters: cpu_us, the CPU time of every thread per frame; switches, the threads switched
//    onto a CPU per frame (the thread hand-offs); bus_us, worker_us and system_us, the CPU
//    time per frame of the bus thread (bus, camera and the driver's completion routine), of
//    the pin's worker (kernel-streaming stand-in and the driver's process routine) and of
//    the driver's system threads; driver_us, the driver figure of the same size (measured
//    just before); harness_us and harness_cpu_us, the rest of the elapsed and of the CPU
//    time; bus_harness_us and worker_harness_us, what is left of the bus thread's and the
//    worker's time without the driver's parsing and process routine.
//    whole_one_cpu runs the same with every thread on one CPU: on the virtual clock the
//    threads mostly take turns, and a hand-off between CPUs costs the virtual machine an
//    inter-processor wake-up, so the difference is that cost.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "camera/image.h"
#include "camera/uvc.h"
#include "camera/virtual_camera.h"
#include "capture_device.h"
#include "capture_pin.h"
#include "host/machine.h"
#include "ks_harness.h"

namespace {

constexpr int kSourceFrames = 8;
constexpr ULONG kYuy2 = 0x32595559;
constexpr ULONG kMjpg = 0x47504A4D;
// The payload bytes of one high-bandwidth high-speed packet (3 x 1024) after its header.
constexpr size_t kPacketPayload = 3 * 1024 - camera::uvc::kPayloadHeaderLength;

std::filesystem::path Scratch(const char* name) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "lumacap-bench" / name;
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path Y4mSource(int width, int height) {
  std::filesystem::path file = Scratch("yuy2") / (std::to_string(width) + "x" + std::to_string(height) + ".y4m");
  if (std::filesystem::exists(file)) return file;
  std::ofstream out(file, std::ios::binary);
  out << "YUV4MPEG2 W" << width << " H" << height << " F30:1 Ip A1:1 C422\n";
  for (int n = 0; n < kSourceFrames; ++n) {
    camera::Bytes yuy2 = camera::PatternFrame(width, height, n);
    std::vector<uint8_t> planar(yuy2.size());
    size_t pixels = size_t(width) * height;
    for (size_t p = 0; p < pixels / 2; ++p) {
      planar[2 * p] = yuy2[4 * p];
      planar[2 * p + 1] = yuy2[4 * p + 2];
      planar[pixels + p] = yuy2[4 * p + 1];
      planar[pixels + pixels / 2 + p] = yuy2[4 * p + 3];
    }
    out << "FRAME\n";
    out.write(reinterpret_cast<const char*>(planar.data()), static_cast<std::streamsize>(planar.size()));
  }
  return file;
}

std::filesystem::path JpegSource(int width, int height) {
  std::filesystem::path dir = Scratch("mjpeg");
  for (int n = 0; n < kSourceFrames; ++n) {
    camera::Bytes yuy2 = camera::PatternFrame(width, height, n);
    camera::Bytes jpeg = camera::EncodeJpeg(yuy2.data(), width, height, 85);
    char name[32];
    std::snprintf(name, sizeof name, "frame-%04d.jpg", n + 1);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                       static_cast<std::streamsize>(jpeg.size()));
  }
  return dir;
}

// Per-frame figures (microseconds) of each size, for the counters of the figures after them.
std::map<std::string, double>& Figures() {
  static std::map<std::string, double> figures;
  return figures;
}

std::string Key(const char* what, int width, int height) {
  return std::string(what) + "/" + std::to_string(width) + "x" + std::to_string(height);
}

double PerFrameMicros(const benchmark::State& state, double seconds) {
  return state.iterations() ? seconds * 1e6 / double(state.iterations()) : 0;
}

// A started camera with its capture pin running at the asked format, with four client
// buffers that are reused.
struct Stream {
  std::unique_ptr<host::Machine> machine;
  std::unique_ptr<camera::VirtualCamera> camera;
  host::Device device;
  harness::ks::FilterHandle filter = nullptr;
  harness::ks::PinHandle pin = nullptr;
  ULONG frame_size = 0;

  // `quiet`: the bus holds every isochronous request, so nothing streams, and one client
  // buffer is queued.
  bool Start(ULONG fourcc, int width, int height, const std::filesystem::path& source, bool jpeg, bool quiet) {
    host::MachineOptions options;
    options.state_folder = Scratch("state");
    machine = std::make_unique<host::Machine>(options);
    camera::Profile profile = camera::DefaultProfile();
    for (camera::FormatConfig& format : profile.descriptors.formats) {
      if (format.type == camera::FormatType::Yuy2) format.frames.push_back({1920, 1080, {666666}});  // 15 fps
    }
    profile.source.video = jpeg ? camera::VideoSourceKind::JpegFolder : camera::VideoSourceKind::Y4m;
    profile.source.path = source;
    camera = std::make_unique<camera::VirtualCamera>(profile);
    if (!NT_SUCCESS(machine->LoadDriver(host::DriverBuild::Win10))) return false;
    if (!NT_SUCCESS(machine->PlugAndStart(*camera, &device))) return false;
    if (quiet) {
      machine->Bus().HoldUrbsWhere(
          [](const harness::usb::UrbInfo& urb) { return urb.function == URB_FUNCTION_ISOCH_TRANSFER; });
    }
    if (!NT_SUCCESS(harness::ks::OpenFilter(device.top, u"GLOBAL", &filter))) return false;
    if (!CreatePin(fourcc, width, height)) return false;
    if (!NT_SUCCESS(harness::ks::SetPinState(pin, KSSTATE_RUN))) return false;
    for (int b = 0; b < (quiet ? 1 : 4); ++b) {
      if (harness::ks::QueueBuffer(pin, frame_size) != STATUS_PENDING) return false;
    }
    return true;
  }

  bool CreatePin(ULONG fourcc, int width, int height) {
    auto factories = harness::ks::FilterFactories(harness::ks::DeviceOf(device.top));
    const KSPIN_DESCRIPTOR& pin0 = factories[0].descriptor->PinDescriptors[0].PinDescriptor;
    for (ULONG i = 0; i < pin0.DataRangesCount; ++i) {
      auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pin0.DataRanges[i]);
      const KS_BITMAPINFOHEADER& bitmap = range->VideoInfoHeader.bmiHeader;
      if (range->DataRange.SubFormat.Data1 != fourcc || bitmap.biWidth != width || bitmap.biHeight != height) continue;
      std::vector<uint8_t> format;
      const KSDATARANGE* ranges[] = {&range->DataRange};
      if (!NT_SUCCESS(harness::ks::Intersect(filter, 0, ranges, &format))) return false;
      if (!NT_SUCCESS(harness::ks::CreatePin(filter, 0, reinterpret_cast<const KSDATAFORMAT*>(format.data()),
                                             static_cast<ULONG>(format.size()), &pin))) {
        return false;
      }
      frame_size = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data())->VideoInfoHeader.bmiHeader.biSizeImage;
      return true;
    }
    return false;
  }

  // The oldest buffer once it is back (STATUS_TIMEOUT when it is not within `timeout`), then
  // the same buffer queued again; the bytes it brought.
  size_t Collect(ULONGLONG timeout, NTSTATUS* status) {
    harness::ks::Frame frame;
    std::span<const uint8_t> data;
    *status = harness::ks::WaitFrameInPlace(pin, timeout, &frame, &data);
    if (*status != STATUS_TIMEOUT) harness::ks::RequeueBuffer(pin);
    return NT_SUCCESS(*status) ? data.size() : 0;
  }

  // One frame through the whole path; its size.
  size_t Next() {
    for (;;) {
      NTSTATUS status;
      size_t used = Collect(50000000, &status);
      if (status == STATUS_TIMEOUT) return 0;
      if (used) return used;
    }
  }

  ~Stream() {
    if (pin) {
      harness::ks::SetPinState(pin, KSSTATE_STOP);
      harness::ks::ClosePin(pin);
    }
    if (filter) harness::ks::CloseFilter(filter);
  }
};

// A frame cut into payloads as the camera sends it: a 12-byte header (frame identifier 0, end
// of frame on the last) before each packet's share of the bytes.
std::vector<std::vector<UCHAR>> Payloads(const camera::Bytes& frame) {
  std::vector<std::vector<UCHAR>> packets;
  for (size_t at = 0; at < frame.size(); at += kPacketPayload) {
    size_t n = std::min(kPacketPayload, frame.size() - at);
    std::vector<UCHAR> packet(camera::uvc::kPayloadHeaderLength + n, 0);
    packet[0] = camera::uvc::kPayloadHeaderLength;
    packet[1] = static_cast<UCHAR>(camera::uvc::kHdrEoh | (at + n == frame.size() ? camera::uvc::kHdrEof : 0));
    std::memcpy(packet.data() + camera::uvc::kPayloadHeaderLength, frame.data() + at, n);
    packets.push_back(std::move(packet));
  }
  return packets;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Seconds(const timespec& t) { return double(t.tv_sec) + double(t.tv_nsec) * 1e-9; }

// CPU time of the calling thread, and of the whole process (every thread), in seconds.
double ThreadCpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return Seconds(t);
}

// What one reading of the thread's CPU clock adds to a timing made of two: the clock's own
// cost, measured back to back.
double ClockCost() {
  constexpr int kReadings = 2000;
  double start = ThreadCpu();
  for (int i = 0; i < kReadings; ++i) benchmark::DoNotOptimize(ThreadCpu());
  return (ThreadCpu() - start) / kReadings;
}

double ProcessCpu() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return Seconds(t);
}

// The process's threads so far (Linux schedstat): CPU time by thread name, and the times
// threads were switched onto a CPU. The stand-ins name their threads; the benchmark's own
// thread (the client) keeps the program's name.
struct ThreadTimes {
  std::map<std::string, double> cpu_us;
  double switches = 0;
};

ThreadTimes ReadThreadTimes() {
  ThreadTimes times;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return times;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    std::ifstream stat(task + "/schedstat");
    double run_ns = 0, wait = 0, slices = 0;
    if (!(stat >> run_ns >> wait >> slices)) continue;
    times.cpu_us[name] += run_ns / 1000;
    times.switches += slices;
  }
  closedir(tasks);
  return times;
}

void Memcpy(benchmark::State& state, int width, int height) {
  size_t bytes = size_t(width) * height * 2;
  std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
  double start = ThreadCpu();
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  Figures()[Key("memcpy", width, height)] = PerFrameMicros(state, ThreadCpu() - start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The driver's two copies alone, through the buffers a frame passes: the packets into one of
// two alternating frame slots, the other slot into the client buffer (four frames' worth of
// memory, more than a core's L2 at 640x480, where one memcpy back and forth stays in it).
void TwoCopies(benchmark::State& state, int width, int height) {
  size_t bytes = size_t(width) * height * 2;
  std::vector<uint8_t> packets(bytes, 0x5A), slots[2] = {std::vector<uint8_t>(bytes), std::vector<uint8_t>(bytes, 1)},
                                            client(bytes);
  size_t n = 0;
  double start = ThreadCpu();
  for (auto _ : state) {
    std::memcpy(slots[n & 1].data(), packets.data(), bytes);
    std::memcpy(client.data(), slots[(n + 1) & 1].data(), bytes);
    ++n;
    benchmark::DoNotOptimize(client.data());
    benchmark::ClobberMemory();
  }
  Figures()[Key("two_copies", width, height)] = PerFrameMicros(state, ThreadCpu() - start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * 2));
}

// The driver's own work per frame: the CPU time of the thread that runs it, the bus's answers
// to the low-light check's control reads included (they run on the calling thread). The
// client's collecting and requeueing of its buffer between frames is the harness's, and is
// left out.
void Driver(benchmark::State& state, int width, int height) {
  Stream stream;
  if (!stream.Start(kYuy2, width, height, Y4mSource(width, height), false, true)) {
    state.SkipWithError("the capture pin did not run");
    return;
  }
  PKSPIN pin = harness::ks::PinOf(stream.pin);
  CUsbCamera* usb = DeviceExtensionOf(harness::ks::DeviceOf(stream.device.top))->m_pUsbCamera;
  std::vector<std::vector<UCHAR>> packets = Payloads(camera::PatternFrame(width, height, 0));
  // The next frame: the same bytes under the other frame identifier (the camera's side).
  auto next_frame = [&packets] {
    for (std::vector<UCHAR>& packet : packets) packet[1] ^= camera::uvc::kHdrFid;
  };
  // The pin's worker stays out while this thread holds the processing mutex (the process
  // routine takes it again, as it may).
  KsPinAcquireProcessingMutex(pin);
  auto feed = [&] {
    for (std::vector<UCHAR>& packet : packets) usb->ParsePayload(packet.data(), static_cast<ULONG>(packet.size()), 0, 0);
  };
  // A frame is complete once the next one starts: the first frame begins where the frame
  // identifier first changes.
  feed();
  next_frame();
  feed();
  size_t bytes = 0;
  double parse = 0, process = 0;
  const double clock_cost = ClockCost();
  auto since = [clock_cost](double start, double end) { return std::max(end - start - clock_cost, 1e-9); };
  for (auto _ : state) {
    next_frame();
    double start = ThreadCpu();
    feed();
    double parsed = ThreadCpu();
    CapturePinProcess(pin);
    double end = ThreadCpu();
    double parsing = since(start, parsed), processing = since(parsed, end);
    parse += parsing;
    process += processing;
    state.SetIterationTime(parsing + processing);
    NTSTATUS status;
    size_t used = stream.Collect(0, &status);
    if (used != stream.frame_size) {
      state.SkipWithError("the process routine delivered no whole frame");
      break;
    }
    bytes += used;
  }
  KsPinReleaseProcessingMutex(pin);
  double micros = PerFrameMicros(state, parse + process);
  Figures()[Key("driver", width, height)] = micros;
  state.counters["parse_us"] = Figures()[Key("parse", width, height)] = PerFrameMicros(state, parse);
  state.counters["process_us"] = Figures()[Key("process", width, height)] = PerFrameMicros(state, process);
  // Of that, the low-light check's two control reads, measured apart on the same thread: most
  // of their time is the platform's request and wait plumbing around a bus round trip.
  constexpr int kChecks = 2000;
  for (int i = 0; i < kChecks / 10; ++i) benchmark::DoNotOptimize(usb->IsLowLight());
  double check_start = ThreadCpu();
  for (int i = 0; i < kChecks; ++i) benchmark::DoNotOptimize(usb->IsLowLight());
  double low_light = (ThreadCpu() - check_start) * 1e6 / kChecks;
  state.counters["lowlight_us"] = low_light;
  state.counters["clock_us"] = clock_cost * 1e6;
  double copies = Figures()[Key("two_copies", width, height)];
  if (copies > 0) state.counters["x_two_copies"] = micros / copies;
  double copy = Figures()[Key("memcpy", width, height)];
  if (copy > 0) {
    state.counters["x_memcpy"] = micros / copy;
    state.counters["x_memcpy_rest"] = (micros - low_light) / copy;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Keeps the calling thread, and the threads it starts, on one CPU while it lives.
class OneCpu {
 public:
  explicit OneCpu(bool on) : on_(on) {
    if (!on_ || sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
      on_ = false;
      return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCpu() {
    if (on_) sched_setaffinity(0, sizeof saved_, &saved_);
  }

 private:
  bool on_;
  cpu_set_t saved_;
};

void Whole(benchmark::State& state, ULONG fourcc, int width, int height, bool jpeg, bool one_cpu) {
  std::filesystem::path source = jpeg ? JpegSource(width, height) : Y4mSource(width, height);
  OneCpu pinned(one_cpu);
  Stream stream;
  if (!stream.Start(fourcc, width, height, source, jpeg, false)) {
    state.SkipWithError("the capture pin did not run");
    return;
  }
  size_t bytes = 0;
  ThreadTimes threads = ReadThreadTimes();
  double cpu_start = ProcessCpu();
  Clock::time_point start = Clock::now();
  for (auto _ : state) {
    size_t used = stream.Next();
    if (!used) {
      state.SkipWithError("no frame");
      return;
    }
    bytes += used;
  }
  double micros = PerFrameMicros(state, Seconds(Clock::now() - start));
  double cpu = PerFrameMicros(state, ProcessCpu() - cpu_start);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_us"] = cpu;
  ThreadTimes after = ReadThreadTimes();
  double frames = double(state.iterations());
  state.counters["switches"] = (after.switches - threads.switches) / frames;
  auto per_frame = [&](const char* name) { return (after.cpu_us[name] - threads.cpu_us[name]) / frames; };
  double bus = per_frame("usb-bus"), worker = per_frame("ks-pin-worker");
  state.counters["bus_us"] = bus;
  state.counters["worker_us"] = worker;
  state.counters["system_us"] = per_frame("system-thread");
  auto driver = Figures().find(Key("driver", width, height));
  if (fourcc == kYuy2 && driver != Figures().end()) {
    state.counters["driver_us"] = driver->second;
    state.counters["harness_us"] = micros - driver->second;
    state.counters["harness_cpu_us"] = cpu - driver->second;
    // The driver's payload parsing runs on the bus thread (its completion routine), its
    // process routine on the pin's worker: what is left of each is the stand-ins' own.
    state.counters["bus_harness_us"] = bus - Figures()[Key("parse", width, height)];
    state.counters["worker_harness_us"] = worker - Figures()[Key("process", width, height)];
  }
}

void Register(int width, int height) {
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  benchmark::RegisterBenchmark(("Streaming/YUY2/" + size + "/memcpy").c_str(), Memcpy, width, height)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("Streaming/YUY2/" + size + "/two_copies").c_str(), TwoCopies, width, height)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("Streaming/YUY2/" + size + "/driver").c_str(), Driver, width, height)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime();
  benchmark::RegisterBenchmark(("Streaming/YUY2/" + size + "/whole").c_str(), Whole, kYuy2, width, height, false, false)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("Streaming/YUY2/" + size + "/whole_one_cpu").c_str(), Whole, kYuy2, width, height, false,
                               true)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  Register(640, 480);
  Register(1920, 1080);
  benchmark::RegisterBenchmark("Streaming/MJPEG/1920x1080/whole", Whole, kMjpg, 1920, 1080, true, false)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
