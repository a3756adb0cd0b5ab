/*
 * Builds the frame sources behind VideoSource (the moving pattern, a YUV4MPEG2 file, a folder of
 * JPEG files) and Media, which turns their frames into the bytes of a negotiated encoding.
 * Media::Video sends pattern frames through a cache shared by the whole process, keyed by
 * everything that shapes their bytes, and makes every other frame afresh. MakeVideo dispatches on
 * the encoding to JPEG encoding, NV12 conversion, size padding, or H.264 and transport units. File
 * sources load all their frames when built, throw std::runtime_error on bad input, and pick frame
 * `index` modulo their count, so playback loops.
 */
#include "frame_source.h"

#include <algorithm>
#include <deque>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "camera/input_file.h"
#include "pattern.h"

namespace camera {
namespace {

// Largest width or height a YUV4MPEG2 header may give; Dimension returns 0 above it.
constexpr int kMaxSourceSide = 8192;

Bytes ReadFile(const std::filesystem::path& path, size_t limit) { return ReadInputFile(path, limit); }

class PatternSource : public VideoSource {
 public:
  // The bars are redrawn only when the size changes. Each call copies them and draws the overlay
  // for the frame number on the copy.
  Bytes Yuy2(int width, int height, uint32_t index) override {
    if (width != width_ || height != height_) {
      width_ = width;
      height_ = height;
      bars_.assign(static_cast<size_t>(width) * height * 2, 0);
      DrawBars(bars_.data(), width, height);
    }
    Bytes frame = bars_;
    DrawOverlay(frame.data(), width, height, index);
    return frame;
  }

 private:
  int width_ = 0;
  int height_ = 0;
  Bytes bars_;
};

// A YUV4MPEG2 file: "YUV4MPEG2 W.. H.. [C420jpeg|C422|C444|Cmono ...]" then "FRAME" lines,
// each followed by the planes.
class Y4mSource : public VideoSource {
 public:
  explicit Y4mSource(const std::string& path) {
    const Bytes file = ReadFile(path, kMaxVideoBytes);
    const auto header_end = std::find(file.begin(), file.end(), '\n');
    ParseHeader(path, std::string(file.begin(), header_end));
    // With no newline at all, `at` becomes size + 1, the loop never runs, and the constructor
    // throws for having no frame.
    size_t at = static_cast<size_t>(header_end - file.begin()) + 1;
    const size_t frame_bytes = PlaneBytes();
    // Each pass skips a FRAME line, ignoring its parameters, and takes the planes after it. A
    // FRAME line without a newline, or planes running past the end of the file, ends the loop, so
    // a truncated last frame is dropped.
    while (at < file.size()) {
      const auto line_end = std::find(file.begin() + static_cast<long>(at), file.end(), '\n');
      at = static_cast<size_t>(line_end - file.begin()) + 1;
      if (line_end == file.end() || at + frame_bytes > file.size()) break;
      frames_.push_back(Convert(file.data() + at));
      at += frame_bytes;
    }
    if (frames_.empty()) throw std::runtime_error(path + ": no whole frame in this YUV4MPEG2 file");
  }

  Bytes Yuy2(int width, int height, uint32_t index) override {
    // ScaleYuy2 returns the frame unchanged when the size asked is the file's own.
    return ScaleYuy2(frames_[index % frames_.size()], width_, height_, width, height);
  }

 private:
  // `path` names the file in what is refused.
  void ParseHeader(const std::string& path, const std::string& header) {
    std::istringstream words(header);
    std::string word;
    words >> word;
    if (word != "YUV4MPEG2") throw std::runtime_error(path + ": not a YUV4MPEG2 file");
    std::string colour = "420";
    while (words >> word) {
      // A later tag overwrites an earlier one, and tags other than W, H and C are ignored. `word`
      // is never empty after >>, so word[0] exists.
      if (word[0] == 'W') width_ = Dimension(word);
      if (word[0] == 'H') height_ = Dimension(word);
      if (word[0] == 'C') colour = word.substr(1);
    }
    // Dimension gives 0 for a malformed number, so this also refuses bad W or H tags. An odd width
    // is refused because YUY2 packs pixels in pairs.
    if (width_ <= 0 || height_ <= 0 || width_ % 2 != 0) {
      throw std::runtime_error(path + ": bad frame size in the YUV4MPEG2 header (an even width and a height in 1.." +
                               std::to_string(kMaxSourceSide) + ")");
    }
    // Colour tags are matched by prefix, so C420jpeg counts as 420. Any tag not starting with 444
    // or 420 gives half-width chroma at full height: for example, 640x480 C422 gives 320x480.
    mono_ = colour.rfind("mono", 0) == 0;
    chroma_width_ = colour.rfind("444", 0) == 0 ? width_ : width_ / 2;
    chroma_height_ = colour.rfind("420", 0) == 0 ? (height_ + 1) / 2 : height_;
  }

  // The number after a W or H tag: 1..kMaxSourceSide, else 0 (refused by the caller).
  static int Dimension(const std::string& word) {
    // At most five digits after the tag: "W640" gives 640, while "W8193" and "W-1" give 0.
    if (word.size() < 2 || word.size() > 6) return 0;
    int value = 0;
    for (size_t i = 1; i < word.size(); ++i) {
      if (word[i] < '0' || word[i] > '9') return 0;
      value = value * 10 + (word[i] - '0');
    }
    return value <= kMaxSourceSide ? value : 0;
  }

  size_t PlaneBytes() const {
    const size_t luma = static_cast<size_t>(width_) * height_;
    // For example, 640x480 at 420 is 307200 + 2 * 320 * 240 = 460800 bytes per frame.
    return mono_ ? luma : luma + 2 * static_cast<size_t>(chroma_width_) * chroma_height_;
  }

  Bytes Convert(const uint8_t* planes) const {
    const size_t luma = static_cast<size_t>(width_) * height_;
    const size_t chroma = static_cast<size_t>(chroma_width_) * chroma_height_;
    if (mono_) {
      // Mono frames get neutral chroma (128) for both planes, sized like the luma, so it is passed
      // at the luma size.
      const Bytes grey(luma, 128);
      return PlanarToYuy2(planes, grey.data(), grey.data(), width_, height_, width_, height_);
    }
    return PlanarToYuy2(planes, planes + luma, planes + luma + chroma, width_, height_, chroma_width_,
                        chroma_height_);
  }

  int width_ = 0;
  int height_ = 0;
  int chroma_width_ = 0;
  int chroma_height_ = 0;
  bool mono_ = false;
  std::vector<Bytes> frames_;
};

// A folder of .jpg files in name order, sent byte for byte where the size fits.
class JpegFolderSource : public VideoSource {
 public:
  explicit JpegFolderSource(const std::string& folder) {
    std::vector<std::filesystem::path> names;
    // Extensions are compared in lower case, so .JPG files are taken too. The directory order is
    // unspecified, hence the sort.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::string ext = entry.path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ext == ".jpg" || ext == ".jpeg") names.push_back(entry.path());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) Load(name);
    if (files_.empty()) throw std::runtime_error(folder + ": no .jpg files in this folder");
  }

  Bytes Yuy2(int width, int height, uint32_t index) override {
    const File& f = files_[index % files_.size()];
    // image.width is the decoded width rounded down to even, which is the row length of the YUY2
    // buffer.
    return ScaleYuy2(f.image.yuy2, f.image.width, f.image.height, width, height);
  }

  // The file's own bytes go out only when its JPEG width and height equal the size asked.
  // Otherwise nullopt makes MakeVideo encode the scaled YUY2.
  std::optional<Bytes> Jpeg(int width, int height, uint32_t index) override {
    const File& f = files_[index % files_.size()];
    if (f.image.jpeg_width != width || f.image.height != height) return std::nullopt;  // scaled instead
    return f.bytes;
  }

 private:
  struct File {
    Bytes bytes;
    DecodedImage image;
  };

  // A file that fails to decode throws, so one bad file refuses the whole folder.
  void Load(const std::filesystem::path& path) {
    File f;
    f.bytes = ReadFile(path, kMaxImageBytes);
    std::optional<DecodedImage> image = DecodeJpeg(f.bytes.data(), f.bytes.size());
    if (!image) {
      throw std::runtime_error(path.string() + ": cannot decode it as a JPEG picture (or its size is outside 2.." +
                               std::to_string(kMaxJpegSide) + ")");
    }
    f.image = std::move(*image);
    files_.push_back(std::move(f));
  }

  std::vector<File> files_;
};

// The pattern frames made last, for every camera of the process: the frames a stream sends
// from its start are the same for each camera that streams the same format.
class PatternFrames {
 public:
  // Every value that changes a pattern frame's bytes. bits_per_pixel matters for Uncompressed,
  // where it sets the padded size.
  struct Key {
    Encoding encoding;
    int bits_per_pixel, width, height, quality;
    uint32_t index;
    bool operator==(const Key&) const = default;
  };

  static PatternFrames& Get() {
    static PatternFrames* frames = new PatternFrames;  // outlives every camera
    return *frames;
  }

  // Returns the same shared buffer to every caller, so cameras send one copy. The scan is linear
  // over at most kMaxFrames entries.
  FrameBytes Find(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.key == key) return e.frame;
    }
    return nullptr;
  }

  void Keep(const Key& key, FrameBytes frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ += frame->size();
    entries_.push_back({key, std::move(frame)});
    // The oldest entries go first until both limits hold. A single frame larger than kMaxBytes
    // empties the cache, itself included, though the caller still holds it.
    while (bytes_ > kMaxBytes || entries_.size() > kMaxFrames) {
      bytes_ -= entries_.front().frame->size();
      entries_.pop_front();
    }
  }

 private:
  struct Entry {
    Key key;
    FrameBytes frame;
  };
  static constexpr size_t kMaxFrames = 16;
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  std::mutex mutex_;
  std::deque<Entry> entries_;
  size_t bytes_ = 0;
};

Bytes Resize(Bytes bytes, size_t size) {
  // Pads with 0x80 or truncates to the size from the format's bits per pixel. At 16 bits per
  // pixel, 640x480 stays 614400 bytes; at 24, the 307200 added bytes are 0x80.
  bytes.resize(size, 0x80);
  return bytes;
}

}  // namespace

std::unique_ptr<VideoSource> MakeVideoSource(const SourceConfig& config) {
  // Pattern, and any value not listed, falls through to PatternSource.
  switch (config.video) {
    case VideoSourceKind::Y4m: return std::make_unique<Y4mSource>(config.path);
    case VideoSourceKind::JpegFolder: return std::make_unique<JpegFolderSource>(config.path);
    case VideoSourceKind::Pattern: break;
  }
  return std::make_unique<PatternSource>();
}

Media::Media(const SourceConfig& config, const TransportStreamConfig& ts)
    : video_(MakeVideoSource(config)),
      pattern_(config.video == VideoSourceKind::Pattern),
      h264_(config.h264_path, ts.width, ts.height),
      h264_file_(!config.h264_path.empty()),
      ts_payload_(ts.payload),
      quality_(config.jpeg_quality) {
  // A transport-stream file is loaded once. When it has units, Transport sends them in place of
  // muxed H.264.
  if (!config.ts_path.empty()) ts_units_ = LoadTsUnits(config.ts_path);
}

FrameBytes Media::Video(const FormatInfo& format, int width, int height, uint32_t index) {
  // The frame-based H.264 encoder carries state from frame to frame: never shared.
  if (!pattern_ || format.encoding == Encoding::H264 || format.encoding == Encoding::Mpeg2Ts) {
    return std::make_shared<const Bytes>(MakeVideo(format, width, height, index));
  }
  const PatternFrames::Key key{format.encoding, format.bits_per_pixel, width, height, quality_, index};
  if (FrameBytes kept = PatternFrames::Get().Find(key)) return kept;
  FrameBytes frame = std::make_shared<const Bytes>(MakeVideo(format, width, height, index));
  PatternFrames::Get().Keep(key, frame);
  return frame;
}

Bytes Media::MakeVideo(const FormatInfo& format, int width, int height, uint32_t index) {
  switch (format.encoding) {
    case Encoding::Mjpeg: {
      // A source's own JPEG bytes win; otherwise its YUY2 frame is encoded at quality_.
      if (std::optional<Bytes> own = video_->Jpeg(width, height, index)) return std::move(*own);
      const Bytes yuy2 = video_->Yuy2(width, height, index);
      return EncodeJpeg(yuy2.data(), width, height, quality_);
    }
    case Encoding::Nv12: return Yuy2ToNv12(video_->Yuy2(width, height, index), width, height);
    case Encoding::Uncompressed:
      return Resize(video_->Yuy2(width, height, index), static_cast<size_t>(width) * height * format.bits_per_pixel / 8);
    // MPEG-2 TS on the video interface takes the same path as the transport-stream interface.
    case Encoding::Mpeg2Ts: return Transport(format.encoding, index);
    case Encoding::H264: return FrameBasedH264(width, height, index);
    case Encoding::Yuy2: break;
  }
  return video_->Yuy2(width, height, index);
}

Bytes Media::FrameBasedH264(int width, int height, uint32_t index) {
  // Units from an H.264 file are sent whatever the size asked.
  if (h264_file_) return h264_.AccessUnit(index);
  // A change of size builds a new encoder, which has no previous frame, so its first picture is an
  // IDR.
  if (!frame_based_ || frame_based_->width() != width || frame_based_->height() != height) {
    frame_based_ = std::make_unique<PatternEncoder>(width, height);
  }
  return frame_based_->Encode(index);
}

Bytes Media::Transport(Encoding encoding, uint32_t index) {
  // Muxing into transport packets happens only for an Mpeg2Ts encoding on an interface whose
  // payload is MPEG-2 TS. In any other case the bare H.264 access unit is returned.
  const bool own_ts = encoding == Encoding::Mpeg2Ts && ts_payload_ == TsPayload::Mpeg2Ts;
  // File units loop, chosen by index modulo their count.
  if (own_ts && !ts_units_.empty()) return ts_units_[index % ts_units_.size()];
  const Bytes unit = h264_.AccessUnit(index);
  if (!own_ts) return unit;
  // For example, index 30 gets 90000 ticks, one second.
  return muxer_.Mux(unit, index, uint64_t{index} * 3000);  // 30 units per second at 90 kHz
}

}  // namespace camera
