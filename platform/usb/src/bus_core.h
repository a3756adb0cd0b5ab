// The bus behind harness::usb::Bus: devices, their queues and the bus thread. Shared by
// the bus's own files only.
//
// Locking: one spin lock (lock_) guards every queue, every pipe and the device flags; it
// is taken at up to DISPATCH_LEVEL (dispatch may run in a completion routine). A device's
// model is called only with its model_mutex held and never with the spin lock held. IRPs
// are completed at DISPATCH_LEVEL with no lock held, by the bus thread, or by the submitting
// thread for a default-pipe request it carries out itself (dispatch.cpp).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <usbdlib.h>

#include "faults.h"
#include "pcap_writer.h"
#include "urb_control.h"
#include "usb_bus.h"

namespace harness::usb::detail {

class BusCore;

enum class Op : uint8_t {
  Finish,               // the status is set: it only has to be completed
  Control,              // descriptor, class, vendor, feature and raw control transfers
  SelectConfiguration,
  SelectInterface,
  ResetPipe,
  AbortPipe,
  Isochronous,
  Idle,                 // the idle notification (no URB)
};

struct IsoPlan {
  uint8_t endpoint = 0;
  uint32_t period = 1;       // (micro)frames between packets
  uint32_t max_packet = 0;
  uint64_t start_slot = 0;   // first (micro)frame
};

// A request the bus holds.
struct Pending {
  PIRP irp = nullptr;
  PURB urb = nullptr;
  Op op = Op::Finish;
  int64_t submitted = 0;
  int64_t due = 0;           // timed and isochronous requests: when it completes
  bool cancelling = false;   // its cancel routine has taken it over
  bool on_wire = false;      // a usbmon submission event was written for it
  IsoPlan iso;
  // The control transfer it made, when `recorded` (a flag, not an optional: GCC's warning of
  // uninitialized use misfires on a moved optional record at -O3).
  bool recorded = false;
  TransferRecord record;
};

// Requests in the order they are served. The lists are short, and a vector keeps its room
// when emptied, so a request passes through them without a heap allocation.
using PendingList = std::vector<Pending>;

struct Pipe {
  USBD_PIPE_HANDLE handle = nullptr;
  uint8_t interface_number = 0;
  uint8_t endpoint = 0;
  USBD_PIPE_TYPE type = UsbdPipeTypeControl;
  uint8_t interval = 0;
  uint32_t max_packet = 0;
  uint32_t period = 1;
  PendingList queue;          // isochronous requests in schedule order
  uint64_t next_slot = 0;     // the (micro)frame after the last queued request
};

struct Device {
  BusCore* bus = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  uint8_t address = 0;
  uint32_t port = 0;
  usbsim::Speed speed = usbsim::Speed::High;
  int64_t idle_delay = 0;
  std::vector<uint8_t> device_descriptor;
  std::vector<uint8_t> configuration;  // as the PDO serves it (one function of a composite)
  bool composite = false;

  std::mutex model_mutex;
  usbsim::DeviceModel* model = nullptr;  // nullptr once unplugged

  // Guarded by the bus lock.
  bool gone = false;
  bool suspended = false;
  USBD_CONFIGURATION_HANDLE configuration_handle = nullptr;
  std::vector<Pipe> pipes;
  PendingList ep0;       // waiting for the default pipe
  PendingList timed;     // on the default pipe, completing at `due`
  PendingList held;      // never answered; and requests whose cancel routine is on its way
  PendingList host_ops;  // pipe aborts
  PendingList finished;  // status set, to be completed
  bool ep0_busy = false;
  size_t executing = 0;          // taken by the bus thread and not yet completed
  std::optional<Pending> idle;
  bool idle_notified = false;
  int64_t idle_since = -1;

  int64_t SlotLength() const { return speed == usbsim::Speed::High ? 1250 : 10000; }  // 100 ns
  uint32_t SlotsPerFrame() const { return speed == usbsim::Speed::High ? 8 : 1; }
};

// What the default pipe does with a request once its transfer has been made.
struct Ep0Outcome {
  bool hold = false;   // no answer: park it until cancelled
  int64_t delay = 0;   // 100 ns of bus time before it completes
};

class BusCore {
 public:
  BusCore();
  ~BusCore();

  // bus.cpp: devices, the thread, queues and completion.
  PDEVICE_OBJECT Plug(usbsim::DeviceModel& model, const PlugOptions& options);
  void Unplug(PDEVICE_OBJECT pdo);
  bool Forget(PDEVICE_OBJECT pdo);
  Device* Find(PDEVICE_OBJECT pdo) const;
  size_t PendingUrbs(Device& dev);
  bool IdleRequestPending(Device& dev);
  bool Suspended(Device& dev);
  static Device& DeviceOf(PDEVICE_OBJECT pdo);
  static int64_t Now();

  DRIVER_OBJECT driver_{};
  FaultTable faults_;
  Journal journal_;
  usbsim::detail::PcapWriter pcap_;

 private:
  struct Ready {
    Device* dev;
    Pending p;
    enum Source { kFinished, kHostOp, kEp0, kTimed, kIso } source;
  };

  // bus.cpp
  void ThreadMain();
  bool TakeNext(int64_t now, Ready* ready, int64_t* deadline);
  void Execute(Ready& ready);
  void AfterEp0(Device& dev, Pending p, const Ep0Outcome& outcome);
  void Wait(int64_t deadline);
  void Wake();
  bool Queue(Device& dev, PendingList& list, Pending p);  // lock held
  void FinishLocked(Device& dev, Pending p, USBD_STATUS usbd_status, NTSTATUS irp_status);
  std::optional<Pending> RemoveLocked(Device& dev, PIRP irp);
  bool DrainOneLocked(Device& dev, Pending& p, USBD_STATUS usbd_status, NTSTATUS irp_status);
  void DrainLocked(Device& dev, PendingList& list, USBD_STATUS usbd_status, NTSTATUS irp_status);
  void DrainHeldLocked(Device& dev, USBD_PIPE_HANDLE pipe, USBD_STATUS usbd_status, NTSTATUS irp_status);
  void DrainAllLocked(Device& dev);  // every request, as at unplug
  void RemoveDevice(Device& dev);    // IRP_MN_REMOVE_DEVICE
  bool DrainedLocked() const;
  void Complete(Device& dev, Pending p);
  void CompleteIrp(Device& dev, PIRP irp);
  bool Busy(const Device& dev) const;
  TransferRecord NewRecord(const Device& dev, const Pending& p, TransferType type, uint8_t endpoint) const;
  static void Cancel(PDEVICE_OBJECT pdo, PIRP irp);
  static bool Arm(PIRP irp);
  static bool Disarm(PIRP irp);
  static void SetStatus(Pending& p, USBD_STATUS usbd_status, NTSTATUS irp_status);

  // dispatch.cpp
  static void InstallDispatch(DRIVER_OBJECT& driver);
  static NTSTATUS DispatchInternalControl(PDEVICE_OBJECT pdo, PIRP irp);
  static NTSTATUS DispatchPnp(PDEVICE_OBJECT pdo, PIRP irp);
  static NTSTATUS DispatchPower(PDEVICE_OBJECT pdo, PIRP irp);
  static NTSTATUS DispatchOther(PDEVICE_OBJECT pdo, PIRP irp);
  NTSTATUS SubmitUrb(Device& dev, PIRP irp, PURB urb);
  void AdmitLocked(Device& dev, Pending p, const FaultDecision& fault,
                   std::optional<usbsim::detail::UsbmonEvent>* submission);
  bool TakeEp0NowLocked(Device& dev, PIRP irp, Ready* ready);
  void WakeIfNeeded(Device& dev);

  // urb_control.cpp
  Ep0Outcome RunControl(Device& dev, Pending& p);
  std::optional<usbsim::ControlResult> Transact(Device& dev, const usbsim::SetupPacket& setup, uint8_t* buffer,
                                                TransferRecord& record, uint64_t id);
  // The request's own control transfer, recorded in it and written to the capture.
  std::optional<usbsim::ControlResult> Transact(Device& dev, Pending& p, const usbsim::SetupPacket& setup,
                                                uint8_t* buffer = nullptr);
  std::optional<usbsim::ControlResult> CallModel(Device& dev, const usbsim::SetupPacket& setup, uint8_t* data);
  std::optional<usbsim::ControlResult> BusRequest(Device& dev, const usbsim::SetupPacket& setup, uint8_t* buffer);
  static Ep0Outcome Conclude(Pending& p, const std::optional<usbsim::ControlResult>& result);
  void WriteCompletionEvent(const Device& dev, uint64_t id, const TransferRecord& record);

  // configuration.cpp
  bool Enumerate(Device& dev);
  Ep0Outcome RunSelectConfiguration(Device& dev, Pending& p);
  Ep0Outcome RunSelectInterface(Device& dev, Pending& p);
  Ep0Outcome RunResetPipe(Device& dev, Pending& p);
  void RetirePipesLocked(Device& dev, int interface_number);
  Pipe* FindPipeLocked(Device& dev, USBD_PIPE_HANDLE handle);

  // iso_scheduler.cpp
  USBD_STATUS AdmitIsoLocked(Device& dev, Pending& p, std::optional<usbsim::detail::UsbmonEvent>* submission);
  void CompleteIso(Device& dev, Pending p);
  void RunAbort(Device& dev, Pending p);
  static void FailIsoPackets(PURB urb, USBD_STATUS status);

  // idle_power.cpp
  NTSTATUS SubmitIdle(Device& dev, PIRP irp);
  bool NotifyIdle(int64_t now, int64_t* deadline);
  void SetDevicePower(Device& dev, DEVICE_POWER_STATE state);

  KSPIN_LOCK lock_ = 0;
  KEVENT wake_{};
  KEVENT exited_{};
  bool stopping_ = false;  // under lock_
  DRIVER_EXTENSION driver_extension_{};
  std::vector<std::unique_ptr<Device>> devices_;  // under lock_; shrinks only by Forget
  uint32_t next_port_ = 1;                         // under lock_
  std::atomic<uint64_t> next_bus_request_{1};
  std::thread thread_;
};

// Completes an IRP in the dispatch routine that received it.
NTSTATUS CompleteNow(PIRP irp, NTSTATUS status);

}  // namespace harness::usb::detail
