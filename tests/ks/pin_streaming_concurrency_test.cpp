// Pins streaming: the client's buffers through the leading edge on the pin's worker thread,
// the processing mutex against other threads, the verifier's checks of a process routine,
// clones, the AND gate, the reference clock, and buffers outstanding at stop and close.
#include "ks_pin_driver.h"

namespace kstest {
namespace {

using Events = std::vector<std::string>;
using harness::ks::Frame;
using harness::ks::PinHandle;

// Kernel times are in 100 ns units, so 10,000 is one millisecond and 20 * kMs is 20 ms.
constexpr ULONGLONG kMs = 10'000;

class StreamTest : public PinTest {
 protected:
  PinHandle Running(ULONG id, int buffers, ULONG size = kImageSize) {
    PinHandle pin = OpenPin(id);
    // Buffers are queued in PAUSE, so all of them wait before RUN lets processing start;
    // STATUS_PENDING means each request stays with the pin until it is filled.
    EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    for (int i = 0; i < buffers; ++i) EXPECT_EQ(harness::ks::QueueBuffer(pin, size), STATUS_PENDING);
    EXPECT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    return pin;
  }
  // The oldest buffer within `timeout`; its status.
  NTSTATUS Next(PinHandle pin, ULONGLONG timeout = harness::ks::kWaitForever) {
    // The frame goes into frame_, which ExpectPicture checks.
    return harness::ks::WaitFrame(pin, timeout, &frame_);
  }
  void ExpectPicture(LONGLONG picture) {
    ASSERT_EQ(frame_.data.size(), kImageSize);
    // Every byte must match Pattern for this picture, so a frame filled with another picture's
    // data or partly filled fails at the first byte that differs.
    for (ULONG i = 0; i < kImageSize; ++i) ASSERT_EQ(frame_.data[i], Pattern(picture, i)) << "byte " << i;
    ASSERT_TRUE(frame_.has_frame_info);
    EXPECT_EQ(frame_.frame_info.PictureNumber, picture);
    // Integer division: picture 3 expects a DropCount of 1.
    EXPECT_EQ(frame_.frame_info.DropCount, picture / 2);
  }
  Frame frame_ = {};
};

TEST_F(StreamTest, FramesComeBackInOrderWithTheHeadersTheMinidriverSet) {
  PinHandle pin = Running(kCapturePin, 3);
  LONGLONG last_time = 0;
  for (LONGLONG picture = 0; picture < 3; ++picture) {
    ASSERT_EQ(Next(pin), STATUS_SUCCESS);
    ExpectPicture(picture);
    EXPECT_EQ(frame_.header.DataUsed, kImageSize);
    EXPECT_EQ(frame_.header.FrameExtent, kImageSize);
    EXPECT_EQ(frame_.header.OptionsFlags, KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT | KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
    EXPECT_EQ(frame_.header.Duration, kInterval);
    // Not strict, because two frames may carry the same time.
    EXPECT_GE(frame_.header.PresentationTime.Time, last_time);
    last_time = frame_.header.PresentationTime.Time;
  }
  // With nothing left outstanding, a zero timeout returns STATUS_NO_MORE_ENTRIES; compare
  // STATUS_TIMEOUT, used when a buffer waits but is not done yet.
  EXPECT_EQ(Next(pin, 0), STATUS_NO_MORE_ENTRIES);
}

TEST_F(StreamTest, ABufferCollectedInPlaceGoesBackWithFreshHeadersAndTakesTheNextPicture) {
  PinHandle pin = Running(kCapturePin, 1);
  std::span<const uint8_t> data;
  // In place means the data stays in the pin's buffer, so frame_.data is empty and data spans the
  // buffer itself until it is requeued.
  ASSERT_EQ(harness::ks::WaitFrameInPlace(pin, harness::ks::kWaitForever, &frame_, &data), STATUS_SUCCESS);
  EXPECT_TRUE(frame_.data.empty());
  ASSERT_EQ(data.size(), kImageSize);
  EXPECT_EQ(data[5], Pattern(0, 5));
  EXPECT_EQ(frame_.frame_info.PictureNumber, 0);
  const uint8_t* bytes = data.data();
  ASSERT_EQ(harness::ks::RequeueBuffer(pin), STATUS_PENDING);
  // Only the buffer just collected can go back; there is none left to requeue.
  EXPECT_EQ(harness::ks::RequeueBuffer(pin), STATUS_NO_MORE_ENTRIES);  // only the one was kept
  ASSERT_EQ(harness::ks::WaitFrameInPlace(pin, harness::ks::kWaitForever, &frame_, &data), STATUS_SUCCESS);
  EXPECT_EQ(data.data(), bytes);  // the same memory, filled again
  EXPECT_EQ(data[5], Pattern(1, 5));
  EXPECT_EQ(frame_.header.DataUsed, kImageSize);
  EXPECT_EQ(frame_.frame_info.PictureNumber, 1);
  EXPECT_EQ(Close(pin), STATUS_SUCCESS);  // the kept buffer goes with the pin
}

TEST_F(StreamTest, NothingIsProcessedOutsideRunAndNothingQueuedInStop) {
  PinHandle pin = OpenPin();
  // In STOP the queue refuses buffers outright, rather than holding them.
  EXPECT_EQ(harness::ks::QueueBuffer(pin, kImageSize), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(harness::ks::QueuedBuffers(pin), 0u);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(harness::ks::QueueBuffer(pin, kImageSize), STATUS_PENDING);
  // In PAUSE the buffer waits and Process never runs, as the count of "Process 0" notes shows.
  EXPECT_EQ(Next(pin, 20 * kMs), STATUS_TIMEOUT);
  EXPECT_EQ(CountNotes("Process 0"), 0u);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(Next(pin), STATUS_SUCCESS);
  ExpectPicture(0);
}

TEST_F(StreamTest, FramesWithoutABufferAreSkippedAndGoBackEmpty) {
  PinHandle pin = OpenPin();
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  // Sizes 0, kImageSize and 0: the empty buffers come back with DataUsed 0, and the middle one
  // still gets picture 0, so picture numbers count filled frames only.
  for (ULONG size : {0u, kImageSize, 0u}) ASSERT_EQ(harness::ks::QueueBuffer(pin, size), STATUS_PENDING);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(Next(pin), STATUS_SUCCESS);
  EXPECT_EQ(frame_.header.DataUsed, 0u);
  ASSERT_EQ(Next(pin), STATUS_SUCCESS);
  ExpectPicture(0);
  // The last advance finds no frame after the empty one: it fails, and leaves nothing locked.
  ASSERT_EQ(Next(pin), STATUS_SUCCESS);
  EXPECT_EQ(frame_.header.DataUsed, 0u);
}

TEST_F(StreamTest, APollingPinGetsFramesOnceTheyAreThere) {
  process_mode = ProcessMode::kPoll;
  PinHandle pin = Running(kCapturePin, 2);
  EXPECT_EQ(Next(pin, 20 * kMs), STATUS_TIMEOUT);
  EXPECT_GE(CountNotes("Process 0"), 2u);  // it asked again, and was served again
  // Lets Process finish two frames, which come back as pictures 0 and 1.
  frames_ready = 2;
  ASSERT_EQ(Next(pin), STATUS_SUCCESS);
  ExpectPicture(0);
  ASSERT_EQ(Next(pin), STATUS_SUCCESS);
  ExpectPicture(1);
}

TEST_F(StreamTest, StopSendsOutstandingBuffersBackCancelled) {
  process_mode = ProcessMode::kPoll;
  PinHandle pin = Running(kCapturePin, 3);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    // With a zero timeout, all three buffers are already back, cancelled and empty, when the stop
    // returns.
    ASSERT_EQ(Next(pin, 0), STATUS_CANCELLED);
    EXPECT_EQ(frame_.header.DataUsed, 0u);
  }
  // Running again starts from an empty queue.
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  // Switched back to fill before the new buffer; picture numbers start again from 0 after the
  // stop.
  process_mode = ProcessMode::kFill;
  ASSERT_EQ(harness::ks::QueueBuffer(pin, kImageSize), STATUS_PENDING);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(Next(pin), STATUS_SUCCESS);
  ExpectPicture(0);
}

TEST_F(StreamTest, CloseWithBuffersOutstandingLeavesNothingBehind) {
  process_mode = ProcessMode::kPoll;
  PinHandle pin = Running(kCapturePin, 3);
  EXPECT_EQ(Next(pin, 5 * kMs), STATUS_TIMEOUT);
  EXPECT_EQ(Close(pin), STATUS_SUCCESS);
  auto notes = PinJournal();
  // The last five notes: the walk down from RUN, then Close, then the context free, with the three
  // buffers still outstanding.
  EXPECT_EQ(std::vector<std::string>(notes.end() - 5, notes.end()),
            (Events{"SetDeviceState PAUSE from RUN", "SetDeviceState ACQUIRE from PAUSE",
                    "SetDeviceState STOP from ACQUIRE", "Close 0", "free pin context"}));
}

// --- The processing mutex ----------------------------------------------------------------------------
TEST_F(StreamTest, HoldingTheProcessingMutexKeepsProcessOff) {
  // Zero buffers, so nothing can be processed until the queue call below, made while the test
  // holds the mutex.
  PinHandle pin = Running(kCapturePin, 0);
  PKSPIN ks = harness::ks::PinOf(pin);
  KsPinAcquireProcessingMutex(ks);
  ASSERT_EQ(harness::ks::QueueBuffer(pin, kImageSize), STATUS_PENDING);
  EXPECT_EQ(Next(pin, 20 * kMs), STATUS_TIMEOUT);
  EXPECT_EQ(CountNotes("Process 0"), 0u);
  KsPinReleaseProcessingMutex(ks);
  ASSERT_EQ(Next(pin), STATUS_SUCCESS);
  ExpectPicture(0);
}

TEST_F(StreamTest, AnotherThreadGetsTheMutexOnlyOnceProcessReturns) {
  // In kSlow, Process signals process_entered and keeps running a while, so the other thread
  // reaches the mutex while Process still holds it.
  process_mode = ProcessMode::kSlow;
  PinHandle pin = Running(kCapturePin, 1);
  PKSPIN ks = harness::ks::PinOf(pin);
  std::thread other = harness::nt::StartKernelThread([ks] {
    KeWaitForSingleObject(&process_entered, Executive, KernelMode, FALSE, nullptr);
    KsPinAcquireProcessingMutex(ks);
    Note("other thread holds the mutex");
    KsPinReleaseProcessingMutex(ks);
  });
  ASSERT_EQ(Next(pin), STATUS_SUCCESS);
  other.join();
  auto notes = PinJournal();
  auto begins = std::find(notes.begin(), notes.end(), "Process begins");
  ASSERT_NE(begins, notes.end());
  // The other thread's note comes right after "Process ends", which shows its acquire waited for
  // Process to return.
  EXPECT_EQ(std::vector<std::string>(begins, begins + 3),
            (Events{"Process begins", "Process ends", "other thread holds the mutex"}));
}

// --- The verifier's checks of a process routine ----------------------------------------------------------
struct Misbehaviour {
  const char* name;
  ProcessMode mode;
  const char* report;
};
// Each row names one test instance, the process mode that misbehaves, and the exact verifier
// message expected for it.
const Misbehaviour kMisbehaviours[] = {
    {"KeepsTheMutex", ProcessMode::kKeepMutex, "a process routine returned holding the processing mutex"},
    {"KeepsThePointerLocked", ProcessMode::kKeepLocked,
     "a process routine returned with its leading-edge stream pointer locked"},
    {"OverrunsTheFrame", ProcessMode::kOverrun, "a stream pointer was advanced past the end of its frame"},
};

class VerifierTest : public StreamTest, public ::testing::WithParamInterface<Misbehaviour> {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    // Installed after the base SetUp; reports can arrive from the pin's worker thread, hence the
    // lock around reports_.
    harness::nt::SetVerifierHandler([this](const std::string& message) {
      std::lock_guard lock(reports_lock_);
      reports_.push_back(message);
    });
  }
  void TearDown() override {
    // The base TearDown runs first, so reports made while closing still reach the handler; the
    // handler is removed after that.
    StreamTest::TearDown();
    harness::nt::SetVerifierHandler(nullptr);
  }
  Events Reports() {
    std::lock_guard lock(reports_lock_);
    return reports_;
  }
  std::mutex reports_lock_;
  Events reports_;
};

TEST_P(VerifierTest, IsReportedAndThePinStaysUsable) {
  process_mode = GetParam().mode;
  PinHandle pin = Running(kCapturePin, 1);
  // The status is ignored, because whether a frame completes depends on the misbehaviour.
  Next(pin, 20 * kMs);  // Process has run by then (as often as it was asked while a frame waited)
  // The stop takes the processing mutex: past the checks of every return, and only if the
  // class driver freed the mutex the routine kept.
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  Events reports = Reports();
  EXPECT_FALSE(reports.empty());
  // Every report must be this row's message; any other verifier message fails the test.
  for (const std::string& report : reports) EXPECT_EQ(report, GetParam().report);
  // Back to a well-behaved Process, so Close runs normally.
  process_mode = ProcessMode::kFill;
  EXPECT_EQ(Close(pin), STATUS_SUCCESS);
}

// The name generator uses each row's name, giving tests such as
// ProcessRoutines/VerifierTest.IsReportedAndThePinStaysUsable/KeepsTheMutex.
INSTANTIATE_TEST_SUITE_P(ProcessRoutines, VerifierTest, ::testing::ValuesIn(kMisbehaviours),
                         [](const ::testing::TestParamInfo<Misbehaviour>& info) { return info.param.name; });

// --- Clones -----------------------------------------------------------------------------------------------
TEST_F(StreamTest, ClonesHoldTheirFramesUntilDeletedOrFlushed) {
  // In kClone, Process clones each frame and moves the leading edge past it, so no frame returns
  // while a clone holds it.
  process_mode = ProcessMode::kClone;
  PinHandle pin = Running(kCapturePin, 2);
  EXPECT_EQ(Next(pin, 20 * kMs), STATUS_TIMEOUT);  // both frames left the leading edge, clones hold them
  EXPECT_EQ(CountNotes("Process 0"), 2u);

  PKSPIN ks = harness::ks::PinOf(pin);
  // The clone list is walked under the processing mutex, so Process cannot change it meanwhile.
  KsPinAcquireProcessingMutex(ks);
  PKSSTREAM_POINTER first = KsPinGetFirstCloneStreamPointer(ks);
  ASSERT_NE(first, nullptr);
  PKSSTREAM_POINTER second = KsStreamPointerGetNextClone(first);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(KsStreamPointerGetNextClone(second), nullptr);
  ASSERT_NE(first->Context, nullptr);
  // The first clone's context holds a ULONGLONG whose value is 0.
  EXPECT_EQ(*static_cast<ULONGLONG*>(first->Context), 0u);
  // Advancing a clone is refused here with STATUS_NOT_IMPLEMENTED.
  EXPECT_EQ(KsStreamPointerAdvance(first), STATUS_NOT_IMPLEMENTED);
  // DataUsed and the bytes written through the clone are what the client receives once the clone
  // is deleted: 16 bytes of 0x5A.
  first->StreamHeader->DataUsed = 16;
  std::memset(first->Offset->Data, 0x5A, 16);
  KsStreamPointerDelete(first);
  KsPinReleaseProcessingMutex(ks);

  ASSERT_EQ(Next(pin), STATUS_SUCCESS);
  EXPECT_EQ(frame_.data, std::vector<uint8_t>(16, 0x5A));
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  // The stop cancels the one clone still held, and its frame comes back cancelled.
  EXPECT_EQ(CountNotes("clone cancelled"), 1u);
  EXPECT_EQ(Next(pin, 0), STATUS_CANCELLED);
}

// --- The AND gate and processing that starts only when asked ----------------------------------------------
TEST_F(StreamTest, AClosedGateStopsProcessing) {
  PinHandle pin = Running(kCapturePin, 0);
  PKSPIN ks = harness::ks::PinOf(pin);
  PKSGATE gate = KsPinGetAndGate(ks);
  ASSERT_NE(gate, nullptr);
  // The gate starts at Count 1, open; turning its input off lowers the count and closes it.
  EXPECT_EQ(gate->Count, 1);
  KsGateTurnInputOff(gate);
  ASSERT_EQ(harness::ks::QueueBuffer(pin, kImageSize), STATUS_PENDING);
  // An attempt while the gate is closed runs no Process, even with a buffer queued.
  KsPinAttemptProcessing(ks, TRUE);
  EXPECT_EQ(Next(pin, 20 * kMs), STATUS_TIMEOUT);
  EXPECT_EQ(CountNotes("Process 0"), 0u);
  KsGateTurnInputOn(gate);
  KsPinAttemptProcessing(ks, TRUE);
  ASSERT_EQ(Next(pin), STATUS_SUCCESS);
  ExpectPicture(0);
}

TEST_F(StreamTest, APinThatDoesNotInitiateProcessesOnlyWhenAsked) {
  // kAskedPin does not start processing when buffers arrive or when it runs, so nothing happens
  // until KsPinAttemptProcessing.
  PinHandle pin = Running(kAskedPin, 2);
  EXPECT_EQ(Next(pin, 20 * kMs), STATUS_TIMEOUT);
  EXPECT_EQ(CountNotes("Process 1"), 0u);
  KsPinAttemptProcessing(harness::ks::PinOf(pin), TRUE);
  ASSERT_EQ(Next(pin), STATUS_SUCCESS);
  ExpectPicture(0);
  ASSERT_EQ(Next(pin), STATUS_SUCCESS);  // STATUS_SUCCESS: called again while frames wait
  ExpectPicture(1);
}

// --- The reference clock -------------------------------------------------------------------------------------
TEST_F(StreamTest, TheReferenceClockIsTheKernelClock) {
  PinHandle pin = OpenPin();
  PIKSREFERENCECLOCK clock = nullptr;
  ASSERT_EQ(KsPinGetReferenceClockInterface(harness::ks::PinOf(pin), &clock), STATUS_SUCCESS);
  LONGLONG start = clock->GetTime();
  // The clock reads the harness interrupt time directly, so GetTime, GetPhysicalTime and
  // GetCorrelatedTime all move by exactly the amount passed to AdvanceClock.
  EXPECT_EQ(start, harness::nt::InterruptTime());
  harness::nt::AdvanceClock(12345);
  EXPECT_EQ(clock->GetPhysicalTime(), start + 12345);
  LONGLONG system = 0;
  EXPECT_EQ(clock->GetCorrelatedTime(&system), start + 12345);
  EXPECT_EQ(system, start + 12345);
  KSRESOLUTION resolution = {};
  EXPECT_EQ(clock->GetResolution(&resolution), STATUS_SUCCESS);
  EXPECT_EQ(resolution.Granularity, 1);

  // Preset to RUN, so the STOP read back shows GetState wrote it.
  KSSTATE state = KSSTATE_RUN;
  EXPECT_EQ(clock->GetState(&state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_STOP);
  ASSERT_EQ(harness::ks::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  clock->GetState(&state);
  EXPECT_EQ(state, KSSTATE_RUN);
  EXPECT_EQ(Close(pin), STATUS_SUCCESS);
  clock->GetState(&state);
  // After Close the clock still answers and reports STOP; Release returning 0 shows the test held
  // the last reference.
  EXPECT_EQ(state, KSSTATE_STOP);  // the clock outlives its pin
  EXPECT_EQ(clock->Release(), 0u);
}

TEST_F(StreamTest, PresentationTimesFollowTheClockBetweenFrames) {
  process_mode = ProcessMode::kPoll;
  PinHandle pin = Running(kCapturePin, 2);
  frames_ready = 1;
  ASSERT_EQ(Next(pin), STATUS_SUCCESS);
  LONGLONG first = frame_.header.PresentationTime.Time;
  // About 30 ms pass between the two frames, so a second time at least 30 ms after the first shows
  // presentation times come from the clock when a frame is filled.
  EXPECT_EQ(Next(pin, 30 * kMs), STATUS_TIMEOUT);
  frames_ready = 1;
  ASSERT_EQ(Next(pin), STATUS_SUCCESS);
  EXPECT_GE(frame_.header.PresentationTime.Time - first, static_cast<LONGLONG>(30 * kMs));
}

}  // namespace
}  // namespace kstest
