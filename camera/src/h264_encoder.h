// H.264 of the camera's own test pattern, as a camera's encoder makes it: baseline profile,
// one slice per picture, no B-frames, an IDR picture with its parameter sets every
// kIdrPeriod frames (and whenever the frame numbers do not follow on).
#pragma once

#include <cstdint>
#include <memory>

#include "camera/image.h"
#include "camera/profile.h"

class ISVCEncoder;

namespace camera {

// A receiver may take a frame of 100 bytes or less for an empty one: an access unit that short
// (a picture that changed little) gets a filler-data NAL unit after it, as encoders pad for a
// constant rate; a longer one is left as it is.
void PadWithFiller(Bytes& unit);

class PatternEncoder {
 public:
  static constexpr uint32_t kIdrPeriod = 30;
  // width and height even, kMinTsSide..kMaxTsSide (others give no stream).
  PatternEncoder(int width, int height);
  ~PatternEncoder();
  PatternEncoder(const PatternEncoder&) = delete;
  PatternEncoder& operator=(const PatternEncoder&) = delete;

  // The access unit (Annex B, with start codes) of pattern frame `frame_number`; empty when
  // the encoder library could not be set up or failed on the picture.
  Bytes Encode(uint32_t frame_number);

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  bool Open();

  int width_;
  int height_;
  ISVCEncoder* encoder_ = nullptr;
  bool tried_ = false;
  bool have_previous_ = false;
  uint32_t previous_ = 0;
  Bytes bars_;    // the pattern's still part, drawn once
  Bytes planes_;  // I420 picture handed to the encoder
};

}  // namespace camera
