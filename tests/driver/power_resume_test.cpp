// A power-down and return to D0 while the video pin streams, in both builds side by side: both
// stop the stream on the way down and restart it at the first read after the return; only the
// Windows 10 build saves the current settings on the way down and, at that first read, reloads
// them and rearms anti-flicker.
#include <gtest/gtest.h>

#include "read_path.h"
#include "streaming_support.h"

namespace {

const bool kWindows10 = kBuild == host::DriverBuild::Win10;
constexpr ULONG kVgaYuy2 = 640 * 480 * 2;

class PowerResume : public StreamingTest {
 protected:
  size_t SettingsWrites(size_t from, std::u16string_view name) {
    std::vector<harness::nt::RegistryWrite> journal = harness::nt::RegistryJournal();
    size_t count = 0;
    for (size_t i = from; i < journal.size(); ++i) count += journal[i].name == name && !journal[i].deleted;
    return count;
  }
};

TEST_F(PowerResume, OnlyTheWindows10BuildSavesAndReloadsTheSettingsAroundTheSleep) {
  Start();
  KS_VIDEOINFOHEADER header = Header(640, 480, kYuy2, 333333);
  header.bmiHeader.biSizeImage = kVgaYuy2;
  ASSERT_EQ(Run(header), STATUS_SUCCESS);
  CCaptureDevice* capture = DevExt(*device)->m_pCaptureDevice;
  PDEVICE_EXTENSION pDevExt = DevExt(*device);
  const LONG brightness = pDevExt->m_CurrentValue[0];

  // Down while streaming: the stream stops in both builds; the save is the Windows 10 build's.
  size_t journal = harness::nt::RegistryJournal().size();
  ASSERT_EQ(machine->SetPower(*device, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_TRUE(Drained());
  EXPECT_TRUE(capture->m_bReloadSettings);
  EXPECT_EQ(SettingsWrites(journal, u"Brightness"), kWindows10 ? 1u : 0u);
  EXPECT_EQ(SettingsWrites(journal, u"PowerLineFrequency"), kWindows10 ? 1u : 0u);

  // Meanwhile the saved settings change: brightness 3 more, power-line frequency automatic.
  harness::nt::RegistrySetDword(camera->m_SettingsPath, u"Brightness", static_cast<ULONG>(brightness + 3));
  harness::nt::RegistrySetDword(camera->m_SettingsPath, u"PowerLineFrequency", 0);
  pDevExt->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 0;
  ASSERT_EQ(machine->SetPower(*device, PowerDeviceD0), STATUS_SUCCESS);
  harness::nt::ClearDebugLines();
  machine->Bus().GetJournal().Clear();

  // The first read after the return restarts the stream in both builds.
  std::vector<UCHAR> buffer(kVgaYuy2);
  KSSTREAM_HEADER h{};
  h.Size = sizeof(h);
  h.FrameExtent = kVgaYuy2;
  h.Data = buffer.data();
  KSPIN pin{};
  pin.Id = 0;
  capture->m_pVideoInfoHeader[0] = &header;
  CVideoStream::ReadData(capture, &pin, &h, 1);
  capture->m_pVideoInfoHeader[0] = nullptr;
  EXPECT_FALSE(capture->m_bReloadSettings);
  EXPECT_EQ(pDevExt->m_VideoStreamState, KSSTATE_RUN);
  EXPECT_EQ(camera->GetOutstandingIsoCount(), 8);

  EXPECT_EQ(harness::nt::HasDebugLine("[ReadData]Load current settings!!"), kWindows10);
  EXPECT_EQ(pDevExt->m_CurrentValue[0], kWindows10 ? brightness + 3 : brightness);
  EXPECT_EQ(harness::nt::CountDebugLines("[AAF_Restart]Start"), kWindows10 ? 1u : 0u);
  EXPECT_EQ(pDevExt->m_CurrentValue[CONTROL_INDEX_POWER_LINE], 0);

  EXPECT_EQ(camera->StopStreaming(0), STATUS_SUCCESS);
  EXPECT_TRUE(Drained());
}

}  // namespace
