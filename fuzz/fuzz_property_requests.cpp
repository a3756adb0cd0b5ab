// Arbitrary property requests on a started camera's filter: any set of the filter's tables (or
// any GUID), any id, any flags, property records and data buffers of any length and content.
//
// One machine with the virtual camera started serves every input. An input is:
//   byte 0        the set: an index into the filter's sets (the last value: the GUID that follows)
//   bytes 1-4     the property id
//   bytes 5-8     the request flags (GET, SET, BASICSUPPORT, TOPOLOGY, ... as given)
//   bytes 9-10    the property record's length (at most 512)
//   bytes 11-12   the data buffer's length (at most 4096)
//   [16 bytes]    the GUID, when byte 0 says so
//   the rest      the property record's bytes after its identifier, then the data buffer's
// Requests that reach the driver must come back with a status and a returned size within the
// caller's buffer; any read or write past a buffer is a finding of the sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "camera/virtual_camera.h"
#include "capture_device.h"
#include "host/machine.h"
#include "ks_client.h"
#include "ks_harness.h"
#include "property_sets.h"

namespace {

constexpr size_t kHeader = 13;
constexpr size_t kMaxProperty = 512;
constexpr size_t kMaxData = 4096;

struct Rig {
  std::unique_ptr<host::Machine> machine;
  std::unique_ptr<camera::VirtualCamera> camera;
  host::Device device;
  harness::ks::FilterHandle filter = nullptr;
  std::vector<GUID> sets;
};

Rig* g_Rig;

uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint16_t Read16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

void StartRig() {
  g_Rig = new Rig;
  host::MachineOptions options;
  options.state_folder = std::filesystem::temp_directory_path() / "lumacap-fuzz-properties";
  g_Rig->machine = std::make_unique<host::Machine>(options);
  if (!NT_SUCCESS(g_Rig->machine->LoadDriver(host::DriverBuild::Win10))) __builtin_trap();
  harness::nt::RegistrySetDword(host::Machine::DriverKeyPath(0) + u"\\DefaultSettings", u"Disable_MJPEG", 0);
  g_Rig->camera = std::make_unique<camera::VirtualCamera>(camera::DefaultProfile());
  if (!NT_SUCCESS(g_Rig->machine->PlugAndStart(*g_Rig->camera, &g_Rig->device))) __builtin_trap();
  if (!NT_SUCCESS(harness::ks::OpenFilter(g_Rig->device.top, u"GLOBAL", &g_Rig->filter))) __builtin_trap();
  PDEVICE_EXTENSION pDevExt = DeviceExtensionOf(harness::ks::DeviceOf(g_Rig->device.top));
  const KSAUTOMATION_TABLE& table = pDevExt->m_FilterAutomation;
  for (ULONG i = 0; i < table.PropertySetsCount; ++i) g_Rig->sets.push_back(*table.PropertySets[i].Set);
  g_Rig->sets.push_back(KSPROPSETID_Connection);
  g_Rig->sets.push_back(PROPSETID_VIDCAP_DROPPEDFRAMES);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartRig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  const std::vector<GUID>& sets = g_Rig->sets;
  const size_t choice = data[0] % (sets.size() + 1);
  GUID set = choice < sets.size() ? sets[choice] : GUID{};
  size_t at = kHeader;
  if (choice == sets.size()) {
    if (size < at + sizeof(GUID)) return 0;
    std::memcpy(&set, data + at, sizeof(GUID));
    at += sizeof(GUID);
  }
  const size_t property_size = Read16(data + 9) % (kMaxProperty + 1);
  const size_t data_size = Read16(data + 11) % (kMaxData + 1);

  std::vector<uint8_t> property(property_size < sizeof(KSPROPERTY) ? sizeof(KSPROPERTY) : property_size, 0);
  KSPROPERTY identifier = {};
  identifier.Set = set;
  identifier.Id = Read32(data + 1);
  identifier.Flags = Read32(data + 5);
  std::memcpy(property.data(), &identifier, sizeof(identifier));
  size_t body = std::min(property.size() - sizeof(KSPROPERTY), size - at);
  if (body) std::memcpy(property.data() + sizeof(KSPROPERTY), data + at, body);
  at += body;
  // A record shorter than its identifier is sent as it is: the class driver refuses it.
  property.resize(property_size);

  std::vector<uint8_t> buffer(data_size, 0);
  if (data_size && size > at) std::memcpy(buffer.data(), data + at, std::min(data_size, size - at));

  harness::ks::PropertyResult r =
      harness::ks::Property(g_Rig->filter, property.empty() ? nullptr : property.data(), static_cast<ULONG>(property.size()),
                            buffer.empty() ? nullptr : buffer.data(), static_cast<ULONG>(buffer.size()));
  if (NT_SUCCESS(r.status) && r.bytes > data_size) __builtin_trap();
  return 0;
}
