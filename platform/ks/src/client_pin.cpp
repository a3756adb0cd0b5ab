// The client face for pins: create with a connect request, state, data intersection, and
// read-stream buffers queued without waiting and collected oldest first.
#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "client_internal.h"

namespace harness::ks {
namespace {

using detail::Location;

// The headers of one read: the stream header, and the video extension when the pin has one.
struct StreamHeaders {
  KSSTREAM_HEADER header;
  KS_FRAME_INFO info;
};

// The bytes of buffers gone, kept for the next buffers of a frame's size: a host that opens
// a pin again and again (a fuzzer) then neither maps nor faults in a frame's memory for each
// buffer. Poisoned for ASan while kept, so a late write into a returned buffer is still caught.
constexpr size_t kSpareMinimum = size_t{64} << 10;
constexpr size_t kSpareCount = 8;
std::mutex g_spare_lock;
std::vector<std::vector<uint8_t>> g_spare;

// `size` zeroed bytes, in spare storage when some is large enough.
std::vector<uint8_t> ZeroedBytes(ULONG size) {
  std::vector<uint8_t> bytes;
  if (size >= kSpareMinimum) {
    std::lock_guard<std::mutex> lock(g_spare_lock);
    auto fits = std::find_if(g_spare.begin(), g_spare.end(), [size](const auto& v) { return v.capacity() >= size; });
    if (fits != g_spare.end()) {
      bytes = std::move(*fits);
      g_spare.erase(fits);
      ASAN_UNPOISON_MEMORY_REGION(bytes.data(), bytes.capacity());
    }
  }
  bytes.assign(size, 0);
  return bytes;
}

void KeepSpare(std::vector<uint8_t>* bytes) {
  if (bytes->capacity() < kSpareMinimum) return;
  std::lock_guard<std::mutex> lock(g_spare_lock);
  if (g_spare.size() >= kSpareCount) return;
  ASAN_POISON_MEMORY_REGION(bytes->data(), bytes->capacity());
  g_spare.push_back(std::move(*bytes));
}

struct Buffer {
  KEVENT done;
  PIRP irp = nullptr;
  StreamHeaders headers = {};
  std::vector<uint8_t> data;
  ~Buffer() { KeepSpare(&data); }
};

// The file object of an open pin, the name its create carried, and the buffers in flight.
struct OpenPin {
  FILE_OBJECT file;
  std::u16string name;
  bool video = false;
  std::deque<std::unique_ptr<Buffer>> buffers;
  std::deque<std::unique_ptr<Buffer>> kept;  // collected in place, not yet requeued
};

OpenPin* RecordOf(PinHandle pin) {
  static_assert(offsetof(OpenPin, file) == 0);
  return reinterpret_cast<OpenPin*>(pin);
}

bool IsVideo(std::span<const uint8_t> connect) {
  KSDATAFORMAT format;
  if (connect.size() < sizeof(KSPIN_CONNECT) + sizeof(format)) return false;
  std::memcpy(&format, connect.data() + sizeof(KSPIN_CONNECT), sizeof(format));
  return format.MajorFormat == KSDATAFORMAT_TYPE_VIDEO;
}

void NamePin(OpenPin* open, std::span<const uint8_t> connect) {
  open->name = KSSTRING_Pin;
  open->name += u'\\';
  size_t prefix = open->name.size();
  open->name.resize(prefix + (connect.size() + 1) / sizeof(char16_t));
  if (!connect.empty()) std::memcpy(open->name.data() + prefix, connect.data(), connect.size());
  open->file.FileName.Buffer = open->name.data();
  open->file.FileName.Length = static_cast<USHORT>(prefix * sizeof(char16_t) + connect.size());
  open->file.FileName.MaximumLength = static_cast<USHORT>(open->name.size() * sizeof(char16_t));
}

// The frame's status and headers; its bytes are the caller's to take.
void FillHeaders(const OpenPin& open, const Buffer& buffer, Frame* frame) {
  frame->status = buffer.irp->IoStatus.Status;
  frame->header = buffer.headers.header;
  frame->header.Data = nullptr;
  frame->has_frame_info = open.video;
  frame->frame_info = open.video ? buffer.headers.info : KS_FRAME_INFO{};
  frame->data.clear();
}

std::span<const uint8_t> UsedBytes(const Frame& frame, const Buffer& buffer) {
  return std::span<const uint8_t>(buffer.data.data(), std::min(frame.header.DataUsed, frame.header.FrameExtent));
}

// Fresh headers for the buffer's bytes, and its completion event cleared.
void ResetHeaders(const OpenPin& open, Buffer* buffer) {
  auto size = static_cast<ULONG>(buffer->data.size());
  buffer->headers = {};
  KSSTREAM_HEADER& header = buffer->headers.header;
  header.Size = open.video ? sizeof(StreamHeaders) : sizeof(KSSTREAM_HEADER);
  header.FrameExtent = size;
  header.Data = size ? buffer->data.data() : nullptr;
  if (open.video) buffer->headers.info.ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
  KeInitializeEvent(&buffer->done, NotificationEvent, FALSE);
}

std::unique_ptr<Buffer> NewBuffer(const OpenPin& open, ULONG size) {
  auto buffer = std::make_unique<Buffer>();
  buffer->data = ZeroedBytes(size);
  ResetHeaders(open, buffer.get());
  return buffer;
}

// Sends the buffer as a read; a request that did not fail at once is kept for collection.
NTSTATUS SendRead(PinHandle pin, OpenPin* open, std::unique_ptr<Buffer> buffer) {
  PDEVICE_OBJECT top = detail::TopOf(pin->DeviceObject);
  buffer->irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!buffer->irp) return STATUS_INSUFFICIENT_RESOURCES;
  IO_STACK_LOCATION location = Location(IRP_MJ_DEVICE_CONTROL, 0, pin);
  location.Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_READ_STREAM;
  location.Parameters.DeviceIoControl.OutputBufferLength = buffer->headers.header.Size;
  *IoGetNextIrpStackLocation(buffer->irp) = location;
  buffer->irp->UserBuffer = &buffer->headers;
  buffer->irp->RequestorMode = KernelMode;
  IoSetCompletionRoutine(buffer->irp, detail::SignalOnCompletion, &buffer->done, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(top, buffer->irp);
  if (!NT_SUCCESS(status)) {
    KeWaitForSingleObject(&buffer->done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(buffer->irp);
    return status;
  }
  open->buffers.push_back(std::move(buffer));
  return status;
}

// Waits for the oldest buffer; once it is back, its headers go to *frame and it leaves the
// queue (its request freed). NULL with *status otherwise.
std::unique_ptr<Buffer> Collect(OpenPin* open, ULONGLONG timeout, Frame* frame, NTSTATUS* status) {
  if (open->buffers.empty()) {
    *status = STATUS_NO_MORE_ENTRIES;
    return nullptr;
  }
  Buffer& oldest = *open->buffers.front();
  LARGE_INTEGER relative;
  relative.QuadPart = -static_cast<LONGLONG>(std::min<ULONGLONG>(timeout, std::numeric_limits<LONGLONG>::max()));
  PLARGE_INTEGER limit = timeout == kWaitForever ? nullptr : &relative;
  if (KeWaitForSingleObject(&oldest.done, Executive, KernelMode, FALSE, limit) == STATUS_TIMEOUT) {
    *status = STATUS_TIMEOUT;
    return nullptr;
  }
  FillHeaders(*open, oldest, frame);
  IoFreeIrp(oldest.irp);
  oldest.irp = nullptr;
  std::unique_ptr<Buffer> buffer = std::move(open->buffers.front());
  open->buffers.pop_front();
  *status = frame->status;
  return buffer;
}

ULONG RangeSpace(const KSDATARANGE* range) { return (range->FormatSize + 7) & ~7u; }

}  // namespace

std::vector<uint8_t> ConnectBytes(ULONG pin_id, const KSDATAFORMAT* format, ULONG format_size) {
  KSPIN_CONNECT connect = {};
  connect.PinId = pin_id;
  std::vector<uint8_t> bytes(sizeof(connect) + format_size);
  std::memcpy(bytes.data(), &connect, sizeof(connect));
  if (format_size) std::memcpy(bytes.data() + sizeof(connect), format, format_size);
  return bytes;
}

NTSTATUS CreatePinFromBytes(FilterHandle filter, std::span<const uint8_t> connect, PinHandle* pin) {
  auto open = std::make_unique<OpenPin>();
  open->file = {};
  open->file.DeviceObject = detail::TopOf(filter->DeviceObject);
  open->file.RelatedFileObject = filter;
  open->video = IsVideo(connect);
  NamePin(open.get(), connect);
  NTSTATUS status = detail::Send(filter->DeviceObject, Location(IRP_MJ_CREATE, 0, &open->file), nullptr,
                                 STATUS_SUCCESS).status;
  if (!NT_SUCCESS(status)) return status;
  *pin = &open.release()->file;
  return status;
}

NTSTATUS CreatePin(FilterHandle filter, ULONG pin_id, const KSDATAFORMAT* format, ULONG format_size, PinHandle* pin) {
  return CreatePinFromBytes(filter, ConnectBytes(pin_id, format, format_size), pin);
}

NTSTATUS ClosePin(PinHandle pin) {
  std::unique_ptr<OpenPin> open(RecordOf(pin));
  detail::SendFileRequest(pin, IRP_MJ_CLEANUP);
  NTSTATUS status = detail::SendFileRequest(pin, IRP_MJ_CLOSE);
  LARGE_INTEGER now = {};
  for (std::unique_ptr<Buffer>& buffer : open->buffers) {
    // A buffer the class driver still holds cannot be freed under it.
    if (KeWaitForSingleObject(&buffer->done, Executive, KernelMode, FALSE, &now) == STATUS_TIMEOUT) {
      buffer.release();
      continue;
    }
    IoFreeIrp(buffer->irp);
  }
  return status;
}

NTSTATUS SetPinState(PinHandle pin, KSSTATE state) {
  return SetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, 0, {}, DataBytes(state)).status;
}

NTSTATUS GetPinState(PinHandle pin, KSSTATE* state) {
  return GetProperty(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, 0, {}, DataBytes(*state)).status;
}

std::vector<uint8_t> IntersectionProperty(ULONG pin_id, std::span<const KSDATARANGE* const> ranges) {
  KSP_PIN pin = {};
  pin.Property.Set = KSPROPSETID_Pin;
  pin.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
  pin.Property.Flags = KSPROPERTY_TYPE_GET;
  pin.PinId = pin_id;
  KSMULTIPLE_ITEM list = {sizeof(KSMULTIPLE_ITEM), static_cast<ULONG>(ranges.size())};
  for (const KSDATARANGE* range : ranges) list.Size += RangeSpace(range);
  std::vector<uint8_t> bytes(sizeof(pin) + list.Size);
  std::memcpy(bytes.data(), &pin, sizeof(pin));
  std::memcpy(bytes.data() + sizeof(pin), &list, sizeof(list));
  size_t at = sizeof(pin) + sizeof(list);
  for (const KSDATARANGE* range : ranges) {
    std::memcpy(bytes.data() + at, range, range->FormatSize);
    at += RangeSpace(range);
  }
  return bytes;
}

NTSTATUS Intersect(FilterHandle filter, ULONG pin_id, std::span<const KSDATARANGE* const> ranges,
                   std::vector<uint8_t>* format) {
  std::vector<uint8_t> property = IntersectionProperty(pin_id, ranges);
  auto size = static_cast<ULONG>(property.size());
  format->clear();
  PropertyResult asked = Property(filter, property.data(), size, nullptr, 0);
  if (asked.status != STATUS_BUFFER_OVERFLOW) return asked.status;
  format->resize(asked.bytes);
  PropertyResult result = Property(filter, property.data(), size, format->data(), asked.bytes);
  format->resize(NT_SUCCESS(result.status) ? result.bytes : 0);
  return result.status;
}

NTSTATUS QueueBuffer(PinHandle pin, ULONG size) {
  OpenPin* open = RecordOf(pin);
  return SendRead(pin, open, NewBuffer(*open, size));
}

NTSTATUS WaitFrame(PinHandle pin, ULONGLONG timeout, Frame* frame) {
  NTSTATUS status;
  std::unique_ptr<Buffer> buffer = Collect(RecordOf(pin), timeout, frame, &status);
  if (buffer) {
    std::span<const uint8_t> bytes = UsedBytes(*frame, *buffer);
    frame->data.assign(bytes.begin(), bytes.end());
  }
  return status;
}

NTSTATUS WaitFrameInPlace(PinHandle pin, ULONGLONG timeout, Frame* frame, std::span<const uint8_t>* data) {
  OpenPin* open = RecordOf(pin);
  NTSTATUS status;
  std::unique_ptr<Buffer> buffer = Collect(open, timeout, frame, &status);
  *data = {};
  if (buffer) {
    *data = UsedBytes(*frame, *buffer);
    open->kept.push_back(std::move(buffer));
  }
  return status;
}

NTSTATUS RequeueBuffer(PinHandle pin) {
  OpenPin* open = RecordOf(pin);
  if (open->kept.empty()) return STATUS_NO_MORE_ENTRIES;
  std::unique_ptr<Buffer> buffer = std::move(open->kept.front());
  open->kept.pop_front();
  ResetHeaders(*open, buffer.get());
  return SendRead(pin, open, std::move(buffer));
}

size_t QueuedBuffers(PinHandle pin) { return RecordOf(pin)->buffers.size(); }

}  // namespace harness::ks
