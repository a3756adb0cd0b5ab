// Pin worker threads: a closed pin's worker serves the driver's next pin, close returns only
// once the worker has left the pin, pins open at once each have their own worker, idle
// workers are capped, outlive a removed device and end when the driver unloads; pins opened,
// run and closed from two threads at once, on one device and on two.
#include <set>

#include "ks_pin_driver.h"

namespace kstest {
namespace {

using Events = std::vector<std::string>;
using harness::ks::PinHandle;

constexpr ULONGLONG kMs = 10'000;

PinContext* ContextOf(PinHandle pin) { return static_cast<PinContext*>(harness::ks::PinOf(pin)->Context); }

// A pin in RUN with `buffers` buffers queued.
PinHandle RunPin(harness::ks::FilterHandle filter, ULONG id, int buffers) {
  const KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat();
  PinHandle pin = nullptr;
  if (harness::ks::CreatePin(filter, id, &format.DataFormat, sizeof(format), &pin) != STATUS_SUCCESS) return nullptr;
  harness::ks::SetPinState(pin, KSSTATE_PAUSE);
  for (int i = 0; i < buffers; ++i) harness::ks::QueueBuffer(pin, kImageSize);
  harness::ks::SetPinState(pin, KSSTATE_RUN);
  return pin;
}

// True when the next frame is picture `picture` of its pin, whole.
bool FrameIsPicture(PinHandle pin, LONGLONG picture) {
  harness::ks::Frame frame = {};
  if (harness::ks::WaitFrame(pin, harness::ks::kWaitForever, &frame) != STATUS_SUCCESS) return false;
  if (frame.data.size() != kImageSize || frame.frame_info.PictureNumber != picture) return false;
  for (ULONG i = 0; i < kImageSize; ++i) {
    if (frame.data[i] != Pattern(picture, i)) return false;
  }
  return true;
}

// The thread that ran the pin's first frame (which is checked).
PKTHREAD ServingThread(PinHandle pin) {
  EXPECT_TRUE(FrameIsPicture(pin, 0));
  return ContextOf(pin)->process_thread;
}

class WorkerTest : public PinTest {
 protected:
  void TearDown() override {
    for (harness::ks::PinHandle pin : extra_pins_) harness::ks::ClosePin(pin);
    for (harness::ks::FilterHandle filter : extra_filters_) harness::ks::CloseFilter(filter);
    PinTest::TearDown();
  }
  harness::ks::FilterHandle OpenFilter() {
    harness::ks::FilterHandle filter = nullptr;
    EXPECT_EQ(harness::ks::OpenFilter(pdo_, u"GLOBAL", &filter), STATUS_SUCCESS);
    extra_filters_.push_back(filter);
    return filter;
  }
  PinHandle RunOn(harness::ks::FilterHandle filter, ULONG id, int buffers) {
    PinHandle pin = RunPin(filter, id, buffers);
    EXPECT_NE(pin, nullptr);
    extra_pins_.push_back(pin);
    return pin;
  }
  NTSTATUS CloseExtra(PinHandle pin) {
    std::erase(extra_pins_, pin);
    return harness::ks::ClosePin(pin);
  }

  std::vector<harness::ks::FilterHandle> extra_filters_;
  std::vector<PinHandle> extra_pins_;
};

TEST_F(WorkerTest, TheNextPinOfTheDeviceIsServedByTheClosedPinsWorker) {
  PKTHREAD first = ServingThread(RunOn(filter_, kCapturePin, 1));
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, KeGetCurrentThread());
  EXPECT_EQ(CloseExtra(extra_pins_.back()), STATUS_SUCCESS);
  EXPECT_EQ(harness::ks::IdleWorkers(device()), 1u);

  // Another pin of the same type, then one of the other type: the same thread, no new one.
  EXPECT_EQ(ServingThread(RunOn(filter_, kCapturePin, 1)), first);
  EXPECT_EQ(harness::ks::IdleWorkers(device()), 0u);
  EXPECT_EQ(CloseExtra(extra_pins_.back()), STATUS_SUCCESS);
  PinHandle asked = RunOn(filter_, kAskedPin, 1);
  KsPinAttemptProcessing(harness::ks::PinOf(asked), TRUE);
  EXPECT_EQ(ServingThread(asked), first);
  EXPECT_EQ(harness::ks::PinWorkerThreads(), 1u);
}

TEST_F(WorkerTest, PinsOpenAtOnceHaveAWorkerEachAndTheDriverKeepsThemAll) {
  PinHandle a = RunOn(filter_, kCapturePin, 1);
  PinHandle b = RunOn(filter_, kAskedPin, 1);
  KsPinAttemptProcessing(harness::ks::PinOf(b), TRUE);
  PKTHREAD thread_a = ServingThread(a);
  PKTHREAD thread_b = ServingThread(b);
  EXPECT_NE(thread_a, thread_b);
  EXPECT_EQ(harness::ks::PinWorkerThreads(), 2u);
  EXPECT_EQ(CloseExtra(a), STATUS_SUCCESS);
  EXPECT_EQ(CloseExtra(b), STATUS_SUCCESS);
  EXPECT_EQ(harness::ks::IdleWorkers(device()), 2u);
  // The next two pins take the two kept workers.
  PKTHREAD next_a = ServingThread(RunOn(filter_, kCapturePin, 1));
  PinHandle next_b = RunOn(filter_, kAskedPin, 1);
  KsPinAttemptProcessing(harness::ks::PinOf(next_b), TRUE);
  EXPECT_EQ((std::set<PKTHREAD>{next_a, ServingThread(next_b)}), (std::set<PKTHREAD>{thread_a, thread_b}));
  EXPECT_EQ(harness::ks::PinWorkerThreads(), 2u);
}

TEST_F(WorkerTest, TheDriverKeepsFourIdleWorkersPastTheDeviceAndEndsThemAtUnload) {
  // Three filters with both pins open: six workers at once.
  std::vector<PinHandle> pins;
  for (int i = 0; i < 3; ++i) {
    harness::ks::FilterHandle filter = OpenFilter();
    for (ULONG id : {kCapturePin, kAskedPin}) pins.push_back(RunOn(filter, id, 0));
  }
  EXPECT_EQ(harness::ks::PinWorkerThreads(), 6u);
  for (PinHandle pin : pins) EXPECT_EQ(CloseExtra(pin), STATUS_SUCCESS);
  EXPECT_EQ(harness::ks::IdleWorkers(device()), 4u);
  EXPECT_EQ(harness::ks::PinWorkerThreads(), 4u);

  for (harness::ks::FilterHandle filter : extra_filters_) harness::ks::CloseFilter(filter);
  extra_filters_.clear();
  harness::ks::CloseFilter(filter_);
  filter_ = nullptr;
  ASSERT_EQ(harness::ks::SendPnp(pdo_, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(harness::ks::PinWorkerThreads(), 4u);  // kept for the driver's next device
  driver_.object.DriverUnload(&driver_.object);
  EXPECT_EQ(harness::ks::PinWorkerThreads(), 0u);
  ASSERT_EQ(KsInitializeDriver(&driver_.object, nullptr, &kDeviceDescriptor), STATUS_SUCCESS);  // for TearDown
}

// --- Close: the worker has left the pin when it returns ----------------------------------------
struct CloseCase {
  const char* name;
  ProcessMode mode;
  int buffers;            // queued before RUN
  int queued_in_run;      // queued in RUN while the test holds the processing mutex
  bool wait_for_process;  // close once Process has begun
};
const CloseCase kCloseCases[] = {
    {"MidProcess", ProcessMode::kSlow, 2, 0, true},
    {"WhileThePinPollsForItself", ProcessMode::kPoll, 2, 0, true},
    {"WithFramesJustQueued", ProcessMode::kFill, 0, 3, false},
    {"WhileIdleInRun", ProcessMode::kFill, 0, 0, false},
};

class CloseTest : public WorkerTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTest, ReturnsOnceTheWorkerHasLeftThePin) {
  const CloseCase& c = GetParam();
  process_mode = c.mode;
  PinHandle pin = RunOn(filter_, kCapturePin, c.buffers);
  KsPinAcquireProcessingMutex(harness::ks::PinOf(pin));
  for (int i = 0; i < c.queued_in_run; ++i) ASSERT_EQ(harness::ks::QueueBuffer(pin, kImageSize), STATUS_PENDING);
  KsPinReleaseProcessingMutex(harness::ks::PinOf(pin));
  if (c.wait_for_process) {
    if (c.mode == ProcessMode::kSlow) {
      KeWaitForSingleObject(&process_entered, Executive, KernelMode, FALSE, nullptr);
    } else {
      LARGE_INTEGER pause;
      pause.QuadPart = -static_cast<LONGLONG>(5 * kMs);  // it has asked for itself a few times
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
      EXPECT_GE(CountNotes("Process 0"), 2u);
    }
  }
  EXPECT_EQ(CloseExtra(pin), STATUS_SUCCESS);
  // Synchronous: the worker is back in the driver's idle list, and nothing it did for the pin
  // comes after the close.
  EXPECT_EQ(harness::ks::IdleWorkers(device()), 1u);
  Events notes = PinJournal();
  auto close = std::find(notes.begin(), notes.end(), "Close 0");
  ASSERT_NE(close, notes.end());
  for (auto it = close; it != notes.end(); ++it) {
    EXPECT_TRUE(it->rfind("Process", 0) != 0) << *it << " after the close";
  }
  if (c.mode == ProcessMode::kSlow) {
    EXPECT_LT(std::find(notes.begin(), notes.end(), "Process ends"), close);
  }

  // The worker serves the next pin as if it were new.
  process_mode = ProcessMode::kFill;
  ServingThread(RunOn(filter_, kCapturePin, 1));
  EXPECT_EQ(harness::ks::PinWorkerThreads(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseTest, ::testing::ValuesIn(kCloseCases),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

// --- Two client threads at once ------------------------------------------------------------------
constexpr int kRounds = 25;

// Runs `kRounds` pins one after another on `filter`: each gets two whole frames, in order.
// Sets `done` at the end; `lost` counts frames missing or wrong.
struct Client {
  harness::ks::FilterHandle filter;
  KEVENT done;
  std::atomic<int> lost{0};
  std::set<PKTHREAD> workers;  // the threads that served its pins

  void Run() {
    for (int round = 0; round < kRounds; ++round) {
      PinHandle pin = RunPin(filter, kCapturePin, 2);
      if (!pin) {
        lost += 2;
        continue;
      }
      for (LONGLONG picture = 0; picture < 2; ++picture) lost += FrameIsPicture(pin, picture) ? 0 : 1;
      workers.insert(ContextOf(pin)->process_thread);
      harness::ks::ClosePin(pin);
    }
    KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
  }
};

// Both clients run at once; the test thread waits with kernel waits, so the clock can move.
void RunTogether(Client& a, Client& b) {
  for (Client* c : {&a, &b}) KeInitializeEvent(&c->done, NotificationEvent, FALSE);
  std::thread ta = harness::nt::StartKernelThread([&a] { a.Run(); });
  std::thread tb = harness::nt::StartKernelThread([&b] { b.Run(); });
  KeWaitForSingleObject(&a.done, Executive, KernelMode, FALSE, nullptr);
  KeWaitForSingleObject(&b.done, Executive, KernelMode, FALSE, nullptr);
  ta.join();
  tb.join();
}

TEST_F(WorkerTest, TwoThreadsOpenRunAndClosePinsOnOneDeviceAtOnce) {
  Client a{OpenFilter()};
  Client b{filter_};
  RunTogether(a, b);
  EXPECT_EQ(a.lost, 0);
  EXPECT_EQ(b.lost, 0);
  EXPECT_EQ(CountNotes("Close 0"), 2u * kRounds);
  // Never more workers than pins open at once.
  EXPECT_LE(harness::ks::PinWorkerThreads(), 2u);
  EXPECT_EQ(harness::ks::IdleWorkers(device()), harness::ks::PinWorkerThreads());
}

TEST_F(WorkerTest, TwoThreadsOnTwoDevicesAtOnceShareTheDriversWorkers) {
  // A second device on the same bus driver, started with its own filter.
  PDEVICE_OBJECT pdo2 = nullptr;
  ASSERT_EQ(IoCreateDevice(&bus_.object, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo2), STATUS_SUCCESS);
  ASSERT_EQ(driver_.object.DriverExtension->AddDevice(&driver_.object, pdo2), STATUS_SUCCESS);
  ASSERT_EQ(harness::ks::SendPnp(pdo2, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  harness::ks::FilterHandle filter2 = nullptr;
  ASSERT_EQ(harness::ks::OpenFilter(pdo2, u"GLOBAL", &filter2), STATUS_SUCCESS);

  Client a{filter_};
  Client b{filter2};
  RunTogether(a, b);
  EXPECT_EQ(a.lost, 0);
  EXPECT_EQ(b.lost, 0);
  // One pin at a time on each device: never more workers than the two pins open at once,
  // whichever device's pin each served.
  std::set<PKTHREAD> all = a.workers;
  all.insert(b.workers.begin(), b.workers.end());
  EXPECT_LE(all.size(), 2u);
  EXPECT_LE(harness::ks::PinWorkerThreads(), 2u);
  EXPECT_EQ(harness::ks::IdleWorkers(harness::ks::DeviceOf(pdo2->AttachedDevice)), harness::ks::PinWorkerThreads());

  // The second device goes; its pins' workers stay with the driver and serve the first device.
  const size_t workers = harness::ks::PinWorkerThreads();
  harness::ks::CloseFilter(filter2);
  ASSERT_EQ(harness::ks::SendPnp(pdo2, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  IoDeleteDevice(pdo2);
  EXPECT_EQ(harness::ks::PinWorkerThreads(), workers);
  EXPECT_TRUE(all.count(ServingThread(RunOn(filter_, kCapturePin, 1))));
  EXPECT_EQ(harness::ks::PinWorkerThreads(), workers);
}

}  // namespace
}  // namespace kstest
