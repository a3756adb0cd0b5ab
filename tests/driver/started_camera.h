// A machine that plugs and starts virtual cameras on demand, for tests that talk to a
// started camera object. Every camera and device stays alive until the machine has ended.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../support/driver_fixture.h"
#include "camera/virtual_camera.h"

class StartedCameraTest : public DriverTest {
 protected:
  // The driver key of the next camera to be plugged.
  std::u16string NextDriverKey() const { return host::Machine::DriverKeyPath(static_cast<int>(devices_.size())); }

  // Plugs and starts one more camera and clears the bus journal.
  void Start(const camera::Profile& profile = camera::DefaultProfile()) {
    // What the installation puts in place: the DefaultSettings key that a start needs.
    harness::nt::RegistrySetDword(NextDriverKey() + u"\\DefaultSettings", u"Disable_MJPEG", 0);
    cameras_.push_back(std::make_unique<camera::VirtualCamera>(profile));
    devices_.emplace_back();
    camera_model = cameras_.back().get();
    device = &devices_.back();
    ASSERT_EQ(machine->PlugAndStart(*camera_model, device), STATUS_SUCCESS);
    camera = Camera(*device);
    machine->Bus().GetJournal().Clear();
  }

  camera::VirtualCamera* camera_model = nullptr;
  host::Device* device = nullptr;
  CUsbCamera* camera = nullptr;

 private:
  std::vector<std::unique_ptr<camera::VirtualCamera>> cameras_;
  std::deque<host::Device> devices_;
};
