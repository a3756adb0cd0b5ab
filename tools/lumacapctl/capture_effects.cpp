// Zoom and pan through the digital-zoom property set, the scene light of the virtual camera,
// and the low-light watch of `capture`.
#include "capture_effects.h"

#include <cstdio>

#include "arguments.h"
#include "session.h"
#include "capture_device.h"
#include "ks_harness.h"
#include "property_sets.h"
#include "shell.h"

namespace lumacapctl {
namespace {

// Items of the digital-zoom set.
constexpr ULONG kZoomLevel = 8;
constexpr ULONG kMaxZoomLevel = 9;
constexpr ULONG kPanX = 15;
constexpr ULONG kPanY = 17;
// Each --pan coordinate parses only within -4096..4096; the driver may still refuse the pan
// itself.
constexpr int kLargestPan = 4096;

// One item of the digital-zoom set. *value goes in as the value to set and comes back as whatever
// the driver left in the record, so a get fills it. Only the status tells whether the call worked.
NTSTATUS ZoomItem(harness::ks::FilterHandle filter, ULONG id, bool set, LONG* value) {
  KSPROPERTY_VIDEOPROCAMP_S record{};
  record.Value = *value;
  auto result = set ? harness::ks::SetProperty(filter, PROPSETID_CUSTOM_DIGITALZOOM, id, 0,
                                               harness::ks::PropertyBytes(record), harness::ks::DataBytes(record))
                    : harness::ks::GetProperty(filter, PROPSETID_CUSTOM_DIGITALZOOM, id, 0,
                                               harness::ks::PropertyBytes(record), harness::ks::DataBytes(record));
  *value = record.Value;
  return result.status;
}

// "dark-after=N" starts the scene Bright and stores N (0..1000000) for ApplyScene; for example,
// "dark-after=40" gives Bright and 40. Any other word fails, while a bad N fails after light is
// already set to Bright.
bool ParseScene(const std::string& value, CaptureEffects* e) {
  if (value == "dark") {
    e->light = camera::SceneLight::Dark;
    return true;
  }
  if (value == "bright") {
    e->light = camera::SceneLight::Bright;
    return true;
  }
  const std::string prefix = "dark-after=";
  // rfind at position 0 checks only whether value starts with the prefix.
  if (value.rfind(prefix, 0) != 0) return false;
  e->light = camera::SceneLight::Bright;
  return ParseInteger(value.substr(prefix.size()), 0, 1000000, &e->dark_after);
}

// Splits at the first comma, so "-100,50" gives pan_x -100 and pan_y 50. A second comma fails,
// because trailing characters are refused. Without a comma, pan stays false.
bool ParsePan(const std::string& value, CaptureEffects* e) {
  size_t comma = value.find(',');
  if (comma == std::string::npos) return false;
  e->pan = true;
  return ParseInteger(value.substr(0, comma), -kLargestPan, kLargestPan, &e->pan_x) &&
         ParseInteger(value.substr(comma + 1), -kLargestPan, kLargestPan, &e->pan_y);
}

// Follows the device context to the camera's shell and gives null at any missing link; AfterFrame
// then counts the low-light mode as off.
CShell* ShellOf(host::Device& device) {
  PKSDEVICE ks_device = harness::ks::DeviceOf(device.top);
  if (!ks_device || !ks_device->Context) return nullptr;
  CUsbCamera* camera = static_cast<PDEVICE_CONTEXT>(ks_device->Context)->DevExt.m_pUsbCamera;
  return camera ? camera->m_pShell : nullptr;
}

}  // namespace

bool ParseEffectOption(const std::string& key, const std::string& value, CaptureEffects* e, bool* ok,
                       const char** expected) {
  if (key == "--zoom") {
    e->zoom = true;
    *ok = ParseInteger(value, -1000000, 1000000, &e->zoom_level);
    *expected = "a digital zoom level in 128ths, 0 (none) up to the size's largest (86 at 640x480)";
  } else if (key == "--pan") {
    *ok = ParsePan(value, e);
    *expected = "X,Y in pixels from the centre";
  } else if (key == "--scene") {
    *ok = ParseScene(value, e);
    *expected = "dark, bright or dark-after=N";
  } else {
    return false;
  }
  return true;
}

// AsChip and -1 leave the profile's own light and dark_after untouched.
void ApplyScene(const CaptureEffects& e, camera::Profile& profile) {
  if (e.light != camera::SceneLight::AsChip) profile.scene.light = e.light;
  if (e.dark_after >= 0) profile.scene.dark_after = e.dark_after;
}

bool ApplyZoom(harness::ks::FilterHandle filter, const CaptureEffects& e, std::string* error) {
  // With neither --zoom nor --pan, no property is touched at all.
  if (!e.zoom && !e.pan) return true;
  LONG largest = 0;
  // A failed read of the largest level is taken to mean the driver lacks the set.
  NTSTATUS status = ZoomItem(filter, kMaxZoomLevel, false, &largest);
  if (!NT_SUCCESS(status)) {
    *error = "the driver has no digital zoom: " + StatusText(status);
    return false;
  }
  if (e.zoom && (e.zoom_level < 0 || e.zoom_level > largest)) {
    *error = "digital zoom level " + std::to_string(e.zoom_level) + " is outside 0.." + std::to_string(largest) +
             " for this size (--zoom counts the driver's crop in 128ths; the camera's own zoom control, "
             "in its units, is `set zoom=N`)";
    return false;
  }
  // The level is written even when only --pan was given, with zoom_level at its default of 0, and
  // it goes before the pan items.
  LONG level = e.zoom_level;
  status = ZoomItem(filter, kZoomLevel, true, &level);
  LONG x = e.pan_x, y = e.pan_y;
  if (NT_SUCCESS(status) && e.pan) status = ZoomItem(filter, kPanX, true, &x);
  if (NT_SUCCESS(status) && e.pan) status = ZoomItem(filter, kPanY, true, &y);
  if (!NT_SUCCESS(status)) *error = "the driver refused the zoom: " + StatusText(status);
  return NT_SUCCESS(status);
}

LowLightWatch::LowLightWatch(host::Device& device) : device_(device) {}

// Only changes are recorded. on_ starts false, so a mode already on at the first frame shows as
// switching on at that frame.
void LowLightWatch::AfterFrame(int frame) {
  CShell* shell = ShellOf(device_);
  bool on = shell && shell->bTnrActive != 0;
  if (on == on_) return;
  on_ = on;
  switches_.emplace_back(frame, on);
}

// For the switches (12, on) and (40, off), this gives "low light on at frame 12, off at frame 40".
std::string LowLightWatch::Summary() const {
  std::string text;
  for (const auto& [frame, on] : switches_) {
    text += (text.empty() ? "low light " : ", ") + std::string(on ? "on" : "off") + " at frame " +
            std::to_string(frame);
  }
  return text;
}

}  // namespace lumacapctl
