#include "host/machine.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "ks_client.h"
#include "wdf_harness.h"

namespace host {

namespace {

// Passed to the driver entry as its registry path, and given Type = 1 just before the entry runs.
constexpr char16_t kServiceKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\lumacap";
constexpr char16_t kClassRoot[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
// Parent of every device's driver key: DriverKeyName appends a four-digit instance to it.
constexpr char16_t kClassGuid[] = u"{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// readlink does not add a terminator, so one byte is kept free for it; if the link cannot be read,
// "." is used, and the driver folder becomes ./../lib.
std::filesystem::path ProgramFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  return std::filesystem::path(path).parent_path();
}

std::filesystem::path DriverFolder() {
  if (const char* dir = std::getenv("LUMACAP_DRIVER_DIR")) return dir;
  return ProgramFolder() / ".." / "lib";
}

std::filesystem::path RegistryFile(const MachineOptions& options) { return options.state_folder / "registry.reg"; }

// What installing the driver for a device writes under its driver key: the description and
// the DefaultSettings key with the format switches. A key that exists already is kept.
void ProvisionDriverKey(const std::u16string& key) {
  // Written on every plug, so DriverDesc always ends up with this text; only DefaultSettings is
  // left alone.
  harness::nt::RegistrySetString(key, u"DriverDesc", u"Lumacap USB Camera");
  std::u16string defaults = key + u"\\DefaultSettings";
  // The test is whether the key holds any value at all, so a saved Disable_MJPEG = 1 survives a
  // replug or a restart with the persisted registry.
  if (!harness::nt::RegistryValueNames(defaults).empty()) return;
  for (const char16_t* name : {u"Disable_RGB24", u"Disable_I420", u"Disable_MJPEG"}) {
    harness::nt::RegistrySetDword(defaults, name, 0);
  }
}

}  // namespace

const char* BuildName(DriverBuild build) { return build == DriverBuild::Win10 ? "win10" : "legacy"; }

std::optional<DriverBuild> ParseBuild(std::string_view name) {
  if (name == "win10") return DriverBuild::Win10;
  if (name == "legacy") return DriverBuild::Legacy;
  return std::nullopt;
}

const char* DriverFileName(DriverBuild build) {
  return build == DriverBuild::Win10 ? "liblumacap10.so" : "liblumacap.so";
}

// Fills the four digits from right to left, one decimal digit per step: instance 12 gives "\0012".
// Above 9999 only the last four digits remain, so 12345 gives "\2345".
std::u16string Machine::DriverKeyName(int instance) {
  char16_t suffix[8] = u"\\0000";
  for (int i = 4, n = instance; i >= 1; --i, n /= 10) suffix[i] = static_cast<char16_t>(u'0' + n % 10);
  return std::u16string(kClassGuid) + suffix;
}

std::u16string Machine::DriverKeyPath(int instance) { return kClassRoot + DriverKeyName(instance); }

Machine::Machine(MachineOptions options) : options_(std::move(options)) {
  harness::nt::Reset();
  harness::wdf::Reset();
  kernel_thread_ = std::make_unique<harness::nt::KernelThreadScope>();
  OpenState();
  harness::nt::SetClockMode(options_.clock);
  bus_ = std::make_unique<harness::usb::Bus>();
}

// Safe to reach after an explicit Shutdown: shut_down_ makes the second call return true at once.
Machine::~Machine() { Shutdown(nullptr); }

void Machine::OpenState() {
  const std::filesystem::path& folder = options_.state_folder;
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  // create_directories can succeed while the path names something else, so the folder is checked
  // again.
  if (!code && !std::filesystem::is_directory(folder, code)) code = std::make_error_code(std::errc::not_a_directory);
  if (code) {
    state_error_ = "state folder " + folder.string() + ": " + code.message();
    return;
  }
  harness::nt::SetStateFolder(folder);
  const std::filesystem::path file = RegistryFile(options_);
  // symlink_status is used so that a link whose target is missing still counts as present and
  // reaches RegistryLoad. A missing file is not an error and means the machine starts with an
  // empty registry.
  if (!options_.persist_registry || !std::filesystem::exists(std::filesystem::symlink_status(file, code))) {
    if (code && code != std::errc::no_such_file_or_directory) state_error_ = file.string() + ": " + code.message();
    return;
  }
  // A file that is not read whole is never written back: its values would be lost.
  harness::nt::RegistryLoad(file, &state_error_);
}

bool Machine::Shutdown(std::string* error) {
  if (shut_down_) return true;
  shut_down_ = true;
  // Devices are removed while the driver is still loaded, and the registry is saved last, so any
  // value written during remove or unload is included.
  RemoveAll();
  UnloadDriver();
  bus_.reset();
  if (!options_.persist_registry || !state_error_.empty()) return true;
  return harness::nt::RegistrySave(RegistryFile(options_), error);
}

NTSTATUS Machine::LoadDriver(DriverBuild build) { return LoadDriver(DriverFolder() / DriverFileName(build)); }

NTSTATUS Machine::LoadDriver(const std::filesystem::path& image) {
  // Only one driver at a time: unload before loading another.
  if (driver_) return STATUS_OBJECT_NAME_COLLISION;
  image_ = dlopen(image.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!image_) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The image's entry point: the framework stub of the Windows 10 build, or the plain one.
  auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(image_, "FxDriverEntry"));
  if (!entry) entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(image_, "GsDriverEntry"));
  if (!entry) return STATUS_INVALID_PARAMETER;
  harness::nt::RegistrySetDword(kServiceKey, u"Type", 1);
  driver_ = std::make_unique<DRIVER_OBJECT>();
  driver_extension_ = std::make_unique<DRIVER_EXTENSION>();
  driver_->DriverExtension = driver_extension_.get();
  driver_extension_->DriverObject = driver_.get();
  driver_->DriverInit = entry;
  static WCHAR name[] = u"\\Driver\\lumacap";
  RtlInitUnicodeString(&driver_->DriverName, name);
  std::u16string path(kServiceKey);
  UNICODE_STRING registry_path;
  RtlInitUnicodeString(&registry_path, path.c_str());
  // registry_path points into the local path string, which is valid only during this call.
  NTSTATUS status = entry(driver_.get(), &registry_path);
  // Dropping the objects on failure leaves driver_ null, so Plug refuses and a later LoadDriver is
  // allowed.
  if (!NT_SUCCESS(status)) {
    driver_.reset();
    driver_extension_.reset();
  }
  return status;
}

const IMAGE_EXPORT_DIRECTORY* Machine::ImageExports() const {
  // dlsym by symbol name: null when the image lacks the symbol.
  return image_ ? static_cast<const IMAGE_EXPORT_DIRECTORY*>(dlsym(image_, IMAGE_EXPORT_DIRECTORY_SYMBOL)) : nullptr;
}

const IMAGE_VERSION_RESOURCE* Machine::ImageVersion() const {
  return image_ ? static_cast<const IMAGE_VERSION_RESOURCE*>(dlsym(image_, IMAGE_VERSION_RESOURCE_SYMBOL)) : nullptr;
}

void Machine::UnloadDriver() {
  if (!driver_) return;
  // The library stays open after the unload; image_ still refers to it.
  if (driver_->DriverUnload) driver_->DriverUnload(driver_.get());
  driver_.reset();
  driver_extension_.reset();
}

NTSTATUS Machine::Plug(usbsim::DeviceModel& model, Device* device) {
  if (!driver_ || !driver_extension_->AddDevice) return STATUS_INVALID_DEVICE_STATE;
  *device = Device{};
  device->pdo = bus_->Plug(model);
  if (!device->pdo) return STATUS_DEVICE_NOT_CONNECTED;
  // The number is used up once the bus accepts the device, even if AddDevice then fails: a failed
  // instance 0 makes the next plug 0001.
  device->instance = next_instance_++;
  // The key name and its values exist before AddDevice, so the driver can read them while it adds
  // the device.
  harness::nt::SetDeviceProperty(device->pdo, DevicePropertyDriverKeyName, DriverKeyName(device->instance));
  ProvisionDriverKey(DriverKeyPath(device->instance));
  NTSTATUS status = driver_extension_->AddDevice(driver_.get(), device->pdo);
  if (!NT_SUCCESS(status)) {
    bus_->Unplug(device->pdo);
    return status;
  }
  device->top = IoGetAttachedDeviceReference(device->pdo);
  // Only the pointer is kept, so the reference taken by the call above is released at once.
  ObDereferenceObject(device->top);
  devices_.push_back(*device);
  return STATUS_SUCCESS;
}

NTSTATUS Machine::Start(Device& device) {
  NTSTATUS status = harness::ks::SendPnp(device.top, IRP_MN_START_DEVICE);
  device.started = NT_SUCCESS(status);
  return status;
}

NTSTATUS Machine::PlugAndStart(usbsim::DeviceModel& model, Device* device) {
  NTSTATUS status = Plug(model, device);
  return NT_SUCCESS(status) ? Start(*device) : status;
}

NTSTATUS Machine::Stop(Device& device) {
  NTSTATUS status = harness::ks::SendPnp(device.top, IRP_MN_QUERY_STOP_DEVICE);
  // STATUS_NOT_SUPPORTED counts as consent; any other failure cancels the stop and leaves started
  // unchanged.
  if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) return status;
  status = harness::ks::SendPnp(device.top, IRP_MN_STOP_DEVICE);
  // Cleared whatever IRP_MN_STOP_DEVICE returned.
  device.started = false;
  return status;
}

NTSTATUS Machine::Remove(Device& device) {
  if (device.removed) return STATUS_NO_SUCH_DEVICE;
  // The query's answer is ignored: the remove is sent in any case.
  if (!device.surprise_removed) harness::ks::SendPnp(device.top, IRP_MN_QUERY_REMOVE_DEVICE);
  NTSTATUS status = harness::ks::SendPnp(device.top, IRP_MN_REMOVE_DEVICE);
  Forget(device);
  return status;
}

NTSTATUS Machine::SurpriseRemove(Device& device) {
  if (device.removed || device.surprise_removed) return STATUS_NO_SUCH_DEVICE;
  // The bus loses the device before the driver hears of it.
  bus_->Unplug(device.pdo);
  NTSTATUS status = harness::ks::SendPnp(device.top, IRP_MN_SURPRISE_REMOVAL);
  device.surprise_removed = true;
  device.started = false;
  // The caller's record and the kept copy are separate, so both are flagged, matched by their top
  // object.
  for (Device& kept : devices_) {
    if (kept.top == device.top) kept.surprise_removed = true;
  }
  return status;
}

NTSTATUS Machine::SetPower(Device& device, DEVICE_POWER_STATE state) {
  return harness::ks::SendDevicePower(device.top, state);
}

void Machine::Forget(Device& device) {
  device.removed = true;
  device.started = false;
  PDEVICE_OBJECT top = device.top;
  // Every kept copy with the same top is dropped, even one made from a different caller record.
  devices_.erase(std::remove_if(devices_.begin(), devices_.end(), [top](const Device& d) { return d.top == top; }),
                 devices_.end());
}

void Machine::RemoveAll() {
  while (!devices_.empty()) {
    // Copied because Remove erases the entry it came from; each pass removes at least that entry,
    // so the loop ends. A kept copy is never marked removed, and a surprise-removed one skips the
    // query.
    Device device = devices_.back();
    Remove(device);
  }
}

}  // namespace host
