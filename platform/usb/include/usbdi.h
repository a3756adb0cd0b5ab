// The USB driver interface: URBs, USBD status codes and the stack's internal IOCTLs.
#pragma once

#include "usb.h"
#include "usbioctl.h"
