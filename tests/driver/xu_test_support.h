// A started camera with the maker's extension unit, and what crossed the bus to that unit.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "started_camera.h"

namespace xutest {

constexpr uint8_t kClassOut = 0x21;  // host-to-device, class, interface
constexpr uint8_t kClassIn = 0xA1;   // device-to-host, class, interface

class ExtensionUnitTest : public StartedCameraTest {
 protected:
  void Start(const camera::Profile& profile = camera::DefaultProfile()) {
    ASSERT_NO_FATAL_FAILURE(StartedCameraTest::Start(profile));
    for (const auto& u : profile.descriptors.units) {
      if (u.type == camera::UnitType::Extension && u.guid == camera::uvc::kGuidMakerXu) unit = u.id;
    }
    ASSERT_NE(unit, 0);
    // Keeps a copy of each unit request's buffer as the driver hands it to the bus (for a
    // read, what the driver put there before the answer overwrote it).
    machine->Bus().FailUrbsWhere(
        [this](const harness::usb::UrbInfo& info) {
          const auto& r = info.urb->UrbControlVendorClassRequest;
          if (info.function == URB_FUNCTION_CLASS_INTERFACE && r.Index == (unit << 8)) {
            const auto* data = static_cast<const uint8_t*>(r.TransferBuffer);
            std::lock_guard<std::mutex> lock(mutex_);
            outgoing_.emplace_back(data, data + r.TransferBufferLength);
          }
          return false;
        },
        USBD_STATUS_SUCCESS);
  }

  // Forgets what was sent and printed so far.
  void Reset() {
    machine->Bus().GetJournal().Clear();
    harness::nt::ClearDebugLines();
    camera_model->ClearFaults();
    std::lock_guard<std::mutex> lock(mutex_);
    outgoing_.clear();
  }

  std::vector<harness::usb::TransferRecord> UnitTransfers() {
    std::vector<harness::usb::TransferRecord> out;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      if (t.function == URB_FUNCTION_CLASS_INTERFACE && t.setup.wIndex == (unit << 8)) out.push_back(t);
    }
    return out;
  }

  std::vector<std::vector<uint8_t>> OutgoingBuffers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outgoing_;
  }

  uint8_t unit = 0;

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> outgoing_;
};

}  // namespace xutest
