// A started default camera and the class requests that crossed the bus to its camera terminal
// and processing unit, for the tests of the control paths.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "camera/uvc.h"
#include "started_camera.h"

namespace controlstest {

constexpr uint8_t kTerminal = 1;    // unit ids of the default profile
constexpr uint8_t kProcessing = 2;

// One control request as the camera saw it.
struct ControlRequest {
  uint8_t request;
  uint8_t unit;
  uint8_t selector;
  uint16_t length;
  std::vector<uint8_t> data;
  bool acknowledged;

  // The data stage as a little-endian number of up to 4 bytes.
  int64_t Value() const {
    uint64_t v = 0;
    for (size_t i = 0; i < data.size() && i < 4; ++i) v |= uint64_t{data[i]} << (8 * i);
    return static_cast<int64_t>(v);
  }
  // Bytes 0-3 and 4-7 of an 8-byte record as signed 32-bit numbers.
  int32_t Half(size_t which) const {
    int32_t v = 0;
    if (data.size() >= 8) std::memcpy(&v, data.data() + 4 * which, 4);
    return v;
  }
};

class ControlsTest : public StartedCameraTest {
 protected:
  // Starts the camera and keeps, from then on, the buffer of every request to its camera
  // terminal and processing unit as the driver handed it to the bus (a refused SET_CUR carries
  // no data stage in the journal).
  void Start(const camera::Profile& profile = camera::DefaultProfile()) {
    ASSERT_NO_FATAL_FAILURE(StartedCameraTest::Start(profile));
    machine->Bus().FailUrbsWhere(
        [this](const harness::usb::UrbInfo& info) {
          if (info.function != URB_FUNCTION_CLASS_INTERFACE) return false;
          const auto& r = info.urb->UrbControlVendorClassRequest;
          const uint8_t unit = static_cast<uint8_t>(r.Index >> 8);
          if ((r.Index & 0xFF) != 0 || (unit != kTerminal && unit != kProcessing)) return false;
          const auto* data = static_cast<const uint8_t*>(r.TransferBuffer);
          std::lock_guard<std::mutex> lock(mutex_);
          outgoing_.push_back({r.Request, unit, static_cast<uint8_t>(r.Value >> 8),
                               static_cast<uint16_t>(r.TransferBufferLength),
                               std::vector<uint8_t>(data, data + r.TransferBufferLength), true});
          return false;
        },
        USBD_STATUS_SUCCESS);
  }

  PDEVICE_EXTENSION Ext() { return DevExt(*device); }
  CCaptureDevice* Capture() { return Ext()->m_pCaptureDevice; }

  // Requests to the camera terminal and the processing unit since the journal was cleared.
  std::vector<ControlRequest> UnitRequests() {
    std::vector<ControlRequest> out;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      if (t.function != URB_FUNCTION_CLASS_INTERFACE || (t.setup.wIndex & 0xFF) != 0) continue;
      const uint8_t unit = static_cast<uint8_t>(t.setup.wIndex >> 8);
      if (unit != kTerminal && unit != kProcessing) continue;
      out.push_back({t.setup.bRequest, unit, static_cast<uint8_t>(t.setup.wValue >> 8), t.setup.wLength, t.data,
                     t.status == USBD_STATUS_SUCCESS});
    }
    return out;
  }

  // The SET_CUR requests as the driver sent them, once each (a refused request is retried).
  std::vector<ControlRequest> Sets() {
    std::vector<ControlRequest> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ControlRequest& r : outgoing_) {
      if (r.request != UVC_SET_CUR) continue;
      if (!out.empty() && out.back().unit == r.unit && out.back().selector == r.selector && out.back().data == r.data)
        continue;
      out.push_back(r);
    }
    return out;
  }

  void ClearJournal() {
    machine->Bus().GetJournal().Clear();
    std::lock_guard<std::mutex> lock(mutex_);
    outgoing_.clear();
  }

  // Puts the camera in manual exposure so that exposure times can be written.
  void ManualExposure() { ASSERT_EQ(camera->AccessControl(24, TRUE, 1), STATUS_SUCCESS); }

 private:
  std::mutex mutex_;
  std::vector<ControlRequest> outgoing_;
};

}  // namespace controlstest
