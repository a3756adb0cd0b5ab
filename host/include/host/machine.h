// The machine the driver runs on here: the kernel with its clock, registry and state folder,
// the USB bus, one loaded driver build, and the plug-and-play and power manager that adds,
// starts, stops and removes devices the way the platform does.
//
//   host::Machine machine({.state_folder = "state"});
//   machine.LoadDriver(host::DriverBuild::Win10);
//   camera::VirtualCamera camera;
//   host::Device device;
//   machine.PlugAndStart(camera, &device);        // add, start, post-start
//   ... harness::ks::OpenFilter(device.top, u"GLOBAL", &filter) ...
//   machine.Remove(device);
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ntimage.h>

#include "nt_harness.h"
#include "usb_bus.h"

namespace host {

enum class DriverBuild { Win10, Legacy };
const char* BuildName(DriverBuild build);  // "win10" / "legacy"
std::optional<DriverBuild> ParseBuild(std::string_view name);
const char* DriverFileName(DriverBuild build);  // "liblumacap10.so" / "liblumacap.so"

struct MachineOptions {
  std::filesystem::path state_folder = "state";
  harness::nt::ClockMode clock = harness::nt::ClockMode::Virtual;
  bool persist_registry = false;  // load <state>/registry.reg at start, save it at the end
};

// One device as plug and play sees it.
struct Device {
  PDEVICE_OBJECT pdo = nullptr;  // the bus's physical device object
  PDEVICE_OBJECT top = nullptr;  // the top of the device's stack once the driver is added
  int instance = 0;              // 0, 1, ... in plug order: the driver key is <class>\000N
  bool started = false;
  bool surprise_removed = false;  // unplugged; the remove follows once its users have closed
  bool removed = false;
};

class Machine {
 public:
  explicit Machine(MachineOptions options = {});
  ~Machine();  // Shutdown, if not done yet
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Why the state folder cannot be used (not a folder, or a registry file that could not be
  // read whole, named with its line); empty when it can. A machine whose state failed to open
  // never saves its registry, so a file it could not read is left as it was.
  const std::string& StateError() const { return state_error_; }
  // Removes what is left, unloads the driver and saves the registry (atomically: written
  // beside the file, then renamed over it). False with a message when the save failed.
  bool Shutdown(std::string* error);

  // Loads a driver image and runs its entry; the build's library is found beside the
  // running program (../lib) unless LUMACAP_DRIVER_DIR names another folder.
  NTSTATUS LoadDriver(DriverBuild build);
  NTSTATUS LoadDriver(const std::filesystem::path& image);
  void UnloadDriver();
  PDRIVER_OBJECT DriverObject() { return driver_.get(); }
  // What the loaded image carries beside its code; NULL when it has none (or none is loaded).
  const IMAGE_EXPORT_DIRECTORY* ImageExports() const;
  const IMAGE_VERSION_RESOURCE* ImageVersion() const;

  harness::usb::Bus& Bus() { return *bus_; }

  // Plug and play, in the platform's order.
  NTSTATUS Plug(usbsim::DeviceModel& model, Device* device);  // enumerate, then AddDevice
  NTSTATUS Start(Device& device);                             // IRP_MN_START_DEVICE
  NTSTATUS PlugAndStart(usbsim::DeviceModel& model, Device* device);
  NTSTATUS Stop(Device& device);            // IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE
  NTSTATUS Remove(Device& device);  // IRP_MN_QUERY_REMOVE_DEVICE (not after a surprise), IRP_MN_REMOVE_DEVICE
  // Unplugs the device and sends IRP_MN_SURPRISE_REMOVAL; IRP_MN_REMOVE_DEVICE follows with
  // Remove (or when the machine ends), as the platform sends it once every handle is closed.
  NTSTATUS SurpriseRemove(Device& device);
  NTSTATUS SetPower(Device& device, DEVICE_POWER_STATE state);

  // Registry path of the device's driver key ("\Registry\Machine\SYSTEM\...\Class\{...}\000N").
  static std::u16string DriverKeyPath(int instance);
  static std::u16string DriverKeyName(int instance);

 private:
  void OpenState();
  void RemoveAll();
  void Forget(Device& device);
  MachineOptions options_;
  std::string state_error_;
  bool shut_down_ = false;
  std::unique_ptr<harness::nt::KernelThreadScope> kernel_thread_;
  std::unique_ptr<harness::usb::Bus> bus_;
  std::unique_ptr<DRIVER_OBJECT> driver_;
  std::unique_ptr<DRIVER_EXTENSION> driver_extension_;
  void* image_ = nullptr;
  std::vector<Device> devices_;  // added and not yet removed (copies: callers' records may go first)
  int next_instance_ = 0;
};

}  // namespace host
