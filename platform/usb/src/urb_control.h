// Control transfers: which URB functions are control transfers, and the status rules.
#pragma once

#include <usbdi.h>

#include "usb_device_model.h"

namespace harness::usb::detail {

bool IsControlFunction(USHORT function);
USBD_STATUS HandshakeStatus(usbsim::Handshake handshake);
NTSTATUS IrpStatusFor(USBD_STATUS status);  // the IRP status of a URB that ends with it
uint8_t* TransferBuffer(PVOID buffer, PMDL mdl);
void SetupBytes(const usbsim::SetupPacket& setup, uint8_t out[8]);
usbsim::SetupPacket StandardRequest(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                    uint16_t wLength = 0);

}  // namespace harness::usb::detail
