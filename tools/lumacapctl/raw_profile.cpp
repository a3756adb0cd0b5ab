/*
 * Answers whether the driver, with the built-in raw-descriptor profile, offers a format at a given
 * size. The profile's configuration descriptor is parsed once into the frames of its
 * video-streaming interfaces, each with its size and its format's bits per pixel, and
 * RawProfileOffers matches the requested format and size against them.
 */
#include "raw_profile.h"

#include <cstdint>
#include <vector>

#include "camera/profile.h"
#include "device_records.h"

namespace lumacapctl {
namespace {

constexpr uint8_t kInterfaceDescriptor = 0x04;
constexpr uint8_t kClassInterface = 0x24;
constexpr uint8_t kVideoClass = 0x0E;
constexpr uint8_t kStreamingSubclass = 0x02;
constexpr uint8_t kFormatUncompressed = 0x04;
constexpr uint8_t kFrameUncompressed = 0x05;
constexpr uint8_t kFrameMjpeg = 0x07;
constexpr size_t kBitsPerPixelAt = 21;  // of an uncompressed format descriptor

struct CameraFrame {
  bool uncompressed;
  int bits_per_pixel;  // of its format; 0 for MJPEG
  int width, height;
};

// The video frames of a configuration descriptor's streaming interfaces.
std::vector<CameraFrame> StreamingFrames(const std::vector<uint8_t>& config) {
  std::vector<CameraFrame> frames;
  bool streaming = false;
  int bits = 0;
  // Each descriptor starts with its length; the walk stops at a length below 3 or one running past
  // the end, so a malformed descriptor cannot stall the loop or read past the buffer.
  for (size_t at = 0; at + 2 < config.size() && config[at] >= 3 && at + config[at] <= config.size(); at += config[at]) {
    const uint8_t* d = &config[at];
    const size_t length = d[0];
    // Each standard interface descriptor resets the flag, so only class descriptors after a
    // video-streaming interface count.
    if (d[1] == kInterfaceDescriptor && length >= 7) streaming = d[5] == kVideoClass && d[6] == kStreamingSubclass;
    if (!streaming || d[1] != kClassInterface) continue;
    // A frame takes the bits per pixel of the last uncompressed format before it.
    if (d[2] == kFormatUncompressed && length > kBitsPerPixelAt) bits = d[kBitsPerPixelAt];
    if ((d[2] == kFrameUncompressed || d[2] == kFrameMjpeg) && length >= 9) {
      // Width and height are little-endian 16-bit values: bytes 0x80, 0x02 give 640.
      frames.push_back({d[2] == kFrameUncompressed, d[2] == kFrameUncompressed ? bits : 0, d[5] | d[6] << 8,
                        d[7] | d[8] << 8});
    }
  }
  return frames;
}

}  // namespace

bool RawProfileOffers(const std::string& format, int width, int height) {
  // Parsed on the first call only and reused after.
  static const std::vector<CameraFrame> frames =
      StreamingFrames(camera::ParseProfile(kRawProfileText).descriptors.raw_configuration);
  for (const CameraFrame& f : frames) {
    if (f.width != width || f.height != height) continue;
    if (format == "RGB24" && f.uncompressed && f.bits_per_pixel == 16) return true;
    // I420 takes any frame of the size, uncompressed or MJPEG.
    if (format == "I420" && width <= I420_MAX_WIDTH && height <= I420_MAX_HEIGHT) return true;
  }
  return false;
}

}  // namespace lumacapctl
