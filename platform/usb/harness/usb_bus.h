// The simulated USB bus: the bus driver's object and one physical device object (PDO) per
// plugged device model. The driver under test attaches above a PDO and sends it URBs
// (IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_SUBMIT_URB), idle notifications, PnP
// and power requests. Only hosts, tests and tools include this header.
//
// Behaviour where the platform leaves a choice:
// - Every URB is answered on the bus's own thread: dispatch marks the IRP pending, returns
//   STATUS_PENDING, and the bus thread completes it at DISPATCH_LEVEL, also when the URB is
//   refused (bad parameters, unknown pipe, device gone). Every pending URB can be cancelled
//   (STATUS_CANCELLED, USBD_STATUS_CANCELED).
// - A failed URB completes with STATUS_UNSUCCESSFUL and its USBD status in the URB, except:
//   USBD_STATUS_INVALID_PARAMETER / _INVALID_PIPE_HANDLE / _INVALID_URB_FUNCTION give
//   STATUS_INVALID_PARAMETER, USBD_STATUS_CANCELED gives STATUS_CANCELLED.
// - Unplug is a surprise removal: every pending request, and every later one, fails with
//   STATUS_DEVICE_NOT_CONNECTED and USBD_STATUS_DEVICE_GONE; the model is never called again
//   once Unplug returns. The PDO is deleted at IRP_MN_REMOVE_DEVICE after Unplug (or at
//   Unplug after a remove, or with the bus).
// - While the device is suspended (IRP_MN_SET_POWER to D1..D3), a URB that needs the device
//   fails with STATUS_POWER_STATE_INVALID and USBD_STATUS_DEV_NOT_RESPONDING; a pipe abort
//   still succeeds.
// - Control transfers: the default pipe carries one at a time, in submission order; one
//   takes ControlResult::delay_us of bus time. A short answer is success (the default pipe
//   accepts short transfers); TransferBufferLength becomes the bytes of the data stage
//   (device-to-host: those the device wrote, never more than the buffer; host-to-device:
//   the whole buffer). A Handshake::Hold request stays pending (without blocking the
//   default pipe) until cancelled. CONTROL_TRANSFER sends the setup packet as given, with
//   wLength set to TransferBufferLength.
// - Isochronous IN: one packet per service interval (2^(bInterval-1) microframes at high
//   speed, frames at full speed). An ASAP request on an idle pipe starts at the next 1 ms
//   frame boundary, a later one right after the pipe's last queued request; StartFrame is
//   the 1 ms frame number. The request is checked before it is queued, as the platform's
//   stack does: packet offsets rise and lie inside TransferBufferLength (an MDL must hold that
//   many bytes), and a packet Length given at submission is at most the pipe's
//   MaximumPacketSize and ends inside TransferBufferLength; otherwise it fails with
//   USBD_STATUS_INVALID_PARAMETER (STATUS_INVALID_PARAMETER) and nothing is written.
//   Packet i may hold the bytes up to the next packet's offset (the
//   last: up to TransferBufferLength), at most the pipe's MaximumPacketSize. The device
//   model is asked for the packets when the request completes, at the bus time its last
//   packet ends. A damaged packet has Length 0 and USBD_STATUS_CRC; when every packet is
//   damaged the URB fails with USBD_STATUS_ISOCH_REQUEST_FAILED. TransferBufferLength
//   becomes the bytes received. A pipe's requests complete one at a time in order.
// - ABORT_PIPE completes the pipe's pending requests (held ones too) with STATUS_CANCELLED
//   in order, then itself; a completion routine already running finishes first. Selecting
//   another alternate setting or configuration does the same for the pipes it closes.
// - IRP_MN_REMOVE_DEVICE to the PDO completes every pending request, held ones and the idle
//   request included, with STATUS_DEVICE_NOT_CONNECTED: no request stays pending for ever.
// - SELECT_CONFIGURATION sends SET_CONFIGURATION and opens the pipes of the alternate
//   settings the interface records name; SELECT_INTERFACE sends SET_INTERFACE. Each returns
//   the interface record with Length lowered to the size its pipes need.
// - The idle callback runs on the bus thread at PASSIVE_LEVEL once the device has had no
//   pending URB for PlugOptions::idle_delay; the idle request then stays pending until it
//   is cancelled (STATUS_CANCELLED). A second one while one is pending fails with
//   STATUS_DEVICE_BUSY.
// - A composite device (its configuration has interface association descriptors) is split
//   as the platform's composite driver does: the PDO serves the first video function (or
//   the first function), and its configuration descriptor holds only that function.
// - Enumeration (in Plug) reads the device descriptor, sets the address and reads the full
//   configuration descriptor; it takes no bus time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <usb.h>

#include "usb_device_model.h"
#include "usb_journal.h"

namespace harness::usb {

struct PlugOptions {
  uint8_t address = 0;     // 0: the lowest free address
  int64_t idle_delay = 0;  // 100 ns units without a pending URB before the idle callback
};

// What a fault filter sees of a URB as it is submitted.
struct UrbInfo {
  PDEVICE_OBJECT pdo;
  const URB* urb;
  USHORT function;
  uint64_t serial;  // 1, 2, ... over all URBs the bus has been sent
};
using UrbFilter = std::function<bool(const UrbInfo&)>;

namespace detail {
class BusCore;
}

class Bus {
 public:
  Bus();   // the calling thread must be a kernel thread (after harness::nt::Reset())
  ~Bus();  // unplugs every device, completes what is pending, deletes the PDOs
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Enumerates the model and returns its PDO; nullptr when enumeration fails.
  PDEVICE_OBJECT Plug(usbsim::DeviceModel& model, const PlugOptions& options = {});
  void Unplug(PDEVICE_OBJECT pdo);
  // Drops a device that is unplugged and has nothing in flight (its remove done): its record
  // goes and its PDO is deleted, so a host that plugs device after device (a fuzzer) keeps
  // the bus's list short. False, with nothing done, while it is plugged or busy.
  bool Forget(PDEVICE_OBJECT pdo);
  PDRIVER_OBJECT DriverObject() const;

  // State.
  uint8_t Address(PDEVICE_OBJECT pdo) const;
  bool Suspended(PDEVICE_OBJECT pdo) const;
  size_t PendingUrbs(PDEVICE_OBJECT pdo) const;  // submitted and not yet completed
  bool IdleRequestPending(PDEVICE_OBJECT pdo) const;
  static uint32_t CurrentFrame();  // 1 ms frame number of the bus clock

  // Faults, applied as URBs are submitted. FailNthUrb(1, ...) fails the next URB.
  void FailNthUrb(uint64_t nth, USBD_STATUS status, NTSTATUS irp_status = STATUS_UNSUCCESSFUL);
  void FailUrbsWhere(UrbFilter filter, USBD_STATUS status, NTSTATUS irp_status = STATUS_UNSUCCESSFUL);
  void HoldUrbsWhere(UrbFilter filter);  // never answered; pending until cancelled, aborted or removed
  void ClearFaults();

  // Observation.
  Journal& GetJournal();
  // Records every transfer from now on as a pcap file in the Linux usbmon format (link type
  // 220, 64-byte headers). Replaces a capture already running.
  bool StartCapture(const std::filesystem::path& file, std::string* error = nullptr);
  // Ends the capture; false with a message when the file could not be written whole.
  bool StopCapture(std::string* error = nullptr);

 private:
  std::unique_ptr<detail::BusCore> core_;
};

}  // namespace harness::usb
