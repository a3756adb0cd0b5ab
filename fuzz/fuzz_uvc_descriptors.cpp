// Arbitrary bytes as a camera's configuration descriptor, through the UVC descriptor parser.
//
// One camera object and one device extension serve every input (each parse starts by clearing
// what the last one built). The camera has no device below it, so every GET_LEN of an
// extension unit fails at once. The input sits in a pool block of exactly its own size (at
// least a configuration header), and wTotalLength is cut to that size, as the transport
// guarantees for a descriptor it has read; any read beyond it is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "capture_device.h"
#include "nt_harness.h"
#include "uvc_descriptors.h"

namespace {

constexpr ULONG kTag = 'zFcL';

PDEVICE_EXTENSION g_Extension;
CUsbCamera* g_Camera;

void* ZeroedPool(size_t size) {
  void* block = ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag);
  if (block) std::memset(block, 0, size);
  return block;
}

// The bounds every parse must keep, whatever the input.
void CheckBounds(const DEVICE_EXTENSION& e) {
  const bool ok = e.m_VideoRowCount <= FORMAT_TABLE_ROWS && e.m_StillRowCount <= FORMAT_TABLE_ROWS &&
                  e.m_FrameIntervalListLength <= FRAME_INTERVAL_LIST_SIZE &&
                  e.m_ExtensionUnits.Count <= MAX_EXTENSION_UNITS && g_VideoAltSettingCount <= ALT_SETTING_TABLE_ROWS &&
                  e.m_FilterDescriptor.PinDescriptorsCount <= 2;
  if (!ok) __builtin_trap();
  for (ULONG r = 0; r < e.m_VideoRowCount; ++r) {
    if (e.m_VideoFormats[r].IntervalCount == 0 || e.m_VideoFormats[r].IntervalCount > MAX_FRAME_INTERVALS) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness::nt::Reset();
  g_Extension = static_cast<PDEVICE_EXTENSION>(ZeroedPool(sizeof(DEVICE_EXTENSION)));
  void* storage = ZeroedPool(sizeof(CUsbCamera));
  if (!g_Extension || !storage) __builtin_trap();
  g_Camera = new (storage) CUsbCamera();
  g_Camera->m_pDevExt = g_Extension;
  g_Extension->m_pUsbCamera = g_Camera;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;  // wTotalLength cannot say more
  const size_t length = size < sizeof(USB_CONFIGURATION_DESCRIPTOR) ? sizeof(USB_CONFIGURATION_DESCRIPTOR) : size;
  auto* bytes = static_cast<PUCHAR>(ZeroedPool(length));
  if (!bytes) return 0;
  if (size) std::memcpy(bytes, data, size);
  auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes);
  if (configuration->wTotalLength > length) configuration->wTotalLength = static_cast<USHORT>(length);
  g_Camera->ParseUvcDescriptors(configuration);
  CheckBounds(*g_Extension);
  ExFreePoolWithTag(bytes, kTag);
  return 0;
}
