/*
 * Writes capture files in the usbmon pcap layout. Open writes the 24-byte file header. Write turns
 * each UsbmonEvent into a pcap record header, a packed 64-byte usbmon header, one 16-byte
 * descriptor per isochronous packet, then the captured bytes. Close reports the first write
 * failure. File access happens under mutex_, and Put stops writing after the first failure, so one
 * error makes the rest of the capture a no-op. Errno turns USBD statuses into the negative errno
 * values that usbmon status fields hold.
 */
#include "pcap_writer.h"

#include <cerrno>
#include <cstring>

namespace usbsim::detail {

namespace {

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond timestamps, host byte order
constexpr uint32_t kSnapLength = 0x01000000;
constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;
// usbmon's transfer flags (the Linux URB's).
constexpr uint32_t kUrbShortNotOk = 0x0001;
constexpr uint32_t kUrbIsoAsap = 0x0002;
constexpr uint32_t kUrbDirIn = 0x0200;

// A USBD request's flags as usbmon shows them.
uint32_t UsbmonFlags(const UsbmonEvent& e) {
  // Direction comes from bit 0x80 of the endpoint address. Short-not-ok is set only for IN
  // transfers that are not control and lack USBD_SHORT_TRANSFER_OK. A bulk IN event on endpoint
  // 0x81 without that flag gives 0x0201.
  uint32_t flags = (e.endpoint & 0x80) ? kUrbDirIn : 0;
  if (e.transfer_type == kUsbmonIso && (e.transfer_flags & USBD_START_ISO_TRANSFER_ASAP)) flags |= kUrbIsoAsap;
  if ((flags & kUrbDirIn) && e.transfer_type != kUsbmonControl && !(e.transfer_flags & USBD_SHORT_TRANSFER_OK)) {
    flags |= kUrbShortNotOk;
  }
  return flags;
}

#pragma pack(push, 1)
// Packed so the struct is written byte for byte as the 24-byte pcap global header, as the
// static_assert checks.
struct PcapFileHeader {
  uint32_t magic;
  uint16_t version_major;
  uint16_t version_minor;
  int32_t thiszone;
  uint32_t sigfigs;
  uint32_t snaplen;
  uint32_t linktype;
};

struct PcapRecordHeader {
  uint32_t ts_sec;
  uint32_t ts_usec;
  uint32_t incl_len;
  uint32_t orig_len;
};

// Packed to exactly 64 bytes. Union s carries the 8 setup bytes when a setup packet exists, and
// otherwise the isochronous error and descriptor counts.
struct UsbmonHeader {
  uint64_t id;
  uint8_t type;
  uint8_t xfer_type;
  uint8_t epnum;
  uint8_t devnum;
  uint16_t busnum;
  char flag_setup;
  char flag_data;
  int64_t ts_sec;
  int32_t ts_usec;
  int32_t status;
  uint32_t length;
  uint32_t len_cap;
  union {
    uint8_t setup[8];
    struct {
      int32_t error_count;
      int32_t numdesc;
    } iso;
  } s;
  int32_t interval;
  int32_t start_frame;
  uint32_t xfer_flags;
  uint32_t ndesc;
};

struct UsbmonIsoRecord {
  int32_t status;
  uint32_t offset;
  uint32_t length;
  uint32_t pad;
};
#pragma pack(pop)

static_assert(sizeof(PcapFileHeader) == 24);
static_assert(sizeof(UsbmonHeader) == 64);
static_assert(sizeof(UsbmonIsoRecord) == 16);

struct ErrnoEntry {
  USBD_STATUS status;
  int32_t error;
};

// Searched linearly by Errno; any status not listed becomes -EPROTO.
constexpr ErrnoEntry kErrnoTable[] = {
    {USBD_STATUS_SUCCESS, 0},
    {USBD_STATUS_PENDING, -EINPROGRESS},
    {USBD_STATUS_STALL_PID, -EPIPE},
    {USBD_STATUS_CRC, -EILSEQ},
    {USBD_STATUS_CANCELED, -ENOENT},
    {USBD_STATUS_DEVICE_GONE, -ESHUTDOWN},
    {USBD_STATUS_ISOCH_REQUEST_FAILED, -EXDEV},
    {USBD_STATUS_INVALID_PARAMETER, -EINVAL},
    {USBD_STATUS_INVALID_PIPE_HANDLE, -EINVAL},
    {USBD_STATUS_INVALID_URB_FUNCTION, -EINVAL},
};

UsbmonHeader HeaderFor(const UsbmonEvent& e) {
  UsbmonHeader h{};
  h.id = e.id;
  h.type = static_cast<uint8_t>(e.kind);
  h.xfer_type = e.transfer_type;
  h.epnum = e.endpoint;
  h.devnum = e.device;
  h.busnum = 1;
  // In both flags, 0 means the setup or the data is present. flag_data falls back to '<' for
  // submissions and '>' for completions.
  h.flag_setup = e.has_setup ? 0 : '-';
  h.flag_data = e.captured ? 0 : (e.kind == 'S' ? '<' : '>');
  // event.time counts 100 ns units, 10,000,000 per second. For example, 12345678901 gives ts_sec
  // 1234 and ts_usec 5678901 / 10 = 567890.
  h.ts_sec = e.time / 10000000;
  h.ts_usec = static_cast<int32_t>((e.time % 10000000) / 10);
  h.status = e.status;
  h.length = e.length;
  h.len_cap = e.captured;
  if (e.has_setup) {
    std::memcpy(h.s.setup, e.setup, sizeof(h.s.setup));
  } else if (e.transfer_type == kUsbmonIso) {
    h.s.iso.error_count = e.error_count;
    h.s.iso.numdesc = static_cast<int32_t>(e.iso.size());
  }
  h.interval = e.interval;
  h.start_frame = e.start_frame;
  h.xfer_flags = UsbmonFlags(e);
  h.ndesc = static_cast<uint32_t>(e.iso.size());
  return h;
}

}  // namespace

bool PcapWriter::Open(const std::filesystem::path& file, std::string* error) {
  // Close locks mutex_ itself, so it runs before this lock is taken.
  Close();
  std::lock_guard<std::mutex> lock(mutex_);
  file_ = std::fopen(file.c_str(), "wb");
  if (!file_) {
    if (error) *error = file.string() + ": " + std::strerror(errno);
    return false;
  }
  path_ = file;
  write_error_ = 0;
  // Version 2.4, zero time zone offset and zero accuracy, followed by the snap length and link
  // type.
  PcapFileHeader header{kPcapMagic, 2, 4, 0, 0, kSnapLength, kLinkTypeUsbLinuxMmapped};
  Put(&header, sizeof(header));
  // Set only after the header is queued, so IsOpen turns true only once the file has its header.
  open_.store(true, std::memory_order_release);
  return true;
}

void PcapWriter::Put(const void* data, size_t size) {
  // errno is read only after fwrite reports a short count; EIO stands in when errno is zero.
  if (write_error_ == 0 && std::fwrite(data, 1, size, file_) != size) write_error_ = errno ? errno : EIO;
}

bool PcapWriter::Close(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared first so that IsOpen callers stop building events while the file is being closed.
  open_.store(false, std::memory_order_release);
  if (!file_) return true;
  // A failing fclose is recorded only if no earlier write failed, so the message names the first
  // error.
  if (std::fclose(file_) != 0 && write_error_ == 0) write_error_ = errno ? errno : EIO;
  file_ = nullptr;
  if (write_error_ == 0) return true;
  if (error) *error = path_.string() + ": " + std::strerror(write_error_);
  // A capture cut short is not left looking whole; a device or pipe is left alone.
  std::error_code code;
  if (std::filesystem::is_regular_file(path_, code)) {
    std::filesystem::remove(path_, code);
    if (error) *error += " (removed)";
  }
  return false;
}

void PcapWriter::Write(const UsbmonEvent& event) {
  // The headers and descriptors are built before the lock is taken; only the writes run under it.
  UsbmonHeader header = HeaderFor(event);
  std::vector<UsbmonIsoRecord> iso;
  for (const UsbmonIsoDescriptor& d : event.iso) iso.push_back({d.status, d.offset, d.length, 0});
  // Two isochronous descriptors and 10 captured bytes give 64 + 32 + 10 = 106 bytes, stored as
  // both the included and the original length.
  size_t size = sizeof(header) + iso.size() * sizeof(UsbmonIsoRecord) + event.captured;
  PcapRecordHeader record{static_cast<uint32_t>(header.ts_sec), static_cast<uint32_t>(header.ts_usec),
                          static_cast<uint32_t>(size), static_cast<uint32_t>(size)};
  std::lock_guard<std::mutex> lock(mutex_);
  // A writer closed between IsOpen and here drops the event silently.
  if (!file_) return;
  Put(&record, sizeof(record));
  Put(&header, sizeof(header));
  if (!iso.empty()) Put(iso.data(), sizeof(UsbmonIsoRecord) * iso.size());
  if (event.captured) Put(event.data, event.captured);
}

int32_t PcapWriter::Errno(USBD_STATUS status) {
  for (const ErrnoEntry& entry : kErrnoTable) {
    if (entry.status == status) return entry.error;
  }
  return -EPROTO;
}

}  // namespace usbsim::detail
