#include "ts_capture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "interrupt.h"
#include "ks_harness.h"
#include "nt_harness.h"
#include "output_file.h"

namespace lumacapctl {
namespace {

constexpr size_t kPacket = 188;
constexpr ULONG kReadSize = 16 * kPacket;
constexpr ULONG kQueuedReads = 4;
constexpr int64_t kSilence = 50000000;     // 5 s without a new frame
constexpr ULONGLONG kWaitSlice = 1000000;  // 100 ms: Ctrl-C and a pulled cable are seen within one
const GUID kMpeg2Transport = {STATIC_KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT};

bool IsNullPacket(const std::vector<uint8_t>& read) {
  if (read.size() != kPacket || read[0] != 0x47 || read[1] != 0x1F || read[2] != 0xFF || read[3] != 0x10) return false;
  for (size_t i = 4; i < kPacket; ++i) {
    if (read[i] != 0xFF) return false;
  }
  return true;
}

bool PesStart(const uint8_t* p) {
  if (!(p[1] & 0x40)) return false;
  size_t at = 4;
  if (p[3] & 0x20) at += 1 + p[4];
  return at + 3 <= kPacket && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1;
}

bool SectionStart(const uint8_t* p) { return (p[1] & 0x40) && !PesStart(p); }

// A PES start of a video stream (stream id 0xE0..0xEF): where a frame begins.
bool VideoPesStart(const uint8_t* p) {
  if (!PesStart(p)) return false;
  const size_t at = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
  return at + 4 <= kPacket && (p[at + 3] & 0xF0) == 0xE0;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The filter's transport-stream pin: the one whose data range is an MPEG-2 transport stream.
bool FindTsPin(host::Device& device, ULONG* id, const KSDATARANGE** range) {
  auto factories = harness::ks::FilterFactories(harness::ks::DeviceOf(device.top));
  if (factories.empty()) return false;
  const KSFILTER_DESCRIPTOR* filter = factories[0].descriptor;
  for (ULONG i = 0; i < filter->PinDescriptorsCount; ++i) {
    const KSPIN_DESCRIPTOR& pin = filter->PinDescriptors[i].PinDescriptor;
    for (ULONG k = 0; k < pin.DataRangesCount; ++k) {
      if (IsEqualGUID(pin.DataRanges[k]->SubFormat, kMpeg2Transport)) {
        *id = i;
        *range = pin.DataRanges[k];
        return true;
      }
    }
  }
  return false;
}

void ShowProgress(int done, int total) {
  if (!isatty(STDERR_FILENO)) return;
  std::fprintf(stderr, "\rtransport stream: %d/%d frames", done < total ? done : total, total);
  if (done >= total) std::fputc('\n', stderr);
}

int WholeFrames(const TsFrameCutter& cutter) { return cutter.StartedFrames() > 0 ? cutter.StartedFrames() - 1 : 0; }

std::string SilenceError(const TsFrameCutter& cutter) {
  return cutter.StartedFrames() == 0 ? "no transport stream came within 5 seconds (no video frame)"
                                     : "no transport stream came within 5 seconds (no new video frame after " +
                                           std::to_string(WholeFrames(cutter)) + ")";
}

// The reader pulls the cable once `unplug_after` frames are whole; a count not below `frames`
// never comes to that.
bool UnplugDue(const TsCaptureOptions& options, const TsFrameCutter& cutter) {
  return options.unplug_after >= 0 && options.unplug_after < options.frames &&
         WholeFrames(cutter) >= options.unplug_after;
}

// Reads until the count is reached or the capture ends otherwise; the frames whole by then are
// in the cutter. The pull is looked for before the count: one read may complete the frame the
// cable is pulled after and every frame up to the last.
TsEnd ReadFrames(Session& session, harness::ks::PinHandle pin, const TsCaptureOptions& options, Cable& cable,
                 TsFrameCutter* cutter, std::string* error) {
  for (ULONG i = 0; i < kQueuedReads; ++i) harness::ks::QueueBuffer(pin, kReadSize);
  int64_t last_frame_at = harness::nt::InterruptTime();
  int started = 0;
  for (;;) {
    if (UnplugDue(options, *cutter)) {
      cable.Pull(session);
      return TsEnd::Unplugged;
    }
    // The last frame is whole once the next one has started.
    if (cutter->StartedFrames() > options.frames) return TsEnd::Done;
    harness::ks::Frame read;
    const NTSTATUS status = harness::ks::WaitFrame(pin, kWaitSlice, &read);
    if (Interrupted()) return TsEnd::Interrupted;
    if (cable.Pulled() || IsRemoval(status)) return TsEnd::Unplugged;
    if (NT_SUCCESS(status)) {
      cutter->AddRead(read.data);
      ShowProgress(WholeFrames(*cutter), options.frames);
    }
    if (cutter->StartedFrames() != started) {
      started = cutter->StartedFrames();
      last_frame_at = harness::nt::InterruptTime();
    } else if (harness::nt::InterruptTime() - last_frame_at >= kSilence) {
      *error = SilenceError(*cutter);
      return TsEnd::Failed;
    }
    if (status == STATUS_TIMEOUT) continue;
    if (!NT_SUCCESS(status)) {
      // A refused read comes back at once: wait the slice out, so that the clock moves on.
      LARGE_INTEGER pause{.QuadPart = -static_cast<LONGLONG>(kWaitSlice)};
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    harness::ks::QueueBuffer(pin, kReadSize);
  }
}

// Opens the filter and runs the transport-stream pin; what was opened stays in the handles,
// whether this succeeds or not.
bool RunTsPin(Session& session, harness::ks::FilterHandle* filter, harness::ks::PinHandle* pin, std::string* error) {
  ULONG id = 0;
  const KSDATARANGE* range = nullptr;
  if (!FindTsPin(session.Device(), &id, &range)) {
    *error = "the camera offers no transport stream";
    return false;
  }
  NTSTATUS status = harness::ks::OpenFilter(session.Device().top, u"GLOBAL", filter);
  if (!NT_SUCCESS(status)) {
    *error = "cannot open the capture filter: " + StatusText(status);
    return false;
  }
  status = harness::ks::CreatePin(*filter, id, reinterpret_cast<const KSDATAFORMAT*>(range), range->FormatSize, pin);
  if (NT_SUCCESS(status)) status = harness::ks::SetPinState(*pin, KSSTATE_RUN);
  if (!NT_SUCCESS(status)) *error = "cannot run the transport-stream pin: " + StatusText(status);
  return NT_SUCCESS(status);
}

// The first *frames frames, each marked whole as it is written: after a failed write the file
// holds the frames written whole before it (*frames says how many), and the error says so.
bool WriteTsFrames(const std::filesystem::path& path, const TsFrameCutter& cutter, int* frames, std::string* error) {
  const std::vector<uint8_t> bytes = cutter.FirstFrames(*frames);
  OutputFile out(path);
  if (!out.Open(error)) return false;
  int whole = 0;
  for (size_t from = 0; whole < *frames; ++whole) {
    const size_t to = cutter.FramesEnd(whole + 1);
    if (!out.Write(bytes.data() + from, to - from, error)) break;
    out.MarkWhole();
    from = to;
  }
  if (whole == *frames) return out.Close(error);
  *frames = whole;
  if (whole == 0) {
    out.Discard();
    *error += out.Outcome();
    return false;
  }
  std::string closing;
  if (!out.Close(&closing)) {
    *error += "; " + closing;
    return false;
  }
  *error += "; " + path.string() + " holds the " + std::to_string(whole) + " transport-stream frame" +
            (whole == 1 ? "" : "s") + " written whole";
  return false;
}

}  // namespace

bool OffersTransportStream(host::Device& device) {
  ULONG id = 0;
  const KSDATARANGE* range = nullptr;
  return FindTsPin(device, &id, &range);
}

bool IsH264Source(const std::string& source) {
  const std::string ext = Lower(std::filesystem::path(source).extension().string());
  return ext == ".h264" || ext == ".264";
}

void UseTsSource(const std::string& source, camera::Profile& profile) {
  if (!profile.descriptors.transport_stream) return;
  if (IsH264Source(source)) {
    profile.descriptors.transport_stream->payload = camera::TsPayload::H264;
    profile.source.h264_path = source;
    return;
  }
  profile.descriptors.transport_stream->payload = camera::TsPayload::Mpeg2Ts;
  profile.source.ts_path = source;
}

void SetTsMuxSwitch(const host::Device& device, bool on) {
  harness::nt::RegistrySetDword(host::Machine::DriverKeyPath(device.instance) + u"\\DefaultSettings", u"TSMuxEnable",
                                on ? 1 : 0);
}

void TsFrameCutter::AddRead(const std::vector<uint8_t>& read) {
  if (IsNullPacket(read)) return;
  bytes_.insert(bytes_.end(), read.begin(), read.end());
  for (; scanned_ + kPacket <= bytes_.size(); scanned_ += kPacket) {
    const size_t packet = scanned_ / kPacket;
    if (!VideoPesStart(&bytes_[scanned_])) continue;
    size_t first = packet;
    const size_t floor = starts_.empty() ? 0 : starts_.back() / kPacket + 1;
    while (first > floor && SectionStart(&bytes_[(first - 1) * kPacket])) --first;
    starts_.push_back(starts_.empty() ? 0 : first * kPacket);
  }
}

size_t TsFrameCutter::FramesEnd(int frames) const {
  return frames < StartedFrames() ? starts_[static_cast<size_t>(frames)] : bytes_.size() - bytes_.size() % kPacket;
}

std::vector<uint8_t> TsFrameCutter::FirstFrames(int frames) const {
  return std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + static_cast<long>(FramesEnd(frames)));
}

TsCaptureResult CaptureTransportStream(Session& session, const TsCaptureOptions& options, Cable& cable) {
  TsCaptureResult result;
  harness::ks::FilterHandle filter = nullptr;
  harness::ks::PinHandle pin = nullptr;
  const bool running = RunTsPin(session, &filter, &pin, &result.error);
  if (options.running) KeSetEvent(options.running, IO_NO_INCREMENT, FALSE);
  TsFrameCutter cutter;
  if (running) result.end = ReadFrames(session, pin, options, cable, &cutter, &result.error);
  if (result.end != TsEnd::Done && isatty(STDERR_FILENO)) std::fputc('\n', stderr);
  if (options.stop) KeWaitForSingleObject(options.stop, Executive, KernelMode, FALSE, nullptr);
  if (pin) {
    harness::ks::SetPinState(pin, KSSTATE_STOP);
    harness::ks::ClosePin(pin);
  }
  if (filter) harness::ks::CloseFilter(filter);
  if (result.end == TsEnd::Failed) return result;
  result.frames = std::min(WholeFrames(cutter), options.frames);
  // One read may hold several frames: a cable pulled after N frames keeps N, as a video capture does.
  if (result.end == TsEnd::Unplugged && options.unplug_after >= 0) result.frames = std::min(result.frames, options.unplug_after);
  // Beside the name and renamed over it, and only with a frame: an earlier file stays until then.
  if (result.frames > 0 && !WriteTsFrames(options.out, cutter, &result.frames, &result.error)) {
    result.end = TsEnd::Failed;
  }
  return result;
}

}  // namespace lumacapctl
