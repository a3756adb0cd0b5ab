// The bus's record of what crossed it. Control transfers and pipe operations are kept in
// full; isochronous requests are summed per endpoint, and only the most recent ones are
// kept in full, so a long stream does not grow memory.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <usb.h>

#include "usb_device_model.h"

namespace harness::usb {

// The function of the requests the bus makes on its own (enumeration).
inline constexpr USHORT kBusRequest = 0xFFFF;

enum class TransferType : uint8_t {
  Control,      // a control transfer on the default pipe (setup packet and data stage)
  Isochronous,  // one isochronous request (summed over its packets)
  Host,         // a URB that never reached the device: a pipe abort, or one failed or
                // cancelled before it went out
};

struct TransferRecord {
  uint64_t serial = 0;  // 1, 2, ... in completion order
  PDEVICE_OBJECT pdo = nullptr;
  uint8_t address = 0;
  USHORT function = kBusRequest;
  TransferType type = TransferType::Host;
  uint8_t endpoint = 0;  // endpoint address, direction bit included; 0 for the default pipe
  bool has_setup = false;
  usbsim::SetupPacket setup{};
  std::vector<uint8_t> data;  // control: the data stage as transferred
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  NTSTATUS irp_status = STATUS_SUCCESS;
  uint32_t packets = 0;        // isochronous: packets, bytes received, packets in error
  uint32_t bytes = 0;
  uint32_t error_packets = 0;
  uint32_t start_frame = 0;    // isochronous: first (micro)frame
  int64_t submitted = 0;       // interrupt time (100 ns)
  int64_t completed = 0;
};

struct IsoCounters {
  uint64_t requests = 0;
  uint64_t failed_requests = 0;  // completed with a failing status
  uint64_t packets = 0;
  uint64_t error_packets = 0;
  uint64_t bytes = 0;
};

class Journal {
 public:
  static constexpr size_t kRecentIso = 64;
  // Control and host requests kept: a long stream's per-frame control reads do not grow the
  // journal without end.
  static constexpr size_t kKeptTransfers = 1 << 16;

  // The last kKeptTransfers records but the isochronous ones, in completion order.
  std::vector<TransferRecord> Transfers() const;
  // The last kRecentIso isochronous requests, oldest first.
  std::vector<TransferRecord> RecentIso() const;
  IsoCounters Iso(PDEVICE_OBJECT pdo, uint8_t endpoint) const;
  void Clear();

  void Record(TransferRecord record);  // the bus's side

 private:
  // The last `limit` records, the oldest overwritten by the newest once it is full. Its room
  // stays when it is cleared, so a journal cleared and filled again allocates nothing more.
  class Ring {
   public:
    explicit Ring(size_t limit) : limit_(limit) {}
    void Push(TransferRecord record);
    std::vector<TransferRecord> OldestFirst() const;
    void Clear();

   private:
    size_t limit_;
    std::vector<TransferRecord> records_;
    size_t oldest_ = 0;  // where the oldest record is once records_ is full
  };

  struct EndpointCounters {
    PDEVICE_OBJECT pdo;
    uint8_t endpoint;
    IsoCounters counters;
  };

  mutable std::mutex mutex_;
  uint64_t serial_ = 0;
  Ring transfers_{kKeptTransfers};
  Ring recent_iso_{kRecentIso};
  std::vector<EndpointCounters> iso_;  // a few endpoints: searched in order
};

}  // namespace harness::usb
