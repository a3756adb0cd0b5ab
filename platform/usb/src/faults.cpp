/*
 * Numbers each submitted URB and returns the decision of the first rule, in the order added, that
 * matches it. Rules are added and cleared under the same mutex, and clearing them leaves the
 * numbering running.
 */
#include "faults.h"

namespace harness::usb::detail {

FaultDecision FaultTable::Check(PDEVICE_OBJECT pdo, const URB& urb) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first URB checked is number 1, so serial 0 in a rule can mean "use the filter".
  UrbInfo info{pdo, &urb, urb.UrbHeader.Function, ++serial_};
  for (const Rule& rule : rules_) {
    bool hit = rule.serial ? rule.serial == info.serial : rule.filter(info);
    if (hit) return rule.decision;
  }
  return {};
}

void FaultTable::FailNth(uint64_t nth, USBD_STATUS usbd_status, NTSTATUS irp_status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The rule counts from the URBs already seen: with serial_ at 4, nth 2 fails URB 6, the second
  // one checked after this call.
  rules_.push_back({{FaultDecision::kFail, usbd_status, irp_status}, serial_ + nth, nullptr});
}

void FaultTable::FailWhere(UrbFilter filter, USBD_STATUS usbd_status, NTSTATUS irp_status) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back({{FaultDecision::kFail, usbd_status, irp_status}, 0, std::move(filter)});
}

void FaultTable::HoldWhere(UrbFilter filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back({{FaultDecision::kHold, USBD_STATUS_PENDING, STATUS_PENDING}, 0, std::move(filter)});
}

void FaultTable::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

}  // namespace harness::usb::detail
