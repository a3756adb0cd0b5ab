// The camera's cable, pulled by whichever capture reaches its --unplug-after count first: the
// video loop and the transport-stream reader may run on two threads, so the pull is done once,
// under a lock, and the others learn of it from Pulled() rather than from the device record.
#pragma once

#include <atomic>
#include <mutex>

#include "session.h"

namespace lumacapctl {

// A read's status that says the camera is gone.
inline bool IsRemoval(NTSTATUS status) {
  return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_DEVICE_REMOVED || status == STATUS_NO_SUCH_DEVICE ||
         status == STATUS_DELETE_PENDING;
}

class Cable {
 public:
  void Pull(Session& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pulled_) return;
    session.Machine().SurpriseRemove(session.Device());
    pulled_ = true;
  }
  bool Pulled() const { return pulled_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> pulled_{false};
};

}  // namespace lumacapctl
