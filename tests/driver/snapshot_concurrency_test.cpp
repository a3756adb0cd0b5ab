// The snapshot handshake's state is shared by the device worker and the stream's start and
// stop: the application answering on its own thread while the stream restarts leaves the
// worker streaming, and the next snapshot is written and announced whole.
#include <algorithm>
#include <thread>

#include "snapshot_support.h"

namespace {

class SnapshotHandshake : public SnapshotTest {
 protected:
  // Requests a snapshot, reads the frame it copies and the frame it is written on, and waits
  // for the worker's announcement: the file holds the copied frame's pixels.
  bool TakeSnapshotFile() {
    if (!ReadOne()) return false;
    WriteUCharRelease(&camera->m_bStillRequested, TRUE);
    if (!ReadOne()) return false;
    const std::vector<uint8_t> copied = out_;
    if (!ReadOne() || !RunUntil([&] { return RegistryState() == SNAPSHOT_STATE_FILE_READY; })) return false;
    const std::vector<uint8_t> file = ReadFile();
    return file.size() == 24 + copied.size() && std::equal(copied.begin(), copied.end(), file.begin() + 24);
  }

  void Answer() {
    harness::nt::RegistrySetDword(std::u16string(camera->m_SettingsPath), u"SnapShotState",
                                  SNAPSHOT_STATE_APP_ANSWERED);
  }
};

TEST_F(SnapshotHandshake, AnAnswerBesideARestartLeavesTheWorkerStreamingAndTheNextSnapshotWhole) {
  StartStreaming(kYuy2);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(TakeSnapshotFile());
    std::thread application([this] { Answer(); });
    ASSERT_EQ(camera->StopStreaming(0), STATUS_SUCCESS);
    ASSERT_TRUE(Drained());
    ASSERT_EQ(Run(header_), STATUS_SUCCESS);
    application.join();
    // Whichever came first, the running stream leaves the worker streaming.
    ASSERT_TRUE(RunUntil([&] { return ReadULongAcquire(&camera->m_SnapShotState) == SNAPSHOT_STATE_STREAMING; }));
  }
  ASSERT_TRUE(TakeSnapshotFile());
}

}  // namespace
