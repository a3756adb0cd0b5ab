// What `capture` can ask for beyond the format: digital zoom and pan (set through the driver's
// digital-zoom property set once the pin runs), the virtual camera's scene light, and a watch
// on the driver's low-light mode for the summary.
#pragma once

#include <string>
#include <vector>

#include "camera/profile.h"
#include "host/machine.h"
#include "ks_client.h"

namespace lumacapctl {

struct CaptureEffects {
  bool zoom = false;
  int zoom_level = 0;
  bool pan = false;
  int pan_x = 0, pan_y = 0;
  camera::SceneLight light = camera::SceneLight::AsChip;
  int dark_after = -1;
};

// Takes --zoom, --pan and --scene: false when `key` is none of them; else *ok tells whether the
// value parsed and *expected what it should look like.
bool ParseEffectOption(const std::string& key, const std::string& value, CaptureEffects* e, bool* ok,
                       const char** expected);
void ApplyScene(const CaptureEffects& e, camera::Profile& profile);
// The zoom level and pan on the running capture filter; false with a message when the level
// lies outside what the size allows or the driver refuses.
bool ApplyZoom(harness::ks::FilterHandle filter, const CaptureEffects& e, std::string* error);

// Notes the frames at which the driver's low-light mode switched on and off.
class LowLightWatch {
 public:
  explicit LowLightWatch(host::Device& device);
  void AfterFrame(int frame);
  std::string Summary() const;  // empty when it never switched

 private:
  host::Device& device_;
  bool on_ = false;
  std::vector<std::pair<int, bool>> switches_;
};

}  // namespace lumacapctl
