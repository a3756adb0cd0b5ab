// A camera streaming with its device worker running, for tests of the snapshot a still request
// without a still pin makes: the raw file on drive C: and the SnapShotState handshake.
#pragma once

#include <filesystem>
#include <fstream>
#include <vector>

#include "capture_pin.h"
#include "snapshot.h"
#include "streaming_support.h"

class SnapshotTest : public StreamingTest {
 protected:
  // A camera whose worker runs (AutoStartEnable), streaming `fourcc` at 640 x 480.
  void StartStreaming(ULONG fourcc) {
    harness::nt::RegistrySetDword(NextDriverKey() + u"\\DefaultSettings", u"AutoStartEnable", 1);
    Start();
    PDEVICE_EXTENSION pDevExt = DevExt(*device);
    pDevExt->m_CurrentValue[CONTROL_INDEX_POWER_LINE] = 1;
    still_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, STILL_IMAGE_BUFFER_SIZE, LUMACAP_TAG_STILL));
    pDevExt->m_pStillImageBuffer = still_;
    header_ = Header(640, 480, fourcc, 333333);
    header_.bmiHeader.biSizeImage = fourcc == kYuy2 ? 640 * 480 * 2 : 640 * 480 * 2;
    ASSERT_EQ(Run(header_), STATUS_SUCCESS);
    camera->m_ReadSize[0] = header_.bmiHeader.biSizeImage;
    camera->m_StillSizeCode = 5;
    camera->m_StillResolutionIndex = camera->m_ResolutionIndex;
    out_.assign(header_.bmiHeader.biSizeImage, 0);
  }
  void TearDown() override {
    if (camera) {
      camera->StopStreaming(0);
      Drained();
      DevExt(*device)->m_pStillImageBuffer = nullptr;
    }
    if (still_) ExFreePoolWithTag(still_, LUMACAP_TAG_STILL);
    StreamingTest::TearDown();
  }
  // Reads one delivered frame into out_.
  bool ReadOne() {
    return RunUntil([&] {
      if (!NT_SUCCESS(camera->ReadFrame(out_.data(), &header_, FALSE))) return false;
      return true;
    });
  }
  std::filesystem::path File() const {
    return ScratchFolder("state") / "C" / std::u16string(camera->m_SnapShotFileName);
  }
  ULONG RegistryState() {
    ULONG value = 99;
    harness::nt::RegistryGetDword(std::u16string(camera->m_SettingsPath), u"SnapShotState", &value);
    return value;
  }
  std::vector<uint8_t> ReadFile() {
    std::ifstream in(File(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  KS_VIDEOINFOHEADER header_{};
  std::vector<uint8_t> out_;
  PUCHAR still_ = nullptr;
};
