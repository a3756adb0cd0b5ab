/*
 * Test helpers that drive a VirtualCamera the way a host would, reporting problems through gtest
 * expectations. Walk splits a configuration into descriptors, each tagged with the interface that
 * precedes it, and Select filters that list. Enumerate fetches the configuration and selects
 * configuration 1, and ProbeCommit then negotiates a stream format on a streaming interface.
 * CaptureFrames reads isochronous packets from consecutive bus frames and reassembles them into
 * frames. TempDir and WriteFile give tests a throwaway folder for files.
 */
#include "camera_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>

namespace camtest {

using namespace camera;

std::vector<Desc> Walk(const Bytes& config) {
  std::vector<Desc> out;
  // A configuration needs at least its 9-byte header; a shorter one fails the test and yields an
  // empty list.
  EXPECT_GE(config.size(), 9u);
  if (config.size() < 9) return out;
  // wTotalLength, the little-endian value in bytes 2 and 3, must equal the buffer size.
  EXPECT_EQ(Le16(config, 2), config.size()) << "wTotalLength";
  Desc current;
  size_t at = 0;
  while (at < config.size()) {
    const size_t n = config[at];
    EXPECT_GE(n, 2u) << "bLength at " << at;
    EXPECT_LE(at + n, config.size()) << "descriptor at " << at << " runs past the end";
    // A bLength below 2 would stall the walk, or loop forever at 0, and an overrun would read past
    // the buffer. Both stop here after the expectations above have already failed.
    if (n < 2 || at + n > config.size()) break;
    // Each descriptor inherits interface, alternate and subclass from the last interface
    // descriptor seen. Descriptors before any interface keep zeros.
    Desc d = current;
    d.bytes.assign(config.begin() + static_cast<long>(at), config.begin() + static_cast<long>(at + n));
    d.type = d.bytes[1];
    d.subtype = n > 2 ? d.bytes[2] : 0;
    if (d.type == uvc::kDescInterface) {
      // Interface descriptors hold the interface number at byte 2, the alternate setting at byte 3
      // and the subclass at byte 6.
      d.interface = d.bytes[2];
      d.alternate = d.bytes[3];
      d.subclass = d.bytes[6];
      current = d;
    }
    out.push_back(d);
    at += n;
  }
  return out;
}

std::vector<Desc> Select(const std::vector<Desc>& all, uint8_t type, uint8_t subtype, uint8_t subclass) {
  std::vector<Desc> out;
  for (const Desc& d : all) {
    // Subtype and subclass are compared only for class-specific interface descriptors; for any
    // other type, the type alone selects.
    if (d.type == type && (type != uvc::kDescCsInterface || (d.subtype == subtype && d.subclass == subclass)))
      out.push_back(d);
  }
  return out;
}

Bytes Enumerate(VirtualCamera& cam) {
  const Reply device = In(cam, kStdIn, usbsim::kGetDescriptor, 0x0100, 0, 18);
  EXPECT_TRUE(device.ok());
  // The 9-byte header is read first to learn wTotalLength, and the whole configuration is then
  // read with that length.
  const Reply head = In(cam, kStdIn, usbsim::kGetDescriptor, 0x0200, 0, 9);
  EXPECT_EQ(head.data.size(), 9u);
  const Reply config = In(cam, kStdIn, usbsim::kGetDescriptor, 0x0200, 0, Le16(head.data, 2));
  EXPECT_TRUE(Transfer(cam, kStdOut, usbsim::kSetConfiguration, 1, 0, {}).ok());
  return config.data;
}

Bytes ProbeCommit(VirtualCamera& cam, uint8_t interface, uint8_t format, uint8_t frame, uint32_t interval,
                  size_t record_length) {
  Bytes probe(record_length, 0);
  probe[0] = 0x00;
  probe[1] = 0x01;  // bmHint: frame interval fixed
  probe[2] = format;
  probe[3] = frame;
  // dwFrameInterval is stored little-endian in bytes 4 to 7. For example, 333333 = 0x00051615 goes
  // out as 15 16 05 00.
  for (int i = 0; i < 4; ++i) probe[4 + i] = static_cast<uint8_t>(interval >> (8 * i));
  // The control selector travels in the high byte of wValue and the interface number in wIndex.
  EXPECT_TRUE(Transfer(cam, kClassOut, uvc::kSetCur, uvc::kVsProbe << 8, interface, probe).ok());
  const Reply answer = In(cam, kClassIn, uvc::kGetCur, uvc::kVsProbe << 8, interface,
                          static_cast<uint16_t>(record_length));
  EXPECT_EQ(answer.data.size(), record_length);
  // The record the camera answered is committed, not the one sent, so any values the camera
  // adjusted take effect.
  EXPECT_TRUE(Transfer(cam, kClassOut, uvc::kSetCur, uvc::kVsCommit << 8, interface, answer.data).ok());
  return answer.data;
}

Capture CaptureFrames(VirtualCamera& cam, uint8_t endpoint, uint32_t packet_size, size_t count, uint32_t start,
                      uint32_t max_packets) {
  Capture c;
  std::optional<Frame> current;
  Bytes packet(packet_size);
  // finish must only be called while a frame is open. It records whether the frame ended by EOF
  // and then closes it.
  const auto finish = [&](bool eof) {
    current->eof = eof;
    c.frames.push_back(std::move(*current));
    current.reset();
  };
  uint32_t bus = start;
  // Every bus frame counts as a packet, including error and empty ones, so max_packets bounds the
  // loop even if no frame completes.
  for (; c.packets < max_packets && c.frames.size() < count; ++bus, ++c.packets) {
    const usbsim::IsoPacketResult r = cam.IsochIn(endpoint, bus, packet.data(), packet_size);
    if (r.error) ++c.error_packets;
    // Error and empty packets add no data and neither open nor close a frame.
    if (r.error || r.length == 0) continue;
    EXPECT_EQ(packet[0], uvc::kPayloadHeaderLength);
    const uint8_t info = packet[1];
    const uint8_t fid = info & uvc::kHdrFid;
    // A FID change without a preceding EOF closes the open frame with eof false, and the packet
    // then starts a new frame.
    if (current && current->fid != fid) finish(false);
    if (!current) {
      current = Frame{};
      current->fid = fid;
      current->first_packet = bus;
      current->still = (info & uvc::kHdrStill) != 0;
      // The still flag and pts come only from the header of a frame's first packet.
      current->pts = Le32(packet, 2);
    }
    // Only the payload after the header is appended, up to the length the packet reported.
    current->data.insert(current->data.end(), packet.begin() + uvc::kPayloadHeaderLength,
                         packet.begin() + static_cast<long>(r.length));
    if (info & uvc::kHdrEof) finish(true);
  }
  // next_bus_frame is the bus frame after the last one read, so a later capture can continue from
  // it.
  c.next_bus_frame = bus;
  return c;
}

TempDir::TempDir() {
  std::random_device rd;
  // The folder name is a fixed prefix plus a random number.
  path_ = std::filesystem::temp_directory_path() / ("lumacap-camera-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  // Binary mode writes the bytes unchanged, and failures to open or write are not reported.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace camtest
