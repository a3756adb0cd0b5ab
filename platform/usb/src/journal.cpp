#include "usb_journal.h"

namespace harness::usb {

std::vector<TransferRecord> Journal::Transfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {transfers_.begin(), transfers_.end()};
}

std::vector<TransferRecord> Journal::RecentIso() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {recent_iso_.begin(), recent_iso_.end()};
}

IsoCounters Journal::Iso(PDEVICE_OBJECT pdo, uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = iso_.find({pdo, endpoint});
  return it == iso_.end() ? IsoCounters{} : it->second;
}

void Journal::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  transfers_.clear();
  recent_iso_.clear();
  iso_.clear();
}

void Journal::Record(TransferRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  record.serial = ++serial_;
  if (record.type != TransferType::Isochronous) {
    if (transfers_.size() == kKeptTransfers) transfers_.pop_front();
    transfers_.push_back(std::move(record));
    return;
  }
  IsoCounters& counters = iso_[{record.pdo, record.endpoint}];
  counters.requests++;
  counters.failed_requests += USBD_ERROR(record.status) ? 1 : 0;
  counters.packets += record.packets;
  counters.error_packets += record.error_packets;
  counters.bytes += record.bytes;
  if (recent_iso_.size() == kRecentIso) recent_iso_.pop_front();
  recent_iso_.push_back(std::move(record));
}

}  // namespace harness::usb
