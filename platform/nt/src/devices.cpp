// Device properties, device interfaces and the WDM version a driver sees.
//
// Choices where the platform leaves room: a property is returned as the UTF-16 text the
// harness set plus one terminating zero; an interface's link name is
// "\??\<instance>#{guid}[\<reference>]" where <instance> is the device's
// DevicePropertyPhysicalDeviceObjectName with its backslashes turned into '#' (without a
// leading one), or "USB#LUMACAP#<n>" numbered per device when that property is not set;
// registering the same interface again returns the same link; enabling or disabling an
// interface already in that state succeeds; an injected registration failure is
// STATUS_INVALID_DEVICE_REQUEST with the link name left untouched.
#include <algorithm>
#include <map>
#include <mutex>

#include "nt_harness.h"
#include "nt_internal.h"
#include "passive_level.h"
#include "system_routines.h"
#include "text.h"

namespace ntk {
namespace {

constexpr UCHAR kDefaultWdmMajor = 6;
constexpr UCHAR kDefaultWdmMinor = 2;  // Windows 8 and later
constexpr DEVICE_REGISTRY_PROPERTY kLastProperty = DevicePropertyPhysicalDeviceObjectName;

struct DeviceState {
  std::mutex mutex;
  std::map<PDEVICE_OBJECT, std::map<DEVICE_REGISTRY_PROPERTY, std::u16string>> properties;
  std::map<PDEVICE_OBJECT, unsigned> generated_names;
  std::vector<harness::nt::DeviceInterface> interfaces;
  bool fail_registration = false;
  UCHAR wdm_major = kDefaultWdmMajor;
  UCHAR wdm_minor = kDefaultWdmMinor;
};

DeviceState& State() {
  static DeviceState state;
  return state;
}

// The instance part of a link name; called with the state locked.
std::u16string InstanceName(DeviceState& state, PDEVICE_OBJECT pdo) {
  const auto& properties = state.properties[pdo];
  const auto named = properties.find(DevicePropertyPhysicalDeviceObjectName);
  if (named == properties.end()) {
    auto [it, added] = state.generated_names.try_emplace(pdo, unsigned(state.generated_names.size() + 1));
    return harness::nt::Utf16("USB#LUMACAP#" + std::to_string(it->second));
  }
  std::u16string name = named->second;
  while (!name.empty() && name[0] == u'\\') name.erase(0, 1);
  std::replace(name.begin(), name.end(), u'\\', u'#');
  return name;
}

// The interface registered for these, adding it when new; called with the state locked.
const harness::nt::DeviceInterface& FindOrAddInterface(DeviceState& state, PDEVICE_OBJECT pdo, const GUID& guid,
                                                       const std::u16string& reference) {
  for (const auto& entry : state.interfaces) {
    if (entry.pdo == pdo && entry.guid == guid && EqualsNoCase(entry.reference, reference)) return entry;
  }
  std::u16string link = u"\\??\\" + InstanceName(state, pdo) + u"#" + GuidText(guid, false);
  if (!reference.empty()) link += u"\\" + reference;
  state.interfaces.push_back({pdo, guid, reference, std::move(link), false});
  return state.interfaces.back();
}

}  // namespace

void ResetDeviceState() {
  ResetSystemRoutines();
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.properties.clear();
  state.generated_names.clear();
  state.interfaces.clear();
  state.fail_registration = false;
  state.wdm_major = kDefaultWdmMajor;
  state.wdm_minor = kDefaultWdmMinor;
}

void ForgetDevice(PDEVICE_OBJECT device) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.properties.erase(device);
  state.generated_names.erase(device);
}

}  // namespace ntk

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength) {
  ntk::CheckPassiveLevel("IoGetDeviceProperty");
  if (DeviceObject == nullptr || ResultLength == nullptr || DeviceProperty < 0 || DeviceProperty > ntk::kLastProperty ||
      (PropertyBuffer == nullptr && BufferLength != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  auto& state = ntk::State();
  std::lock_guard lock(state.mutex);
  *ResultLength = 0;
  const auto device = state.properties.find(DeviceObject);
  if (device == state.properties.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  const auto property = device->second.find(DeviceProperty);
  if (property == device->second.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  const auto& value = property->second;
  *ResultLength = ULONG((value.size() + 1) * sizeof(WCHAR));
  if (BufferLength < *ResultLength) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(PropertyBuffer, value.c_str(), *ResultLength);
  return STATUS_SUCCESS;
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
  ntk::CheckPassiveLevel("IoRegisterDeviceInterface");
  if (PhysicalDeviceObject == nullptr || InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::u16string link;
  {
    auto& state = ntk::State();
    std::lock_guard lock(state.mutex);
    if (state.fail_registration) return STATUS_INVALID_DEVICE_REQUEST;
    link = ntk::FindOrAddInterface(state, PhysicalDeviceObject, *InterfaceClassGuid,
                                   std::u16string(ntk::View(ReferenceString)))
               .link;
  }
  return ntk::MakePoolString(link, SymbolicLinkName) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  ntk::CheckPassiveLevel("IoSetDeviceInterfaceState");
  const auto link = ntk::View(SymbolicLinkName);
  auto& state = ntk::State();
  std::lock_guard lock(state.mutex);
  for (auto& entry : state.interfaces) {
    if (ntk::EqualsNoCase(entry.link, link)) {
      entry.enabled = Enable != FALSE;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
  auto& state = ntk::State();
  std::lock_guard lock(state.mutex);
  return MajorVersion < state.wdm_major || (MajorVersion == state.wdm_major && MinorVersion <= state.wdm_minor);
}

namespace harness::nt {

void SetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, std::u16string value) {
  auto& state = ntk::State();
  std::lock_guard lock(state.mutex);
  state.properties[pdo][property] = std::move(value);
}

std::vector<DeviceInterface> DeviceInterfaces() {
  auto& state = ntk::State();
  std::lock_guard lock(state.mutex);
  return state.interfaces;
}

void FailDeviceInterfaceRegistration(bool fail) {
  auto& state = ntk::State();
  std::lock_guard lock(state.mutex);
  state.fail_registration = fail;
}

void SetWdmVersion(UCHAR major, UCHAR minor) {
  auto& state = ntk::State();
  std::lock_guard lock(state.mutex);
  state.wdm_major = major;
  state.wdm_minor = minor;
}

}  // namespace harness::nt
