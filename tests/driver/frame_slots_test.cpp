// Frame slots and payload parsing on a started camera, without a running stream: the
// hand-over rules between the filler and the reader, frames cut by the frame identifier,
// packets the parser refuses, and the frame buffers' allocation and teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>

#include "streaming_support.h"

namespace {

constexpr ULONG kSlotTag = 'sFcL';

class FrameSlots : public StreamingTest {
 protected:
  void SetUp() override {
    StreamingTest::SetUp();
    Start();
    ASSERT_EQ(camera->AllocateFrameBuffers(), STATUS_SUCCESS);
    DevExt(*device)->m_pCaptureDevice->m_bFrameBuffersReady = TRUE;
    // What a stream start leaves: both slots free, the first taken for filling.
    camera->m_FrameSlots[0].State = SLOT_FREE;
    camera->m_FrameSlots[1].State = SLOT_FREE;
    camera->m_pVideoFillSlot = camera->AcquireFrameSlot(FRAME_SLOT_FILL, FRAME_STREAM_VIDEO);
    camera->m_pVideoFillSlot->Length = 0;
  }

  // One packet: a header of `headerLength` bytes (bmHeaderInfo `info`) and `payload` bytes of `fill`.
  static std::vector<uint8_t> Packet(uint8_t info, size_t payload, uint8_t fill, uint8_t headerLength = 12) {
    std::vector<uint8_t> p(headerLength + payload, fill);
    p[0] = headerLength;
    if (headerLength > 1) p[1] = info;
    for (size_t i = 2; i < headerLength; ++i) p[i] = 0;
    return p;
  }

  NTSTATUS Parse(std::vector<uint8_t> packet, ULONG pin = 0) {
    return camera->ParsePayload(packet.data(), static_cast<ULONG>(packet.size()), pin, 0);
  }

  LONG State(int slot) { return camera->m_FrameSlots[slot].State; }
  int FillIndex() { return static_cast<int>(camera->m_pVideoFillSlot - camera->m_FrameSlots); }
};

TEST_F(FrameSlots, AFrameEndsOnlyWhenTheFrameIdentifierChanges) {
  uint8_t fid = camera->m_VideoFid ^ 1;
  // End-of-frame, error and still bits do not end a frame.
  ASSERT_EQ(Parse(Packet(fid | 0x80, 100, 0xA1)), STATUS_SUCCESS);  // opens a frame: the empty one ends
  ASSERT_EQ(Parse(Packet(fid | 0x40 | 0x20, 50, 0xA2)), STATUS_SUCCESS);
  ASSERT_EQ(Parse(Packet(fid | 0x02, 30, 0xA3)), STATUS_SUCCESS);
  EXPECT_EQ(camera->m_pVideoFillSlot->Length, 180u);
  // The reader finds the empty frame the first boundary closed.
  auto first = TakeFrame();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  EXPECT_FALSE(TakeFrame());
  // A header-only packet with the other identifier completes the frame and opens an empty one.
  ASSERT_EQ(Parse(Packet(fid ^ 1, 0, 0)), STATUS_SUCCESS);
  EXPECT_EQ(camera->m_pVideoFillSlot->Length, 0u);
  auto frame = TakeFrame();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 180u);
  EXPECT_EQ((*frame)[0], 0xA1);
  EXPECT_EQ((*frame)[100], 0xA2);
  EXPECT_EQ((*frame)[179], 0xA3);
}

TEST_F(FrameSlots, PacketsWithoutATwelveByteHeaderAreDropped) {
  uint8_t fid = camera->m_VideoFid;
  struct Case {
    std::vector<uint8_t> packet;
    NTSTATUS status;
  };
  std::vector<uint8_t> longer = Packet(fid, 4, 0xEE, 12);
  longer[0] = 20;  // a header longer than the packet
  const Case cases[] = {
      {Packet(fid ^ 1, 40, 0xEE, 2), STATUS_INVALID_PARAMETER},  // the short header of a transport stream
      {Packet(fid ^ 1, 40, 0xEE, 11), STATUS_INVALID_PARAMETER},
      {longer, STATUS_INVALID_PARAMETER},
      {{}, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(camera->ParsePayload(c.packet.empty() ? nullptr : const_cast<uint8_t*>(c.packet.data()),
                                   static_cast<ULONG>(c.packet.size()), 0, 0),
              c.status);
  }
  EXPECT_EQ(camera->m_VideoFid, fid);
  EXPECT_EQ(camera->m_pVideoFillSlot->Length, 0u);
  EXPECT_EQ(State(0), SLOT_FILLING);
  // A pin without a stream of its own is ignored.
  EXPECT_EQ(Parse(Packet(fid ^ 1, 40, 0xEE), 7), STATUS_SUCCESS);
  EXPECT_EQ(camera->m_VideoFid, fid);
}

TEST_F(FrameSlots, AFrameThatOutgrowsItsBufferStartsAgain) {
  uint8_t fid = camera->m_VideoFid;
  const ULONG chunk = 3060;
  ULONG fits = FRAME_BUFFER_SIZE / chunk;
  for (ULONG i = 0; i < fits; ++i) ASSERT_EQ(Parse(Packet(fid, chunk, static_cast<uint8_t>(i))), STATUS_SUCCESS);
  EXPECT_EQ(camera->m_pVideoFillSlot->Length, fits * chunk);
  ASSERT_EQ(Parse(Packet(fid, chunk, 0x5A)), STATUS_SUCCESS);
  EXPECT_EQ(camera->m_pVideoFillSlot->Length, chunk);
  EXPECT_EQ(camera->m_pVideoFillSlot->Buffer[0], 0x5A);
}

// A frame of exactly the buffer's size is kept and reaches the reader whole; one byte more
// and collection starts again with the packet that did not fit.
TEST_F(FrameSlots, AFrameExactlyFillingItsBufferArrivesWhole) {
  const ULONG chunk = 4096;
  static_assert(FRAME_BUFFER_SIZE % 4096 == 0);
  const ULONG packets = FRAME_BUFFER_SIZE / chunk;
  std::vector<uint8_t> whole(FRAME_BUFFER_SIZE);
  for (ULONG i = 0; i < packets; ++i) std::fill_n(&whole[i * chunk], chunk, static_cast<uint8_t>(i * 7 + 1));
  for (ULONG extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    uint8_t fid = camera->m_VideoFid ^ 1;  // the first packet opens a new frame
    for (ULONG i = 0; i < packets; ++i) {
      ASSERT_EQ(Parse(Packet(fid, chunk, static_cast<uint8_t>(i * 7 + 1))), STATUS_SUCCESS);
    }
    ASSERT_EQ(camera->m_pVideoFillSlot->Length, FRAME_BUFFER_SIZE);
    if (extra) {
      ASSERT_EQ(Parse(Packet(fid, extra, 0xC3)), STATUS_SUCCESS);
    }
    ASSERT_EQ(Parse(Packet(fid ^ 1, 0, 0)), STATUS_SUCCESS);  // the frame ends
    auto frame = TakeFrame();
    ASSERT_TRUE(frame);
    if (extra) {
      EXPECT_EQ(*frame, std::vector<uint8_t>(extra, 0xC3));
    } else {
      EXPECT_TRUE(*frame == whole) << frame->size() << " bytes";
    }
    EXPECT_FALSE(TakeFrame());
  }
}

// Reader slower than the camera: the filler takes back slot 0 when both hold frames, so
// the frame lost depends on which slot was being filled.
TEST_F(FrameSlots, TheFillerTakesBackTheFirstUnreadFrame) {
  uint8_t fid = camera->m_VideoFid;
  auto frameOf = [&](uint8_t fill) {
    fid ^= 1;
    ASSERT_EQ(Parse(Packet(fid, 10, fill)), STATUS_SUCCESS);
  };
  frameOf(1);  // slot 0 (empty) full, slot 1 filling frame 1
  EXPECT_EQ(FillIndex(), 1);
  frameOf(2);  // slot 1 full with frame 1; slot 0 taken back for frame 2
  EXPECT_EQ(FillIndex(), 0);
  EXPECT_EQ(State(1), SLOT_FULL);
  frameOf(3);  // slot 0 full with frame 2, and at once taken back for frame 3: frame 2 is lost
  EXPECT_EQ(FillIndex(), 0);
  EXPECT_EQ(State(1), SLOT_FULL);
  auto frame = TakeFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)[0], 1);
}

// A reader keeps its slot however many frames pass; the filler alternates on the other.
TEST_F(FrameSlots, AReaderKeepsItsSlotWhileTheFillerOverwritesTheOther) {
  uint8_t fid = camera->m_VideoFid ^ 1;
  ASSERT_EQ(Parse(Packet(fid, 10, 1)), STATUS_SUCCESS);
  fid ^= 1;
  ASSERT_EQ(Parse(Packet(fid, 10, 2)), STATUS_SUCCESS);  // slot 1 full with frame 1
  PFRAME_SLOT held = camera->AcquireFrameSlot(FRAME_SLOT_READ, FRAME_STREAM_VIDEO);
  ASSERT_EQ(held, &camera->m_FrameSlots[1]);
  for (uint8_t n = 3; n < 9; ++n) {
    fid ^= 1;
    ASSERT_EQ(Parse(Packet(fid, 10, n)), STATUS_SUCCESS);
    EXPECT_EQ(FillIndex(), 0);
    EXPECT_EQ(State(1), SLOT_READING);
  }
  EXPECT_EQ(held->Buffer[0], 1);
  EXPECT_EQ(held->Length, 10u);
  // No full slot to read meanwhile; once released, the next boundary leaves the newest frame.
  EXPECT_EQ(camera->AcquireFrameSlot(FRAME_SLOT_READ, FRAME_STREAM_VIDEO), nullptr);
  camera->ReleaseFrameSlot(FRAME_SLOT_READ, FRAME_STREAM_VIDEO);
  EXPECT_EQ(State(1), SLOT_FREE);
  fid ^= 1;
  ASSERT_EQ(Parse(Packet(fid, 10, 9)), STATUS_SUCCESS);
  auto frame = TakeFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)[0], 8);
}

TEST_F(FrameSlots, ReleasesWithoutASlotInTheRightStateChangeNothingAndBadArgumentsAreRefused) {
  camera->ReleaseFrameSlot(FRAME_SLOT_READ, FRAME_STREAM_VIDEO);  // nothing is being read
  EXPECT_EQ(State(0), SLOT_FILLING);
  EXPECT_EQ(State(1), SLOT_FREE);
  camera->ReleaseFrameSlot(FRAME_SLOT_FILL, FRAME_STREAM_SECOND);  // nothing is being filled there
  EXPECT_EQ(State(2), SLOT_FREE);
  EXPECT_EQ(camera->AcquireFrameSlot(2, FRAME_STREAM_VIDEO), nullptr);
  EXPECT_EQ(camera->AcquireFrameSlot(FRAME_SLOT_FILL, 2), nullptr);
  camera->ReleaseFrameSlot(FRAME_SLOT_FILL, 5);
  camera->ReleaseFrameSlot(7, FRAME_STREAM_VIDEO);
  EXPECT_EQ(State(0), SLOT_FILLING);
  // The filler's release makes its slot full; with both slots taken it gets nothing.
  camera->ReleaseFrameSlot(FRAME_SLOT_FILL, FRAME_STREAM_VIDEO);
  EXPECT_EQ(State(0), SLOT_FULL);
  ASSERT_NE(camera->AcquireFrameSlot(FRAME_SLOT_READ, FRAME_STREAM_VIDEO), nullptr);
  ASSERT_EQ(camera->AcquireFrameSlot(FRAME_SLOT_FILL, FRAME_STREAM_VIDEO), &camera->m_FrameSlots[1]);
  EXPECT_EQ(camera->AcquireFrameSlot(FRAME_SLOT_FILL, FRAME_STREAM_VIDEO), nullptr);
}

TEST_F(FrameSlots, FreeingLeavesEverySlotFreeWithoutABuffer) {
  camera->FreeFrameBuffers();
  for (const FRAME_SLOT& slot : camera->m_FrameSlots) {
    EXPECT_EQ(slot.State, SLOT_FREE);
    EXPECT_EQ(slot.Buffer, nullptr);
  }
  EXPECT_EQ(camera->m_pTsRing, nullptr);
  EXPECT_EQ(camera->AcquireFrameSlot(FRAME_SLOT_READ, FRAME_STREAM_VIDEO), nullptr);
}

class FrameBuffers : public StreamingTest {};

// A failure part-way keeps what was had; the retry allocates only what is missing, and a
// teardown after a failed allocation frees all of it (the fixture checks the pool).
TEST_F(FrameBuffers, APartialAllocationIsKeptCompletedByTheRetryAndFreedAtTeardown) {
  Start();
  ASSERT_TRUE(DevExt(*device)->m_bTsFormatPresent);
  auto seen = std::make_shared<std::atomic<int>>(0);
  harness::nt::FailAllocationsWhere([seen](POOL_TYPE, ULONG tag, size_t) { return tag == kSlotTag && ++*seen == 2; });
  EXPECT_EQ(camera->AllocateFrameBuffers(), STATUS_INSUFFICIENT_RESOURCES);
  harness::nt::ClearPoolFaults();
  PUCHAR first = camera->m_FrameSlots[0].Buffer;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(camera->m_FrameSlots[1].Buffer, nullptr);
  EXPECT_NE(camera->m_pTsRing, nullptr);  // the ring is still tried
  PUCHAR ring = camera->m_pTsRing;
  EXPECT_EQ(camera->m_FrameSlots[2].Buffer, nullptr);  // no multiplexer: no second-stream slots

  uint64_t before = harness::nt::PoolAllocationCount();
  EXPECT_EQ(camera->AllocateFrameBuffers(), STATUS_SUCCESS);
  EXPECT_EQ(harness::nt::PoolAllocationCount() - before, 1u);
  EXPECT_EQ(camera->m_FrameSlots[0].Buffer, first);
  EXPECT_EQ(camera->m_pTsRing, ring);
  ASSERT_NE(camera->m_FrameSlots[1].Buffer, nullptr);
  const PUCHAR b = camera->m_FrameSlots[1].Buffer;
  EXPECT_EQ(std::accumulate(b, b + FRAME_BUFFER_SIZE, 0u), 0u);  // zero-filled
}

TEST_F(FrameBuffers, ACameraWithoutTransportStreamGetsOnlyTheVideoSlots) {
  Start(camera::ParseProfile(R"({"descriptors": {"transport_stream": null}})"));
  ASSERT_EQ(camera->AllocateFrameBuffers(), STATUS_SUCCESS);
  EXPECT_NE(camera->m_FrameSlots[0].Buffer, nullptr);
  EXPECT_NE(camera->m_FrameSlots[1].Buffer, nullptr);
  EXPECT_EQ(camera->m_pTsRing, nullptr);
  EXPECT_EQ(camera->m_pTsPacketBuffer, nullptr);
}

}  // namespace
