// Building USB/UVC descriptor sets.
//
// DescriptorBuilder appends descriptors in order; Finish() fills in what depends on what
// follows (configuration wTotalLength and bNumInterfaces, the video-control header's
// wTotalLength, the streaming input header's bNumFormats and wTotalLength, each format's
// bNumFrameDescriptors) and returns the configuration descriptor bytes. Raw() appends any
// bytes unchanged, so odd or broken sets can be made too; Finish(false) leaves every
// length as given.
//
// BuildDescriptors(profile) is the camera's own use of it: the device descriptor, the
// configuration descriptor (list form or the profile's raw bytes) and the strings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "camera/profile.h"
#include "camera/uvc.h"

namespace camera {

class DescriptorBuilder {
 public:
  DescriptorBuilder& Config(uint8_t configuration_value = 1, uint8_t attributes = 0xA0, uint8_t max_power = 250);
  DescriptorBuilder& Iad(uint8_t first_interface, uint8_t count);
  DescriptorBuilder& Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t subclass,
                               uint8_t interface_class = uvc::kClassVideo);
  DescriptorBuilder& Endpoint(uint8_t address, uint8_t attributes, uint16_t max_packet, uint8_t interval = 1);
  DescriptorBuilder& InterruptEndpointCs(uint16_t max_transfer);

  DescriptorBuilder& VcHeader(uint32_t clock_frequency, std::vector<uint8_t> streaming_interfaces,
                              uint16_t bcd_uvc = 0x0110);
  DescriptorBuilder& CameraTerminal(uint8_t id, uint32_t bm_controls);
  DescriptorBuilder& ProcessingUnit(uint8_t id, uint8_t source, uint32_t bm_controls);
  DescriptorBuilder& ExtensionUnit(uint8_t id, const uvc::Guid& guid, uint8_t source, uint32_t bm_controls,
                                   uint8_t control_size = 3);
  DescriptorBuilder& OutputTerminal(uint8_t id, uint8_t source);

  DescriptorBuilder& VsInputHeader(uint8_t endpoint, uint8_t terminal_link, uint8_t still_method,
                                   uint8_t trigger_support = 1);
  DescriptorBuilder& UncompressedFormat(uint8_t index, const uvc::Guid& guid, uint8_t bits_per_pixel,
                                        uint8_t default_frame = 1);
  DescriptorBuilder& MjpegFormat(uint8_t index, uint8_t default_frame = 1);
  // Discrete intervals (100 ns); empty gives continuous intervals 333333..2000000 step 333333.
  // max_frame_size 0: width * height * 2.
  DescriptorBuilder& Frame(bool mjpeg, uint8_t index, uint16_t width, uint16_t height,
                           std::vector<uint32_t> intervals, uint32_t max_frame_size = 0);
  DescriptorBuilder& StillFrame(std::vector<std::pair<uint16_t, uint16_t>> sizes, uint8_t endpoint = 0);
  DescriptorBuilder& ColorMatching();
  DescriptorBuilder& Mpeg2TsFormat(uint8_t index);

  // Any bytes, unchanged (bLength included).
  DescriptorBuilder& Raw(std::vector<uint8_t> bytes);

  std::vector<uint8_t> Finish(bool fix_lengths = true) const;

 private:
  std::vector<std::vector<uint8_t>> descriptors_;
};

struct DeviceDescriptors {
  std::vector<uint8_t> device;         // 18 bytes
  std::vector<uint8_t> configuration;  // full configuration descriptor
  std::vector<std::string> strings;    // index 1.. (index 0 is the language list)
};

DeviceDescriptors BuildDescriptors(const Profile& profile);

// The list form of a profile as configuration descriptor bytes.
std::vector<uint8_t> BuildConfiguration(const Profile& profile);

}  // namespace camera
