/*
 * Keeps a bounded log of USB transfers under one mutex. Record gives each record the next serial.
 * Non-isochronous records go into one ring. Isochronous ones are added into per-(pdo, endpoint)
 * counters, and the latest of them are kept in a second ring. Readers get copies, oldest first.
 * Clear empties both rings and the counters.
 */
#include "usb_journal.h"

#include <algorithm>

namespace harness::usb {

namespace {

// Linear search that needs both pdo and endpoint to match; returns list.end() when no entry
// exists.
template <typename List>
auto FindEndpoint(List& list, PDEVICE_OBJECT pdo, uint8_t endpoint) {
  return std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.pdo == pdo && e.endpoint == endpoint; });
}

}  // namespace

// Grows until limit_ records, then overwrites the slot at oldest_ and advances it. With limit 3,
// pushing A, B, C, D leaves D in slot 0 and oldest_ at 1, so the oldest-first order is B, C, D.
void Journal::Ring::Push(TransferRecord record) {
  if (records_.size() < limit_) {
    records_.push_back(std::move(record));
    return;
  }
  records_[oldest_] = std::move(record);
  oldest_ = (oldest_ + 1) % limit_;
}

// Before the ring fills, oldest_ stays 0, so the first insert copies everything and the second
// copies nothing.
std::vector<TransferRecord> Journal::Ring::OldestFirst() const {
  std::vector<TransferRecord> out;
  out.reserve(records_.size());
  auto oldest = records_.begin() + static_cast<ptrdiff_t>(oldest_);
  out.insert(out.end(), oldest, records_.end());
  out.insert(out.end(), records_.begin(), oldest);
  return out;
}

void Journal::Ring::Clear() {
  records_.clear();
  oldest_ = 0;
}

std::vector<TransferRecord> Journal::Transfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transfers_.OldestFirst();
}

std::vector<TransferRecord> Journal::RecentIso() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recent_iso_.OldestFirst();
}

IsoCounters Journal::Iso(PDEVICE_OBJECT pdo, uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = FindEndpoint(iso_, pdo, endpoint);
  return it == iso_.end() ? IsoCounters{} : it->counters;
}

void Journal::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  transfers_.Clear();
  recent_iso_.Clear();
  iso_.clear();
}

void Journal::Record(TransferRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The serial is taken under the lock, so serials rise in recording order across both rings.
  record.serial = ++serial_;
  if (record.type != TransferType::Isochronous) {
    transfers_.Push(std::move(record));
    return;
  }
  auto it = FindEndpoint(iso_, record.pdo, record.endpoint);
  // The first record for an endpoint appends an entry with zeroed counters.
  if (it == iso_.end()) it = iso_.insert(iso_.end(), EndpointCounters{record.pdo, record.endpoint, {}});
  IsoCounters& counters = it->counters;
  counters.requests++;
  // A request counts as failed when its USBD status is an error, whatever its packets reported.
  counters.failed_requests += USBD_ERROR(record.status) ? 1 : 0;
  counters.packets += record.packets;
  counters.error_packets += record.error_packets;
  counters.bytes += record.bytes;
  recent_iso_.Push(std::move(record));
}

}  // namespace harness::usb
