// The transport-stream feed with the multiplexer on: the multiplexer thread against frames
// handed to it through the second stream's slots (frame threshold, clock steps, frame numbers
// and their PAT/PMT schedule, ring wrap, the reader's event, start and stop handshakes, a
// thread that misses its stop, a thread that cannot be created), and the whole feed from the
// camera's H.264 frames on the bus to the pin's reads, with stop and surprise removal while it
// runs. The thread runs against the test's own thread, so the file also runs under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "streaming_support.h"
#include "ts_mux.h"
#include "../../camera/src/transport_stream.h"

namespace {

constexpr ULONG kRing = FRAME_BUFFER_SIZE;
constexpr LONGLONG kMs = 10000;  // 100 ns units
constexpr USHORT kNullPid = 0x1FFF;

// What the transport stream holds, packet by packet.
struct TsPacket {
  USHORT pid;
  bool start;
  UCHAR continuity;
  std::vector<UCHAR> payload;
  std::optional<ULONGLONG> pcr;
};

std::vector<TsPacket> ParsePackets(const std::vector<UCHAR>& bytes) {
  std::vector<TsPacket> packets;
  for (size_t at = 0; at + TS_PACKET_SIZE <= bytes.size(); at += TS_PACKET_SIZE) {
    const UCHAR* p = &bytes[at];
    EXPECT_EQ(p[0], 0x47) << "no sync byte at " << at;
    TsPacket packet{static_cast<USHORT>(((p[1] & 0x1F) << 8) | p[2]), (p[1] & 0x40) != 0,
                    static_cast<UCHAR>(p[3] & 0x0F), {}, std::nullopt};
    size_t payload = 4;
    if (p[3] & 0x20) {
      if (p[4] > 0 && (p[5] & 0x10)) {
        packet.pcr = (ULONGLONG{p[6]} << 25) | (ULONGLONG{p[7]} << 17) | (ULONGLONG{p[8]} << 9) |
                     (ULONGLONG{p[9]} << 1) | (p[10] >> 7);
      }
      payload = 5 + p[4];
    }
    packet.payload.assign(p + payload, p + TS_PACKET_SIZE);
    packets.push_back(std::move(packet));
  }
  return packets;
}

ULONGLONG PesPts(const std::vector<UCHAR>& pes) {
  return (ULONGLONG{pes[9] & 0x0Eu} << 29) | (ULONGLONG{pes[10]} << 22) | (ULONGLONG{pes[11] & 0xFEu} << 14) |
         (ULONGLONG{pes[12]} << 7) | (pes[13] >> 1);
}

// The frames a stream carries on PID 0x100 (PES headers removed), their PTS and whether PAT
// and PMT came right before each.
struct Demuxed {
  std::vector<std::vector<UCHAR>> frames;
  std::vector<ULONGLONG> pts;
  std::vector<bool> tables;
};

Demuxed Demux(const std::vector<UCHAR>& bytes) {
  Demuxed out;
  int tablesSeen = 0;
  for (const TsPacket& packet : ParsePackets(bytes)) {
    if (packet.pid == kNullPid) continue;  // a read that timed out
    if (packet.pid == TS_PID_PAT || packet.pid == TS_PID_PMT) {
      ++tablesSeen;
      continue;
    }
    EXPECT_EQ(packet.pid, TS_PID_VIDEO);
    if (packet.start) {
      EXPECT_EQ(packet.payload[0], 0x00);
      EXPECT_EQ(packet.payload[3], 0xE0);
      out.pts.push_back(PesPts(packet.payload));
      EXPECT_EQ(packet.pcr, out.pts.back()) << "a frame's PCR base equals its PTS";
      out.frames.emplace_back(packet.payload.begin() + 14, packet.payload.end());
      out.tables.push_back(tablesSeen == 2);
      tablesSeen = 0;
    } else if (!out.frames.empty()) {
      out.frames.back().insert(out.frames.back().end(), packet.payload.begin(), packet.payload.end());
    }
  }
  return out;
}

std::vector<UCHAR> Frame(size_t length, UCHAR seed) {
  std::vector<UCHAR> frame(length);
  for (size_t i = 0; i < length; ++i) frame[i] = static_cast<UCHAR>(seed + i * 7);
  return frame;
}

camera::Profile H264Camera() {
  camera::Profile profile = camera::DefaultProfile();
  profile.descriptors.transport_stream->payload = camera::TsPayload::H264;
  return profile;
}

class TsFeed : public StreamingTest {
 protected:
  // A camera whose transport-stream interface sends H.264 frames, with the multiplexer on and
  // the frame buffers allocated.
  void StartMuxCamera() {
    harness::nt::RegistrySetDword(NextDriverKey() + u"\\DefaultSettings", u"TSMuxEnable", 1);
    Start(H264Camera());
    ASSERT_TRUE(camera->m_bTsMuxOn);
    ASSERT_EQ(camera->AllocateFrameBuffers(), STATUS_SUCCESS);
    DevExt(*device)->m_pCaptureDevice->m_bFrameBuffersReady = TRUE;
    tsPin = static_cast<ULONG>(DevExt(*device)->m_TsPinIndex);
  }

  // What a start of the transport-stream pin does for the multiplexer, without a stream on
  // the bus: the tests hand the thread its frames themselves.
  void StartThreadAlone() {
    camera->m_FrameSlots[2].State = SLOT_FREE;
    camera->m_FrameSlots[3].State = SLOT_FREE;
    ASSERT_EQ(camera->StartTsMuxThread(), STATUS_SUCCESS);
    TS_Reset();
    camera->m_TsFrameIndex = 0;
    camera->m_TsWriteIndex = 0;
    camera->m_TsReadIndex = 0;
    camera->m_TsFill = 0;
    camera->m_TsClockBase = harness::nt::SystemTime();
  }

  // Hands one frame to the thread as the completion routine does (fill slot, then full, one
  // semaphore release) and waits, without moving the clock, until the thread has let it go.
  // privacyTime marks it as a frame the camera sent while privacy was on.
  void Feed(const std::vector<UCHAR>& frame, bool privacyTime = false) {
    PFRAME_SLOT slot = camera->AcquireFrameSlot(FRAME_SLOT_FILL, FRAME_STREAM_SECOND);
    ASSERT_NE(slot, nullptr);
    std::memcpy(slot->Buffer, frame.data(), frame.size());
    slot->Length = static_cast<ULONG>(frame.size());
    slot->PrivacyTime = privacyTime ? TRUE : FALSE;
    camera->ReleaseFrameSlot(FRAME_SLOT_FILL, FRAME_STREAM_SECOND);
    ASSERT_TRUE(SpinUntil([&] {
      return ReadAcquire(&camera->m_FrameSlots[2].State) == SLOT_FREE &&
             ReadAcquire(&camera->m_FrameSlots[3].State) == SLOT_FREE;
    }));
  }

  // Real-time polling: the test thread stays counted as running, so virtual time stands still.
  template <class Predicate>
  static bool SpinUntil(Predicate done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The ring's bytes from the start to the write position.
  std::vector<UCHAR> RingBytes() {
    return std::vector<UCHAR>(camera->m_pTsRing, camera->m_pTsRing + camera->m_TsWriteIndex);
  }

  // One read of the transport-stream pin into a buffer of `size` bytes.
  std::vector<UCHAR> Read(ULONG size, NTSTATUS* status = nullptr) {
    std::vector<UCHAR> out(size);
    SetReadSize(size);
    NTSTATUS s = camera->ReadFrame(out.data(), nullptr, FALSE);
    if (status) *status = s;
    out.resize(NT_SUCCESS(s) ? camera->m_TsBytesDelivered : 0);
    return out;
  }

  void SetReadSize(ULONG size) { WriteRelease(reinterpret_cast<LONG*>(&camera->m_ReadSize[tsPin]), static_cast<LONG>(size)); }

  NTSTATUS StartTsPin() {
    NTSTATUS status = camera->SelectVideoFormat(nullptr);
    if (!NT_SUCCESS(status)) return status;
    KSPIN pin{};
    pin.Id = tsPin;
    return camera->StartStreaming(nullptr, &pin);
  }

  ULONG tsPin = 0;
};

TEST_F(TsFeed, FramesOfAHundredBytesOrLessAreNotMultiplexed) {
  StartMuxCamera();
  StartThreadAlone();
  LONGLONG base = camera->m_TsClockBase;
  harness::nt::AdvanceClock(40 * kMs);
  Feed(Frame(100, 1));
  EXPECT_EQ(camera->m_TsFill, 0);
  EXPECT_EQ(camera->m_TsFrameIndex, 0);
  EXPECT_EQ(camera->m_TsClockBase, base);
  Feed(Frame(101, 2));
  // PAT, PMT and a one-packet PES (101 + 14 bytes fit beside the PCR).
  EXPECT_EQ(camera->m_TsFill, 3 * TS_PACKET_SIZE);
  EXPECT_EQ(camera->m_TsFrameIndex, 1);
  Demuxed out = Demux(RingBytes());
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0], Frame(101, 2));
  EXPECT_TRUE(out.tables[0]);
  EXPECT_EQ(out.pts[0], 3600u) << "the skipped frame did not move the clock base";
  EXPECT_EQ(KeQueryPriorityThread(static_cast<PKTHREAD>(camera->m_pTsThread)), 16);
  camera->StopStreaming(tsPin);
}

// Each frame advances PCR and PTS by the time since the last one, in 90 kHz ticks truncated
// per step; a clock base in the future (stamped by a reader's time-out) gives no step.
TEST_F(TsFeed, TheClockStepsByTheTimeBetweenFramesTruncatedPerStep) {
  StartMuxCamera();
  StartThreadAlone();
  const LONGLONG gaps[] = {40 * kMs, 40 * kMs, 1111, 1111, 0, 333333};
  for (LONGLONG gap : gaps) {
    harness::nt::AdvanceClock(gap);
    Feed(Frame(500, static_cast<UCHAR>(gap)));
  }
  camera->m_TsClockBase = harness::nt::SystemTime() + 10 * kMs;  // a reader's stamp ahead of this frame
  Feed(Frame(500, 9));
  harness::nt::AdvanceClock(kMs);
  Feed(Frame(500, 10));
  Demuxed out = Demux(RingBytes());
  const ULONGLONG expected[] = {3600, 7200, 7209, 7218, 7218, 10217, 10217, 10307};
  ASSERT_EQ(out.pts.size(), std::size(expected));
  for (size_t i = 0; i < out.pts.size(); ++i) EXPECT_EQ(out.pts[i], expected[i]) << "frame " << i;
  camera->StopStreaming(tsPin);
}

// PAT and PMT come before frames 0, 895 and 1787 of the 16-bit frame number, which wraps
// after 32767 to -32768 and reaches 0 again after 65,536 frames.
TEST_F(TsFeed, TablesFollowTheSixteenBitFrameNumber) {
  StartMuxCamera();
  StartThreadAlone();
  struct Case {
    SHORT first;
    SHORT after;
    bool tables[2];
  };
  const Case cases[] = {
      {0, 2, {true, false}},          {894, 896, {false, true}},    {1786, 1788, {false, true}},
      {32767, -32767, {false, false}}, {-1, 1, {false, true}},       {-32768, -32766, {false, false}},
  };
  for (const Case& c : cases) {
    camera->m_TsWriteIndex = 0;
    camera->m_TsFill = 0;
    camera->m_TsFrameIndex = c.first;
    Feed(Frame(300, 1));
    Feed(Frame(300, 2));
    EXPECT_EQ(camera->m_TsFrameIndex, c.after) << "from " << c.first;
    Demuxed out = Demux(RingBytes());
    ASSERT_EQ(out.tables.size(), 2u);
    EXPECT_EQ(out.tables[0], c.tables[0]) << "frame " << c.first;
    EXPECT_EQ(out.tables[1], c.tables[1]) << "frame after " << c.first;
  }
  camera->StopStreaming(tsPin);
}

// A packet run that crosses the ring's end is split; the write position ends at the size of
// the second piece, and a read across the end gets the packets whole.
TEST_F(TsFeed, PacketsThatCrossTheRingsEndAreSplitAndReadBackWhole) {
  StartMuxCamera();
  StartThreadAlone();
  const ULONG start = kRing - 2 * TS_PACKET_SIZE - 10;
  camera->m_TsWriteIndex = start;
  camera->m_TsReadIndex = start;
  std::vector<UCHAR> frame = Frame(1000, 3);
  Feed(frame);
  const ULONG muxed = static_cast<ULONG>(TS_MuxedSize(0, 1000));
  EXPECT_EQ(camera->m_TsWriteIndex, muxed - (kRing - start));
  EXPECT_EQ(camera->m_pTsRing[start], 0x47);
  EXPECT_EQ(static_cast<ULONG>(camera->m_TsFill), muxed);
  std::vector<UCHAR> read = Read(muxed);
  ASSERT_EQ(read.size(), muxed);
  EXPECT_EQ(camera->m_TsReadIndex, camera->m_TsWriteIndex);
  EXPECT_EQ(camera->m_TsFill, 0);
  Demuxed out = Demux(read);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0], frame);
  camera->StopStreaming(tsPin);
}

// A frame of privacy time, then one after it, wait in the ring when a read comes: the read
// drops the first and hands out the second from its start, a whole read when the ring holds
// enough of it; a read larger than what is left gets a null packet and the bytes stay.
TEST_F(TsFeed, AReadAfterTheBytesOfPrivacyTimeAreDroppedIsWholeOrANullPacket) {
  StartMuxCamera();
  StartThreadAlone();
  const std::vector<UCHAR> privacyFrame = Frame(1000, 5);
  const std::vector<UCHAR> frame = Frame(1200, 6);
  const ULONG dropped = static_cast<ULONG>(TS_MuxedSize(0, 1000));
  const ULONG after = static_cast<ULONG>(TS_MuxedSize(1, 1200));
  struct Case {
    ULONG readSize;
    ULONG delivered;  // of the second frame's packets; 0: a null packet
  };
  const Case cases[] = {{after, after}, {after - TS_PACKET_SIZE, after - TS_PACKET_SIZE}, {after + TS_PACKET_SIZE, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "read of " << c.readSize << " bytes");
    camera->m_TsWriteIndex = 0;
    camera->m_TsReadIndex = 0;
    camera->m_TsFill = 0;
    camera->m_TsWithheld = 0;
    camera->m_TsFrameIndex = 0;
    Feed(privacyFrame, true);
    Feed(frame);
    ASSERT_EQ(static_cast<ULONG>(camera->m_TsFill), dropped + after);
    ASSERT_GE(camera->m_TsFill, static_cast<LONG>(c.readSize)) << "the read does not wait for more";
    const std::vector<UCHAR> ring = RingBytes();
    const std::vector<UCHAR> read = Read(c.readSize);
    EXPECT_EQ(camera->m_TsWithheld, 0);
    if (c.delivered == 0) {
      ASSERT_EQ(read.size(), TS_PACKET_SIZE);
      EXPECT_EQ(ParsePackets(read)[0].pid, kNullPid);
      EXPECT_EQ(static_cast<ULONG>(camera->m_TsFill), after) << "the second frame's bytes stay for the next read";
      continue;
    }
    EXPECT_EQ(read, std::vector<UCHAR>(ring.begin() + dropped, ring.begin() + dropped + c.delivered));
    EXPECT_EQ(static_cast<ULONG>(camera->m_TsFill), after - c.delivered);
  }
  camera->StopStreaming(tsPin);
}

// The reader's event is set when the ring holds more than one read; with no read yet (read
// size 0) every append sets it.
TEST_F(TsFeed, TheReaderIsWokenOnceTheRingHoldsMoreThanOneRead) {
  StartMuxCamera();
  StartThreadAlone();
  struct Case {
    ULONG readSize;
    bool signalled;
  };
  const ULONG oneFrame = static_cast<ULONG>(TS_MuxedSize(1, 300));
  const Case cases[] = {{0, true}, {oneFrame - 1, true}, {oneFrame, false}, {1 << 20, false}};
  camera->m_TsFrameIndex = 1;
  for (const Case& c : cases) {
    camera->m_TsFill = 0;
    SetReadSize(c.readSize);
    KeResetEvent(&camera->m_SecondStreamEvent);
    Feed(Frame(300, 1));
    EXPECT_EQ(KeReadStateEvent(&camera->m_SecondStreamEvent) != 0, c.signalled) << "read size " << c.readSize;
  }
  camera->StopStreaming(tsPin);
}

// A stop sets both flags and releases the semaphore; the thread clears its flag and ends.
// A second stop does not wait again.
TEST_F(TsFeed, TheStopHandshakeEndsTheThreadOnce) {
  StartMuxCamera();
  StartThreadAlone();
  ASSERT_EQ(harness::nt::LiveSystemThreads(), 1u);
  uint64_t delays = harness::nt::DelayCount();
  EXPECT_EQ(camera->StopStreaming(tsPin), STATUS_SUCCESS);
  EXPECT_LT(harness::nt::DelayCount() - delays, 52u);
  EXPECT_TRUE(RunUntil([] { return harness::nt::LiveSystemThreads() == 0; }));
  EXPECT_EQ(camera->m_bTsStop, 0);
  EXPECT_EQ(camera->m_bTsStopRequested, 1);
  delays = harness::nt::DelayCount();
  EXPECT_EQ(camera->StopStreaming(tsPin), STATUS_SUCCESS);
  EXPECT_EQ(harness::nt::DelayCount(), delays);
}

// A thread that does not answer its stop: the stop gives up after 52 waits of 100 ms and a
// second stop does not wait again; a start does not run a second thread beside it; once it
// runs it ends, and the next start makes a fresh one.
TEST_F(TsFeed, AThreadThatMissesItsStopIsNeverJoinedByASecond) {
  StartMuxCamera();
  StartThreadAlone();
  harness::nt::HoldWaits(&camera->m_TsSemaphore, true);
  uint64_t delays = harness::nt::DelayCount();
  int64_t waited = harness::nt::DelayTotal();
  EXPECT_EQ(camera->StopStreaming(tsPin), STATUS_SUCCESS);
  EXPECT_EQ(harness::nt::DelayCount() - delays, 52u);
  EXPECT_EQ(harness::nt::DelayTotal() - waited, 52 * 100 * kMs);
  EXPECT_EQ(camera->m_bTsStop, 1);
  EXPECT_EQ(camera->m_bTsStopRequested, 1);
  delays = harness::nt::DelayCount();
  EXPECT_EQ(camera->StopStreaming(tsPin), STATUS_SUCCESS);
  EXPECT_EQ(harness::nt::DelayCount(), delays);

  EXPECT_EQ(camera->StartTsMuxThread(), STATUS_DEVICE_BUSY);
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 1u);

  harness::nt::HoldWaits(&camera->m_TsSemaphore, false);
  EXPECT_TRUE(SpinUntil([] { return harness::nt::LiveSystemThreads() == 0; }));
  EXPECT_EQ(camera->StartTsMuxThread(), STATUS_SUCCESS);
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 1u);
  EXPECT_EQ(camera->m_TsStopFlags, 0);
  Feed(Frame(200, 4));
  EXPECT_GT(camera->m_TsFill, 0);
  camera->StopStreaming(tsPin);
}

// Removal waits for the thread itself, even one that missed its stop: nothing of the camera
// is freed while it may still run.
TEST_F(TsFeed, RemovalWaitsForAThreadThatMissedItsStop) {
  StartMuxCamera();
  StartThreadAlone();
  harness::nt::HoldWaits(&camera->m_TsSemaphore, true);
  camera->StopStreaming(tsPin);
  ASSERT_EQ(harness::nt::LiveSystemThreads(), 1u);
  PVOID semaphore = &camera->m_TsSemaphore;
  std::thread scheduler([semaphore] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    harness::nt::HoldWaits(semaphore, false);
  });
  EXPECT_EQ(machine->Remove(*device), STATUS_SUCCESS);
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 0u);
  scheduler.join();
}

// Pause then run again: the running thread is stopped before a new one starts.
TEST_F(TsFeed, ARunAfterAPauseKeepsOneThread) {
  StartMuxCamera();
  ASSERT_EQ(StartTsPin(), STATUS_SUCCESS);
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 1u);
  EXPECT_EQ(camera->PauseStreaming(tsPin), STATUS_SUCCESS);
  ASSERT_TRUE(Drained());
  ASSERT_EQ(StartTsPin(), STATUS_SUCCESS);
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 1u);
  EXPECT_EQ(camera->StopStreaming(tsPin), STATUS_SUCCESS);
  EXPECT_TRUE(Drained());
  EXPECT_TRUE(RunUntil([] { return harness::nt::LiveSystemThreads() == 0; }));
}

// Without a thread the frames pile up in the slots, each read delivers one null packet after
// its 100 ms wait and stamps the clock base, and the stop has nobody to wait for.
TEST_F(TsFeed, WithoutAThreadTheReadsDeliverNullPackets) {
  StartMuxCamera();
  harness::nt::FailNextThreadCreation();
  ASSERT_EQ(StartTsPin(), STATUS_SUCCESS);
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 0u);
  for (int i = 0; i < 3; ++i) {
    int64_t before = harness::nt::SystemTime();
    NTSTATUS status;
    std::vector<UCHAR> read = Read(188 * 10, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(read.size(), 188u);
    std::vector<UCHAR> null(188, 0xFF);
    null[0] = 0x47, null[1] = 0x1F, null[2] = 0xFF, null[3] = 0x10;
    EXPECT_EQ(read, null);
    EXPECT_GE(camera->m_TsClockBase, before + 100 * kMs);
  }
  EXPECT_EQ(camera->m_TsFill, 0);
  uint64_t delays = harness::nt::DelayCount();
  EXPECT_EQ(camera->StopStreaming(tsPin), STATUS_SUCCESS);
  EXPECT_EQ(harness::nt::DelayCount(), delays);
  EXPECT_TRUE(Drained());
}

// A start resets the frame number, the multiplexer, the ring and the clock base; the camera's
// H.264 frames then reach the reads as one PES each, PAT and PMT first, byte for byte.
TEST_F(TsFeed, TheCamerasFramesReachTheReadsMultiplexed) {
  StartMuxCamera();
  camera->m_TsFrameIndex = 77;
  camera->m_TsFill = 5;
  camera->m_TsWriteIndex = 1000;
  int64_t before = harness::nt::SystemTime();
  ASSERT_EQ(StartTsPin(), STATUS_SUCCESS);
  EXPECT_GE(camera->m_TsClockBase, before);
  EXPECT_EQ(camera->m_TsFrameIndex, 0);
  std::vector<UCHAR> stream;
  Demuxed out;
  ASSERT_TRUE(RunUntil([&] {
    std::vector<UCHAR> read = Read(4 * TS_PACKET_SIZE);
    stream.insert(stream.end(), read.begin(), read.end());
    out = Demux(std::vector<UCHAR>(stream.begin(), stream.end() - stream.size() % TS_PACKET_SIZE));
    return out.frames.size() >= 6;
  }));
  camera::H264Stream units;
  ASSERT_TRUE(out.tables[0]);
  for (size_t i = 0; i + 1 < out.frames.size(); ++i) {
    EXPECT_EQ(out.frames[i], units.AccessUnit(static_cast<uint32_t>(i))) << "frame " << i;
    if (i == 0) continue;
    EXPECT_FALSE(out.tables[i]);
    EXPECT_GT(out.pts[i], out.pts[i - 1]);
  }
  std::vector<TsPacket> packets = ParsePackets(stream);
  UCHAR expected = 0;
  for (const TsPacket& packet : packets) {
    if (packet.pid != TS_PID_VIDEO) continue;
    EXPECT_EQ(packet.continuity, expected);
    expected = (expected + 1) & 0x0F;
  }
  EXPECT_EQ(camera->StopStreaming(tsPin), STATUS_SUCCESS);
  EXPECT_TRUE(Drained());
  EXPECT_TRUE(RunUntil([] { return harness::nt::LiveSystemThreads() == 0; }));
}

// A start while the second stream's requests are still in flight (held by the bus) leaves
// those requests alone but resets the rest as every start does: the thread is started anew
// (here its creation fails, so the old one is gone and none replaces it), the multiplexer's
// continuity counters, the frame number, the ring and its fill, and the clock base.
TEST_F(TsFeed, AStartWithRequestsInFlightStillResetsTheFeed) {
  StartMuxCamera();
  PDEVICE_OBJECT pdo = device->pdo;
  machine->Bus().HoldUrbsWhere([pdo](const harness::usb::UrbInfo& u) {
    return u.pdo == pdo && u.function == URB_FUNCTION_ISOCH_TRANSFER;
  });
  ASSERT_EQ(StartTsPin(), STATUS_SUCCESS);
  ASSERT_TRUE(RunUntil([&] { return machine->Bus().PendingUrbs(pdo) == 8; }));
  ASSERT_EQ(harness::nt::LiveSystemThreads(), 1u);

  // What the first run leaves behind.
  const std::vector<UCHAR> frame(1000, 0x11);
  std::vector<UCHAR> packets(static_cast<size_t>(TS_MuxedSize(1, 1000)));
  ULONG length = 0;
  ASSERT_TRUE(TS_MuxFrame(1, frame.data(), 1000, packets.data(), static_cast<ULONG>(packets.size()), &length));
  camera->m_TsFrameIndex = 77;
  camera->m_TsFill = 5;
  camera->m_TsWriteIndex = 1000;
  camera->m_TsReadIndex = 600;
  camera->m_TsClockBase = 0;

  int64_t before = harness::nt::SystemTime();
  harness::nt::FailNextThreadCreation();
  ASSERT_EQ(StartTsPin(), STATUS_SUCCESS);
  EXPECT_EQ(machine->Bus().PendingUrbs(pdo), 8u);  // nothing handed down twice
  EXPECT_EQ(ReadAcquire(&camera->m_SecondIsoPending), 8);
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 0u);
  EXPECT_EQ(camera->m_TsFrameIndex, 0);
  EXPECT_EQ(camera->m_TsFill, 0);
  EXPECT_EQ(camera->m_TsWriteIndex, 0u);
  EXPECT_EQ(camera->m_TsReadIndex, 0u);
  EXPECT_GE(camera->m_TsClockBase, before);
  length = 0;
  ASSERT_TRUE(TS_MuxFrame(1, frame.data(), 1000, packets.data(), static_cast<ULONG>(packets.size()), &length));
  std::vector<TsPacket> after = ParsePackets(std::vector<UCHAR>(packets.begin(), packets.begin() + length));
  auto video = std::find_if(after.begin(), after.end(), [](const TsPacket& p) { return p.pid == TS_PID_VIDEO; });
  ASSERT_NE(video, after.end());
  EXPECT_EQ(video->continuity, 0);

  EXPECT_EQ(camera->StopStreaming(tsPin), STATUS_SUCCESS);
  machine->Bus().ClearFaults();
  EXPECT_TRUE(Drained());
}

// A reader on its own thread reads while the stream is stopped under it; then the device is
// removed. Nothing stays pending, running or allocated.
TEST_F(TsFeed, StopWhileAReaderReadsLeavesNothingBehind) {
  StartMuxCamera();
  ASSERT_EQ(StartTsPin(), STATUS_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::atomic<size_t> bytes{0};
  std::vector<UCHAR> buffer(4 * 1024);
  SetReadSize(static_cast<ULONG>(buffer.size()));
  std::thread reader = harness::nt::StartKernelThread([&] {
    while (!stop) {
      if (NT_SUCCESS(camera->ReadFrame(buffer.data(), nullptr, FALSE))) bytes += camera->m_TsBytesDelivered;
    }
    finished = true;
  });
  EXPECT_TRUE(RunUntil([&] { return bytes > 20 * 1024; }));
  EXPECT_EQ(camera->StopStreaming(tsPin), STATUS_SUCCESS);
  stop = true;
  EXPECT_TRUE(RunUntil([&] { return finished.load(); }));
  reader.join();
  EXPECT_TRUE(Drained());
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 0u);
  EXPECT_EQ(machine->Remove(*device), STATUS_SUCCESS);
}

TEST_F(TsFeed, SurpriseRemovalWhileTheStreamRunsLeavesNothingBehind) {
  StartMuxCamera();
  ASSERT_EQ(StartTsPin(), STATUS_SUCCESS);
  EXPECT_TRUE(RunUntil([&] { return camera->m_TsFill > 4096; }));
  EXPECT_EQ(machine->SurpriseRemove(*device), STATUS_SUCCESS);
  EXPECT_TRUE(Drained());
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 1u) << "the thread lives until the pin stops or the device goes";
  EXPECT_EQ(machine->Remove(*device), STATUS_SUCCESS);
  EXPECT_EQ(harness::nt::LiveSystemThreads(), 0u);
}

}  // namespace
