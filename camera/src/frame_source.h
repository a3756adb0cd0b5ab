// Where frames come from: the moving pattern, a .y4m file, a folder of .jpg files, and an
// H.264 stream for the transport-stream interface; and Media, which turns them into the
// bytes of a frame in the format a stream negotiated.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "camera/image.h"
#include "camera/profile.h"
#include "layout.h"
#include "transport_stream.h"

namespace camera {

class VideoSource {
 public:
  virtual ~VideoSource() = default;
  // Frame `index` as YUY2 at the size asked (scaled when the source's size differs).
  virtual Bytes Yuy2(int width, int height, uint32_t index) = 0;
  // Frame `index` as the source's own JPEG bytes when it has them at that size.
  virtual std::optional<Bytes> Jpeg(int width, int height, uint32_t index) {
    (void)width, (void)height, (void)index;
    return std::nullopt;
  }
};

// Throws std::runtime_error when a file or folder cannot be read.
std::unique_ptr<VideoSource> MakeVideoSource(const SourceConfig& config);

// A finished frame; frames of the moving pattern are shared between cameras (see Video).
using FrameBytes = std::shared_ptr<const Bytes>;

class Media {
 public:
  // `ts` describes the transport-stream interface (its default when the camera has none).
  Media(const SourceConfig& config, const TransportStreamConfig& ts);

  // The frame to send for a video format (still images use the same path at their size). A
  // pattern frame depends on nothing but the format, the size, the frame number and the JPEG
  // quality, so the last ones made are kept for every camera of the process to send again.
  FrameBytes Video(const FormatInfo& format, int width, int height, uint32_t index);
  // One unit of a transport-stream or frame-based H.264 format.
  Bytes Transport(Encoding encoding, uint32_t index);

 private:
  // The frame made anew.
  Bytes MakeVideo(const FormatInfo& format, int width, int height, uint32_t index);
  // A frame-based H.264 format of the video interface: the file's units, or the pattern
  // encoded at the frame size asked for.
  Bytes FrameBasedH264(int width, int height, uint32_t index);

  std::unique_ptr<VideoSource> video_;
  bool pattern_;
  H264Stream h264_;
  bool h264_file_;
  std::unique_ptr<PatternEncoder> frame_based_;
  std::vector<Bytes> ts_units_;  // from a transport-stream file, sent as they are
  TsMuxer muxer_;
  TsPayload ts_payload_;
  int quality_;
};

}  // namespace camera
