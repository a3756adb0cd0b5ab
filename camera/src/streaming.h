// One video-streaming interface: probe and commit, still probe, commit and trigger, and the
// isochronous payloads of the committed format.
#pragma once

#include <array>
#include <cstdint>

#include "controls.h"
#include "faults.h"
#include "frame_source.h"
#include "layout.h"
#include "usb_device_model.h"

namespace camera {

struct StreamClock {
  bool high_speed = true;
  uint32_t frequency = 48000000;  // dwClockFrequency: PTS and SCR count in these ticks

  uint32_t TicksPerPacket() const { return high_speed ? 1250 : 10000; }  // 100 ns units
};

class Stream {
 public:
  Stream(const StreamInterface& interface, StreamClock clock);

  RequestOutcome Request(uint8_t selector, uint8_t request, uint8_t* data, uint16_t length);

  // Alternate setting 0 stops the stream; any other starts it at that setting's bandwidth.
  void SetAlternate(uint8_t alternate);
  uint8_t alternate() const { return alternate_; }
  uint8_t endpoint() const { return interface_.endpoint; }

  usbsim::IsoPacketResult Packet(uint32_t frame, uint8_t* data, uint32_t max_length, Media& media, Faults& faults);

  uint32_t frames_sent() const { return frames_sent_; }
  uint32_t stills_sent() const { return stills_sent_; }

 private:
  using Probe = std::array<uint8_t, uvc::kProbeLength>;
  using StillProbe = std::array<uint8_t, uvc::kStillProbeLength>;

  RequestOutcome VideoProbe(Probe& record, bool commit, uint8_t request, uint8_t* data, uint16_t length);
  RequestOutcome StillProbeRequest(StillProbe& record, bool commit, uint8_t request, uint8_t* data, uint16_t length);
  RequestOutcome Trigger(uint8_t request, uint8_t* data, uint16_t length);
  void Negotiate(Probe& record, int which) const;  // which: 0 as asked, -1 fastest, +1 slowest
  bool NegotiateStill(StillProbe& record) const;
  uint32_t PayloadSize(const FormatInfo& format, const FrameInfo* frame, uint32_t interval) const;

  void StartFrame(uint64_t now, Media& media, Faults& faults);
  uint32_t FrameInterval() const;

  const StreamInterface& interface_;  // the camera's layout outlives its streams
  StreamClock clock_;
  Probe probe_{};
  Probe commit_{};
  StillProbe still_probe_{};
  StillProbe still_commit_{};
  uint8_t trigger_ = 0;

  uint8_t alternate_ = 0;
  bool have_start_ = false;
  uint32_t start_frame_ = 0;
  uint64_t frame_index_ = 0;
  uint64_t next_due_ = 0;  // 100 ns since the start
  bool sending_ = false;
  bool sending_still_ = false;
  FrameBytes frame_;
  size_t frame_size_ = 0;  // of frame_, less a JPEG cut
  size_t offset_ = 0;
  uint8_t fid_ = 0;
  uint32_t pts_ = 0;
  uint32_t frames_sent_ = 0;
  uint32_t stills_sent_ = 0;
};

}  // namespace camera
