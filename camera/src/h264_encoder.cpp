/*
 * Encodes the moving test pattern to H.264 through the OpenH264 encoder API. The library encoder
 * is created on the first Encode, not in the constructor. Each frame is drawn as YUY2, converted
 * to I420 in a buffer kept across calls, encoded, and its NAL units gathered into one Annex B
 * access unit, padded to a minimum size. The last frame number is remembered between calls so that
 * a gap forces an IDR picture.
 */
#include "h264_encoder.h"

#include <wels/codec_api.h>

#include <cstring>

#include "pattern.h"

namespace camera {
namespace {

constexpr float kFrameRate = 30.0f;
constexpr int kBitsPerPixelSecond = 6;  // about 1.8 Mbit/s at 640 x 480: the pattern stays sharp
constexpr size_t kMinUnitBytes = 101;     // one more than a receiver may take for no frame

// YUY2 to planar 4:2:0; each chroma sample is the mean of the two rows it covers.
void Yuy2ToI420(const uint8_t* yuy2, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v) {
  // Luma is every even byte of a YUY2 row.
  const size_t stride = static_cast<size_t>(width) * 2;
  for (int row = 0; row < height; ++row) {
    const uint8_t* line = yuy2 + row * stride;
    for (int x = 0; x < width; ++x) y[static_cast<size_t>(row) * width + x] = line[x * 2];
  }
  const int chroma_width = width / 2;
  // Chroma row r averages source rows 2r and 2r+1, taking U from byte 1 and V from byte 3 of each
  // four-byte pair. For example, U values of 100 and 103 give (203 + 1) / 2 = 102.
  for (int row = 0; row < height / 2; ++row) {
    const uint8_t* top = yuy2 + static_cast<size_t>(row) * 2 * stride;
    const uint8_t* bottom = top + stride;
    for (int x = 0; x < chroma_width; ++x) {
      const size_t at = static_cast<size_t>(row) * chroma_width + x;
      u[at] = static_cast<uint8_t>((top[x * 4 + 1] + bottom[x * 4 + 1] + 1) / 2);
      v[at] = static_cast<uint8_t>((top[x * 4 + 3] + bottom[x * 4 + 3] + 1) / 2);
    }
  }
}

SEncParamExt Parameters(ISVCEncoder* encoder, int width, int height) {
  SEncParamExt p;
  encoder->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.fMaxFrameRate = kFrameRate;
  p.iRCMode = RC_BITRATE_MODE;
  p.iTargetBitrate = width * height * kBitsPerPixelSecond;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.bEnableFrameSkip = false;  // every frame of the sensor becomes an access unit
  p.uiIntraPeriod = PatternEncoder::kIdrPeriod;
  // Parameter-set ids stay the same at every IDR picture.
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iEntropyCodingModeFlag = 0;  // CAVLC: baseline
  p.iMultipleThreadIdc = 1;      // one thread: the same bytes for the same frames
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.iNumRefFrame = 1;
  p.bEnableLongTermReference = false;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = width;
  layer.iVideoHeight = height;
  layer.fFrameRate = kFrameRate;
  layer.iSpatialBitrate = p.iTargetBitrate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  return p;
}

}  // namespace

void PadWithFiller(Bytes& unit) {
  // For example, a 60-byte unit gets fill = 41, then 5 header bytes, 41 bytes of 0xFF and the
  // trailing byte, making 107 bytes.
  if (unit.size() >= kMinUnitBytes) return;
  const size_t fill = kMinUnitBytes - unit.size();
  const uint8_t header[] = {0, 0, 0, 1, 0x0C};  // filler data
  unit.insert(unit.end(), header, header + sizeof header);
  unit.insert(unit.end(), fill, 0xFF);
  unit.push_back(0x80);  // rbsp trailing bits
}

PatternEncoder::PatternEncoder(int width, int height) : width_(width), height_(height) {}

PatternEncoder::~PatternEncoder() {
  // encoder_ stays null when Open failed or never ran, so only a set-up encoder is uninitialized.
  if (encoder_ == nullptr) return;
  encoder_->Uninitialize();
  WelsDestroySVCEncoder(encoder_);
}

bool PatternEncoder::Open() {
  // Set-up runs once; later calls only report its result, so a refused size is not retried on
  // every frame.
  if (tried_) return encoder_ != nullptr;
  tried_ = true;
  if (width_ < kMinTsSide || height_ < kMinTsSide || width_ > kMaxTsSide || height_ > kMaxTsSide || width_ % 2 ||
      height_ % 2) {
    return false;
  }
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) return false;
  const SEncParamExt parameters = Parameters(encoder, width_, height_);
  int quiet = WELS_LOG_QUIET;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  if (encoder->InitializeExt(&parameters) != cmResultSuccess) {
    // On a failed initialization the encoder is destroyed here and encoder_ stays null.
    WelsDestroySVCEncoder(encoder);
    return false;
  }
  encoder_ = encoder;
  // The buffers are allocated only after the encoder is up, so a refused size allocates nothing.
  bars_.assign(static_cast<size_t>(width_) * height_ * 2, 0);
  DrawBars(bars_.data(), width_, height_);
  // I420 is luma plus two quarter-size chroma planes: for 640x480, 307200 + 2 * 76800 = 460800
  // bytes.
  planes_.resize(static_cast<size_t>(width_) * height_ * 3 / 2);
  return true;
}

Bytes PatternEncoder::Encode(uint32_t frame_number) {
  if (!Open()) return {};
  Bytes frame = bars_;
  DrawOverlay(frame.data(), width_, height_, frame_number);
  const size_t luma = static_cast<size_t>(width_) * height_;
  uint8_t* y = planes_.data();
  Yuy2ToI420(frame.data(), width_, height_, y, y + luma, y + luma + luma / 4);

  // A decoder joining anywhere, or after a jump in the numbers, starts at an IDR picture.
  if (frame_number % kIdrPeriod == 0 || !have_previous_ || frame_number != previous_ + 1) encoder_->ForceIntraFrame(true);
  // previous_ lets the next call tell whether the numbers follow on: for example, 5 followed by 7
  // forces an IDR at 7.
  have_previous_ = true;
  previous_ = frame_number;

  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = width_;
  picture.iPicHeight = height_;
  picture.iStride[0] = width_;
  picture.iStride[1] = picture.iStride[2] = width_ / 2;
  picture.pData[0] = y;
  picture.pData[1] = y + luma;
  picture.pData[2] = y + luma + luma / 4;
  // Millisecond timestamps at 30 frames a second: frame 30 gets 1000.
  picture.uiTimeStamp = static_cast<long long>(uint64_t{frame_number} * 1000 / 30);
  SFrameBSInfo info{};
  if (encoder_->EncodeFrame(&picture, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip) {
    // A failure or a skipped picture breaks continuity, so the next frame is forced to be an IDR.
    have_previous_ = false;  // the next picture starts afresh
    return {};
  }
  Bytes unit;
  // A layer's NAL units lie back to back in pBsBuf, so each layer is copied as one run of their
  // summed lengths.
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    size_t bytes = 0;
    for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<size_t>(layer.pNalLengthInByte[n]);
    unit.insert(unit.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  PadWithFiller(unit);
  return unit;
}

}  // namespace camera
