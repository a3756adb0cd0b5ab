// A pcap file in the Linux usbmon format (link type 220, DLT_USB_LINUX_MMAPPED): each event
// is a 64-byte usbmon header, then the isochronous descriptors, then the data.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <usb.h>

namespace usbsim::detail {

enum UsbmonTransferType : uint8_t { kUsbmonIso = 0, kUsbmonInterrupt = 1, kUsbmonControl = 2, kUsbmonBulk = 3 };

struct UsbmonIsoDescriptor {
  int32_t status;
  uint32_t offset;
  uint32_t length;
};

struct UsbmonEvent {
  uint64_t id = 0;      // the same for a request's submission and completion
  char kind = 'S';      // 'S' submission, 'C' completion
  uint8_t transfer_type = kUsbmonControl;
  uint8_t endpoint = 0;  // with the direction bit
  uint8_t device = 0;
  bool has_setup = false;
  uint8_t setup[8] = {};
  int32_t status = 0;    // errno style: 0, -EINPROGRESS, -EPIPE, ...
  uint32_t length = 0;   // the request's data length
  const uint8_t* data = nullptr;
  uint32_t captured = 0;  // bytes of data written
  int64_t time = 0;       // interrupt time, 100 ns
  int32_t interval = 0;
  int32_t start_frame = 0;
  int32_t error_count = 0;
  uint32_t transfer_flags = 0;  // the request's USBD_ transfer flags
  std::vector<UsbmonIsoDescriptor> iso;
};

class PcapWriter {
 public:
  ~PcapWriter() { Close(); }
  bool Open(const std::filesystem::path& file, std::string* error);
  // False with a message naming the file when a write or the close failed; such a file is
  // removed when it is a regular one.
  bool Close(std::string* error = nullptr);
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }
  void Write(const UsbmonEvent& event);

  static int32_t Errno(USBD_STATUS status);

 private:
  void Put(const void* data, size_t size);  // under mutex_; the first failure is kept

  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  int write_error_ = 0;
  std::atomic<bool> open_{false};
};

}  // namespace usbsim::detail
