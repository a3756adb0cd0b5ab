// Faults injected into URBs as they are submitted.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "usb_bus.h"

namespace harness::usb::detail {

struct FaultDecision {
  enum Kind { kNone, kFail, kHold } kind = kNone;
  USBD_STATUS usbd_status = USBD_STATUS_SUCCESS;
  NTSTATUS irp_status = STATUS_SUCCESS;
};

class FaultTable {
 public:
  // Numbers the URB and decides its fate; called before the URB is queued.
  FaultDecision Check(PDEVICE_OBJECT pdo, const URB& urb);
  void FailNth(uint64_t nth, USBD_STATUS usbd_status, NTSTATUS irp_status);
  void FailWhere(UrbFilter filter, USBD_STATUS usbd_status, NTSTATUS irp_status);
  void HoldWhere(UrbFilter filter);
  void Clear();

 private:
  struct Rule {
    FaultDecision decision;
    uint64_t serial;  // the URB it fails; 0: the filter decides
    UrbFilter filter;
  };
  std::mutex mutex_;
  uint64_t serial_ = 0;
  std::vector<Rule> rules_;
};

}  // namespace harness::usb::detail
