/*
 * Reads a configuration descriptor blob one descriptor at a time, stepping by each bLength.
 * FindInterface walks it until an interface descriptor meets an InterfaceMatch, and EndpointWalk
 * restarts a walk at such an interface to hand out the endpoint descriptors that follow it.
 */
#include "descriptor_walk.h"

namespace usbsim::detail {

const uint8_t* DescriptorWalk::Next() {
  if (pos_ >= size_ || size_ - pos_ < sizeof(USB_COMMON_DESCRIPTOR)) return nullptr;
  size_t length = blob_[pos_];
  // A zero length would never advance pos_, and a longer one would reach past the blob; moving
  // pos_ to size_ makes every later call return nullptr as well.
  if (length == 0 || length > size_ - pos_) {
    pos_ = size_;
    return nullptr;
  }
  const uint8_t* descriptor = blob_ + pos_;
  pos_ += length;
  return descriptor;
}

size_t TotalLength(const uint8_t* configuration, size_t available) {
  if (available < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return 0;
  // wTotalLength is little-endian in bytes 2 and 3, so bytes 0x22 and 0x00 give 34.
  return static_cast<size_t>(configuration[2] | (configuration[3] << 8));
}

namespace {

bool Matches(long wanted, uint8_t value) { return wanted == -1 || wanted == value; }

bool Matches(const InterfaceMatch& m, const USB_INTERFACE_DESCRIPTOR& d) {
  return Matches(m.number, d.bInterfaceNumber) && Matches(m.alternate, d.bAlternateSetting) &&
         Matches(m.klass, d.bInterfaceClass) && Matches(m.subclass, d.bInterfaceSubClass) &&
         Matches(m.protocol, d.bInterfaceProtocol);
}

bool IsA(const uint8_t* descriptor, uint8_t type, size_t size) {
  // Next has already kept bLength inside the blob, so a bLength of at least the struct size lets
  // callers cast without reading past the blob.
  return descriptor[1] == type && descriptor[0] >= size;
}

}  // namespace

const USB_INTERFACE_DESCRIPTOR* FindInterface(const uint8_t* blob, size_t size, size_t start, const InterfaceMatch& match) {
  DescriptorWalk walk(blob, size, start);
  while (const uint8_t* d = walk.Next()) {
    if (!IsA(d, USB_INTERFACE_DESCRIPTOR_TYPE, sizeof(USB_INTERFACE_DESCRIPTOR))) continue;
    auto* interface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
    if (Matches(match, *interface)) return interface;
  }
  return nullptr;
}

// The start offset is the interface's distance from blob, so interface must point into blob, as
// FindInterface's result does.
EndpointWalk::EndpointWalk(const uint8_t* blob, size_t size, const USB_INTERFACE_DESCRIPTOR* interface)
    : walk_(blob, size, static_cast<size_t>(reinterpret_cast<const uint8_t*>(interface) - blob)),
      left_(interface->bNumEndpoints) {
  walk_.Next();  // the interface descriptor itself
}

const USB_ENDPOINT_DESCRIPTOR* EndpointWalk::Next() {
  while (left_ > 0) {
    const uint8_t* d = walk_.Next();
    if (!d || d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
    // Descriptors of other types between the endpoints are skipped and do not count against left_.
    if (IsA(d, USB_ENDPOINT_DESCRIPTOR_TYPE, sizeof(USB_ENDPOINT_DESCRIPTOR))) {
      --left_;
      return reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(d);
    }
  }
  // With left_ at zero, every later call returns nullptr without walking.
  left_ = 0;
  return nullptr;
}

}  // namespace usbsim::detail
