// Walking a configuration descriptor without trusting it: every step checks that the
// descriptor has a non-zero bLength and ends inside the blob.
#pragma once

#include <cstddef>
#include <cstdint>

#include "usb100.h"

namespace usbsim::detail {

class DescriptorWalk {
 public:
  DescriptorWalk(const uint8_t* blob, size_t size, size_t start = 0) : blob_(blob), size_(size), pos_(start) {}
  // The next whole descriptor, or nullptr at the end or at a bad length (which ends the walk).
  const uint8_t* Next();
  size_t Position() const { return pos_; }

 private:
  const uint8_t* blob_;
  size_t size_;
  size_t pos_;
};

// The wTotalLength of a configuration descriptor (0 when it is shorter than its header).
size_t TotalLength(const uint8_t* configuration, size_t available);

// Interface descriptors match when each criterion is -1 or equal.
struct InterfaceMatch {
  long number = -1;
  long alternate = -1;
  long klass = -1;
  long subclass = -1;
  long protocol = -1;
};
const USB_INTERFACE_DESCRIPTOR* FindInterface(const uint8_t* blob, size_t size, size_t start, const InterfaceMatch& match);

// The endpoint descriptors that follow an interface descriptor, up to the next interface
// descriptor and at most bNumEndpoints of them, one at a time.
class EndpointWalk {
 public:
  EndpointWalk(const uint8_t* blob, size_t size, const USB_INTERFACE_DESCRIPTOR* interface);
  const USB_ENDPOINT_DESCRIPTOR* Next();  // nullptr after the last

 private:
  DescriptorWalk walk_;
  uint8_t left_;  // endpoints the interface descriptor announces and the walk has not met
};

}  // namespace usbsim::detail
